#pragma once
// The vaults' documents as the reader, the agent and document tasks reach
// them. Areas meet only through the ports of this folder, which include no
// area; app/ hands each area the other's implementation. The vault owner
// (knowledge::OpenVaults) implements this one and is managed under it.
//
// Every call is one named operation of the vault owner: no caller reaches a
// vault's store. Each holds the vault's store lock from its read to its
// end; the listing and a vault's root each take the registry mutex alone.
//
// Document-task sources: only Markdown ("md") and Word ("docx") documents
// are task sources; a Markdown source's version carries its revision draft's
// token. Every failure of these is one of the codes named at each call; the
// store errors behind them stay inside.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "apps/desktop/ports/vault_failure.hpp"
#include "contexts/knowledge-base/capture/immutable_bundle.hpp"
#include "contexts/knowledge-base/registry/records.hpp"
#include "contexts/knowledge-base/vault_fs/scoped_file.hpp"
#include "contexts/knowledge-base/versions/revision_draft.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop {

template <class T>
using TabraResult = core::Result<T, std::string>;

inline constexpr std::string_view kCraftLibraryKey = "ostrel.craft.library/v1";

struct CraftLibraryBundle {
  std::string recent_id;
  std::filesystem::path root;
};

// What became of a rename of the document listed at a path.
enum class ListedRename : std::uint8_t {
  Renamed,
  FolderUnreadable,  // its folder could not be listed
  IdentityMissing,   // no document with an identity is listed there
  NameTaken,         // the new name is taken
  Changed,           // the file changed since the caller's snapshot, or the rename failed
};

class VaultDocuments {
 public:
  virtual ~VaultDocuments() = default;

  virtual VaultResult<std::vector<kb::registry::VaultEntry>> list_recent() = 0;
  virtual VaultResult<std::filesystem::path> vault_root(std::string_view recent_id) = 0;

  // The compact JSON text ["<source revision>", "<content digest>"]. Errors:
  // "source_unavailable", "reader_format_unsupported", "revision_draft_unavailable".
  virtual TabraResult<std::string> context_tabra_version(const std::string& recent_id,
                                                         const std::string& stable_id) = 0;

  // The document's absolute path when it still has `revision` and `digest`.
  // Errors: "source_unavailable", "reader_format_unsupported",
  // "revision_draft_unavailable", "reader_file_changed", "scope_denied" (the
  // path passes through a symbolic link).
  virtual TabraResult<std::string> tabra_document(const std::string& recent_id,
                                                  const std::string& stable_id,
                                                  const std::string& revision,
                                                  const std::string& digest) = 0;

  // Errors: "source_unavailable", "revision_draft_unavailable".
  virtual TabraResult<std::optional<kb::versions::RevisionDraftReceipt>> tabra_revision_draft(
      const std::string& recent_id, const std::string& stable_id) = 0;

  // Writes a task result over the source while it still hashes to `digest`
  // and, for Markdown, while its draft token is still `expected_token`; then
  // stores `draft` when one is given. Errors: "source_unavailable",
  // "reader_file_changed" (nothing written), "revision_draft_unavailable",
  // "revision_draft_conflict" (nothing written), "derived_result_unknown"
  // (the bytes may have landed).
  virtual TabraResult<std::monostate> persist_tabra_revision_bytes(
      const std::string& recent_id, const std::string& stable_id, const std::string& digest,
      std::span<const std::uint8_t> bytes, const std::optional<std::string>& expected_token,
      const std::optional<kb::versions::RevisionDraft>& draft) = 0;

  // Finishes a result write whose bytes landed: the source must hash to
  // `digest`; the draft is stored unless it already is. Errors:
  // "source_unavailable", "derived_result_unknown", "revision_draft_unavailable",
  // "revision_draft_conflict".
  virtual TabraResult<std::monostate> reconcile_tabra_revision_draft(
      const std::string& recent_id, const std::string& stable_id, const std::string& digest,
      const std::optional<std::string>& expected_token,
      const kb::versions::RevisionDraft& draft) = 0;

  // Gives a Markdown file newly derived into the vault its identity and its
  // first revision draft; the file's stableId. Idempotent: the same draft
  // stored already answers the same id. Errors: "source_unavailable",
  // "scope_denied" (`path` is not the canonical path of a file inside the
  // vault root, compared component by component), "revision_draft_conflict"
  // (another draft is stored), "revision_draft_unavailable".
  virtual TabraResult<std::string> initialize_derived_markdown_revision(
      const std::string& recent_id, const std::filesystem::path& path,
      const kb::versions::RevisionDraft& draft) = 0;

  // Saves a craft delivery as an immutable bundle in the craft library vault
  // ("Documents/Craft 作品库" in the home directory, a preset vault made on
  // first use). The registry lock is held only around the preset, the store
  // lock only around the bundle.
  virtual VaultResult<CraftLibraryBundle> save_craft_bundle(
      std::string_view folder, std::span<const kb::capture::CraftFile> files) = 0;

  // The annotation key of a vault document, given only while the document is
  // still the version the reader annotated: "source_unavailable" when the
  // vault or its root cannot be resolved; "annotation_scope_denied" when its
  // store or the document's version cannot be read;
  // "annotation_source_changed" when the version is not `expected_revision`
  // (a "sha256:" content hash, or the revision token
  // "{modified_ms}:{byte_size}").
  virtual core::Result<std::string> annotation_identity(std::string_view recent_id,
                                                        std::string_view stable_id,
                                                        std::string_view expected_revision) = 0;

  // ---- the agent's context reads ----
  // Failures are "source_unavailable", "scope_denied" or "source_stale".
  // Whether the vault holds `id` of `kind`: a "document" (a draft id too),
  // a "folder" ("" the vault's top) or the "vault" itself (`id` is
  // `recent_id`).
  virtual core::Status<std::string> context_identity(const std::string& recent_id,
                                                     const std::string& id,
                                                     const std::string& kind) = 0;
  // {"binary": {"bytes", "name"}, "complete": true} of a document of at most 8 MiB.
  virtual core::Result<core::Json> context_document(const std::string& recent_id,
                                                    const std::string& stable_id) = 0;
  // A document's file name; "draft.md" for a draft.
  virtual core::Result<std::string> context_file_name(const std::string& recent_id,
                                                      const std::string& id) = 0;
  // A document's current revision.
  virtual core::Result<std::string> context_revision(const std::string& recent_id,
                                                     const std::string& stable_id) = 0;
  // "enumerate" (a page of at most 128 documents, in title order, with a
  // cursor bound to the listing's digest) or "readObject" (one enumerated
  // document at the revision it was listed with) over the vault, or over
  // `folder` when given.
  virtual core::Result<core::Json> context_scope(const std::string& recent_id,
                                                 const std::string& operation,
                                                 const core::Json& request,
                                                 const std::optional<std::string>& folder) = 0;

  // ---- outputs written beside vault documents ----
  // The stableId of the document at `rel_path`, a file of at most 6 MiB that
  // hashes to `digest`. Errors: "source_unavailable", "reader_file_changed".
  virtual TabraResult<std::string> output_document(const std::string& recent_id,
                                                   const std::string& rel_path,
                                                   const std::string& digest) = 0;
  // Gives the temporary `temporary` (a name in the folder of `rel_path`) its
  // second name `rel_path` through the vault's store, so its listeners hear
  // of the file at once; `after_link` runs once the link exists. False when
  // the link's durability is unconfirmed; the store's TargetExists when the
  // name is taken.
  virtual VaultResult<bool> link_placed(std::string_view recent_id, std::string_view rel_path,
                                        std::string_view temporary,
                                        const std::function<void()>& after_link) = 0;
  // Renames the document listed at `rel_path` to `new_name` while its file
  // is still `snapshot`.
  virtual VaultResult<ListedRename> rename_listed(std::string_view recent_id,
                                                  std::string_view rel_path,
                                                  std::string_view new_name,
                                                  const kb::FileIdentitySnapshot& snapshot) = 0;
};

// A document's version as `context_tabra_version` names it.
struct TabraVersion {
  std::string revision;
  std::string digest;
};

// `context_tabra_version` read into its two parts; a text that is not an
// array of two strings is "source_unavailable".
TabraResult<TabraVersion> tabra_version(VaultDocuments& vaults, const std::string& recent_id,
                                        const std::string& stable_id);

}  // namespace ostrel::desktop
