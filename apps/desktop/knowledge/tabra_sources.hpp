#pragma once
// The vault side of document tasks: a source document's version token, the
// check that a source still has the version a task holds (answering its
// absolute path), and its revision draft. The other areas reach these
// through the vault documents port (ports/vault_documents.hpp), which
// OpenVaults implements with them. Only Markdown ("md") and Word
// ("docx") documents are task sources; a Markdown source's version carries
// its revision draft's token. Every failure is one of the codes below; the
// store errors behind them stay inside. Each call holds the vault's store
// lock from its read to its end.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "apps/desktop/knowledge/open_vaults.hpp"
#include "apps/desktop/ports/vault_documents.hpp"
#include "contexts/knowledge-base/capture/immutable_bundle.hpp"
#include "contexts/knowledge-base/versions/revision_draft.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop::knowledge {

inline constexpr std::uint64_t kTabraSourceReadBudget = 6'291'456;

using desktop::TabraResult;

// "md" or "docx" by the extension of the last path component, ASCII case
// ignored; none for anything else.
std::optional<std::string> tabra_source_format(std::string_view rel_path);

// The compact JSON text ["<source revision>", "<content digest>"]. Errors:
// "source_unavailable", "reader_format_unsupported", "revision_draft_unavailable".
TabraResult<std::string> context_tabra_version(OpenVaults& vaults, const std::string& recent_id,
                                               const std::string& stable_id);

// The document's absolute path when it still has `revision` and `digest`.
// Errors: "source_unavailable", "reader_format_unsupported",
// "revision_draft_unavailable", "reader_file_changed", "scope_denied" (the
// path passes through a symbolic link).
TabraResult<std::string> tabra_document(OpenVaults& vaults, const std::string& recent_id,
                                        const std::string& stable_id, const std::string& revision,
                                        const std::string& digest);

// Errors: "source_unavailable", "revision_draft_unavailable".
TabraResult<std::optional<kb::versions::RevisionDraftReceipt>> tabra_revision_draft(
    OpenVaults& vaults, const std::string& recent_id, const std::string& stable_id);

// Writes a task result over the source while it still hashes to `digest`
// and, for Markdown, while its draft token is still `expected_token`; then
// stores `draft` when one is given. Errors: "source_unavailable",
// "reader_file_changed" (nothing written), "revision_draft_unavailable",
// "revision_draft_conflict" (nothing written), "derived_result_unknown"
// (the bytes may have landed).
TabraResult<std::monostate> persist_tabra_revision_bytes(
    OpenVaults& vaults, const std::string& recent_id, const std::string& stable_id,
    const std::string& digest, std::span<const std::uint8_t> bytes,
    const std::optional<std::string>& expected_token,
    const std::optional<kb::versions::RevisionDraft>& draft);

// Finishes a result write whose bytes landed: the source must hash to
// `digest`; the draft is stored unless it already is. Errors:
// "source_unavailable", "derived_result_unknown", "revision_draft_unavailable",
// "revision_draft_conflict".
TabraResult<std::monostate> reconcile_tabra_revision_draft(
    OpenVaults& vaults, const std::string& recent_id, const std::string& stable_id,
    const std::string& digest, const std::optional<std::string>& expected_token,
    const kb::versions::RevisionDraft& draft);

// Gives a Markdown file newly derived into the vault its identity and its
// first revision draft; the file's stableId. Idempotent: the same draft
// stored already answers the same id. Errors: "source_unavailable",
// "scope_denied" (`path` is not the canonical path of a file inside the
// vault root, compared component by component), "revision_draft_conflict"
// (another draft is stored), "revision_draft_unavailable".
TabraResult<std::string> initialize_derived_markdown_revision(
    OpenVaults& vaults, const std::string& recent_id, const std::filesystem::path& path,
    const kb::versions::RevisionDraft& draft);

using desktop::CraftLibraryBundle;
using desktop::kCraftLibraryKey;

// Saves a craft delivery as an immutable bundle in the craft library vault
// ("Documents/Craft 作品库" in the home directory, a preset vault made on
// first use). The registry lock is held only around the preset, the store
// lock only around the bundle.
VaultResult<CraftLibraryBundle> save_craft_bundle(OpenVaults& vaults, std::string_view folder,
                                                  std::span<const kb::capture::CraftFile> files);

}  // namespace ostrel::desktop::knowledge
