/*
 * Declares the adapter through which code written against the ReaderOutputLedger interface reaches
 * a KnowledgeReaderStore. The methods fall into groups: finding files, Markdown revisions and
 * staged Markdown outputs, derived documents, and revision writes. Within a group the steps of one
 * piece of work are joined by an operation_id that the caller supplies and repeats. The bodies are
 * in the .cpp, the one place of the two that needs the store's full definition.
 */
#pragma once
// The reader's output ledger (ports/reader_output_ledger.hpp) over its
// store: each call is the store's own, so the tasks area sees the rows the
// reader keeps and nothing else of the store. It holds the store by
// reference; its owner (ReaderBridge) holds the store for as long.
#include "apps/desktop/ports/reader_output_ledger.hpp"

namespace ostrel::reader {
// A forward declaration is enough because the class below only keeps a reference. Code here that
// called into the store would need the full header.
class KnowledgeReaderStore;
}

namespace ostrel::desktop {

class StoreOutputLedger final : public ReaderOutputLedger {
 public:
  // Only binds the reference and does not touch the store. It is explicit so that a store never
  // turns into a ledger by implicit conversion.
  explicit StoreOutputLedger(reader::KnowledgeReaderStore& store) : store_(store) {}

  reader::ReaderResult<reader::LocalFileRecord> resolve_file(
      const std::filesystem::path& path) override;
  reader::ReaderResult<reader::LocalFileRecord> file_by_id(std::string_view stable_id) override;
  reader::ReaderStatus bind_markdown_owner(std::string_view stable_id,
                                           std::string_view vault_recent_id,
                                           std::string_view vault_stable_id) override;
  reader::ReaderResult<std::optional<reader::MarkdownRevision>> read_markdown_revision(
      std::string_view stable_id) override;
  // The draft is borrowed for the call, while expected_token is taken by value so that it can be
  // moved onward.
  reader::ReaderResult<reader::MarkdownRevision> write_markdown_revision(
      std::string_view stable_id, const reader::RevisionDraft& draft,
      std::optional<std::string> expected_token) override;
  reader::ReaderStatus stage_markdown_output(std::string_view operation_id,
                                             const reader::RevisionDraft& draft,
                                             std::optional<std::string> vault_recent_id) override;
  reader::ReaderResult<std::optional<reader::PendingMarkdownOutput>> pending_markdown_output(
      std::string_view operation_id) override;
  reader::ReaderStatus complete_markdown_output(std::string_view operation_id) override;
  reader::ReaderResult<reader::NamedOutputReservation> reserve_named_output(
      std::string_view operation_id, std::string_view source_stable_id,
      std::string_view source_digest, std::string_view output_digest,
      const std::filesystem::path& source_path, const reader::DerivedDocxLineage& lineage,
      reader::CopyLabel label) override;
  reader::ReaderResult<std::optional<reader::DerivedDocxReceipt>> ensure_derived_request(
      std::string_view operation_id, std::string_view source_stable_id,
      std::string_view source_digest, std::string_view output_digest,
      const reader::DerivedDocxLineage& lineage) override;
  reader::ReaderResult<std::optional<reader::DerivedDocxReceipt>> reconcile_derived(
      std::string_view operation_id) override;
  reader::ReaderStatus abort_unpublished(std::string_view operation_id,
                                         std::string_view failure_code) override;
  reader::ReaderResult<std::optional<reader::DerivedRow>> derived_row(
      std::string_view operation_id) override;
  reader::ReaderResult<std::optional<reader::RevisionWrite>> reserve_revision_write(
      const reader::RevisionWriteRequest& request) override;
  reader::ReaderResult<std::optional<reader::RevisionWrite>> revision_write(
      std::string_view operation_id) override;
  reader::ReaderResult<std::optional<std::string>> revision_copy_identity(
      std::string_view target_path, std::string_view digest) override;
  // Of the three calls that end a revision write here, this one returns the resulting file record;
  // the two below return only a status.
  reader::ReaderResult<reader::LocalFileRecord> finish_revision_write(
      const reader::RevisionWrite& write) override;
  reader::ReaderStatus fail_revision_write(std::string_view operation_id) override;
  reader::ReaderStatus conflict_revision_write(std::string_view operation_id) override;

 private:
  // A reference cannot be reseated, so a ledger stays with one store for life and cannot be
  // assigned to; a copy would share the same store.
  reader::KnowledgeReaderStore& store_;
};

}  // namespace ostrel::desktop
