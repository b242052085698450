#pragma once
// The vault side of document tasks: a source document's version token, the
// check that a source still has the version a task holds (answering its
// absolute path), and its revision draft. Only Markdown ("md") and Word
// ("docx") documents are task sources; a Markdown source's version carries
// its revision draft's token. Every failure is one of the codes below; the
// store errors behind them stay inside. Each call holds the vault's store
// lock from its read to its end.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/knowledge/open_vaults.hpp"
#include "contexts/knowledge-base/versions/revision_draft.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop::knowledge {

inline constexpr std::uint64_t kTabraSourceReadBudget = 6'291'456;

template <class T>
using TabraResult = core::Result<T, std::string>;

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
TabraResult<std::optional<kb::revision_draft::RevisionDraftReceipt>> tabra_revision_draft(
    OpenVaults& vaults, const std::string& recent_id, const std::string& stable_id);

}  // namespace ostrel::desktop::knowledge
