#pragma once
// The reader's ledger of what document tasks write: the identities of the
// files they publish, the Markdown revision drafts beside them, the rows of
// derived outputs and of revisions written in place. Areas meet only
// through the ports of this folder, which include no area; app/ hands each
// area the other's implementation. The reader implements this one over its
// own database (reader/reader_output_ledger.hpp) and is managed under it,
// the one way a save, a revision write or a delivery reaches it; the tasks
// area never holds the reader's store.
//
// Each call is one transaction of the reader's database and answers the
// reader's codes; none blocks on a session or a vault.
//
// Files: `resolve_file` gives a file the reader may open its stable id
// (registered on first sight), `file_by_id` reads one back.
// Markdown drafts: `bind_markdown_owner` ties a reader file to the vault
// document it is, `read_markdown_revision`/`write_markdown_revision` the
// draft of a file outside a vault (write refused with
// "revision_draft_conflict" unless the stored token is `expected_token`);
// a derived Markdown output is staged (`stage_markdown_output`) before its
// link and completed once its draft is stored.
// Derived outputs: `reserve_named_output` reserves the numbered name beside
// the source, `ensure_derived_request` answers the receipt of an operation
// already known (none for a new one), `reconcile_derived` settles a row
// after a restart, `abort_unpublished` ends a row whose link never landed.
// Revision writes: the journal of a candidate written over its source,
// reserved before the first byte and finished, failed or marked
// conflicted from what the target holds.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "contexts/reader/records.hpp"

namespace ostrel::desktop {

class ReaderOutputLedger {
 public:
  virtual ~ReaderOutputLedger() = default;

  // ---- files ----
  virtual reader::ReaderResult<reader::LocalFileRecord> resolve_file(
      const std::filesystem::path& path) = 0;
  virtual reader::ReaderResult<reader::LocalFileRecord> file_by_id(std::string_view stable_id) = 0;

  // ---- Markdown drafts and staged outputs ----
  virtual reader::ReaderStatus bind_markdown_owner(std::string_view stable_id,
                                                   std::string_view vault_recent_id,
                                                   std::string_view vault_stable_id) = 0;
  virtual reader::ReaderResult<std::optional<reader::MarkdownRevision>> read_markdown_revision(
      std::string_view stable_id) = 0;
  virtual reader::ReaderResult<reader::MarkdownRevision> write_markdown_revision(
      std::string_view stable_id, const reader::RevisionDraft& draft,
      std::optional<std::string> expected_token) = 0;
  virtual reader::ReaderStatus stage_markdown_output(
      std::string_view operation_id, const reader::RevisionDraft& draft,
      std::optional<std::string> vault_recent_id) = 0;
  virtual reader::ReaderResult<std::optional<reader::PendingMarkdownOutput>>
  pending_markdown_output(std::string_view operation_id) = 0;
  virtual reader::ReaderStatus complete_markdown_output(std::string_view operation_id) = 0;

  // ---- derived outputs ----
  virtual reader::ReaderResult<reader::NamedOutputReservation> reserve_named_output(
      std::string_view operation_id, std::string_view source_stable_id,
      std::string_view source_digest, std::string_view output_digest,
      const std::filesystem::path& source_path, const reader::DerivedDocxLineage& lineage,
      reader::CopyLabel label) = 0;
  virtual reader::ReaderResult<std::optional<reader::DerivedDocxReceipt>> ensure_derived_request(
      std::string_view operation_id, std::string_view source_stable_id,
      std::string_view source_digest, std::string_view output_digest,
      const reader::DerivedDocxLineage& lineage) = 0;
  virtual reader::ReaderResult<std::optional<reader::DerivedDocxReceipt>> reconcile_derived(
      std::string_view operation_id) = 0;
  virtual reader::ReaderStatus abort_unpublished(std::string_view operation_id,
                                                 std::string_view failure_code) = 0;
  virtual reader::ReaderResult<std::optional<reader::DerivedRow>> derived_row(
      std::string_view operation_id) = 0;

  // ---- revision writes ----
  virtual reader::ReaderResult<std::optional<reader::RevisionWrite>> reserve_revision_write(
      const reader::RevisionWriteRequest& request) = 0;
  virtual reader::ReaderResult<std::optional<reader::RevisionWrite>> revision_write(
      std::string_view operation_id) = 0;
  // The reader's id of the generated copy at `target_path` while it holds
  // `digest` (refused as changed otherwise); none when it has none here.
  virtual reader::ReaderResult<std::optional<std::string>> revision_copy_identity(
      std::string_view target_path, std::string_view digest) = 0;
  virtual reader::ReaderResult<reader::LocalFileRecord> finish_revision_write(
      const reader::RevisionWrite& write) = 0;
  virtual reader::ReaderStatus fail_revision_write(std::string_view operation_id) = 0;
  virtual reader::ReaderStatus conflict_revision_write(std::string_view operation_id) = 0;
};

}  // namespace ostrel::desktop
