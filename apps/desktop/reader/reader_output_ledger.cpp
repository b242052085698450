/*
 * Forwards the ledger's calls one for one to the KnowledgeReaderStore behind store_ and hands the
 * store's result or status back unchanged. Nothing is cached, checked, locked or translated here,
 * so the rules about an operation's rows, and the errors a caller sees, come from the store. Most
 * methods keep the store's own name; six differ, and those matter when tracing a call. Calls that
 * belong to one output are tied together here only by the operation_id they pass, because the
 * adapter keeps no state between them.
 */
#include "apps/desktop/reader/reader_output_ledger.hpp"

#include "contexts/reader/knowledge_reader_store.hpp"

namespace ostrel::desktop {

using reader::ReaderResult;
using reader::ReaderStatus;

// The general name maps to the store's resolve_pdf, so which kinds of file are accepted is decided
// there and not by this method.
ReaderResult<reader::LocalFileRecord> StoreOutputLedger::resolve_file(
    const std::filesystem::path& path) {
  return store_.resolve_pdf(path);
}

ReaderResult<reader::LocalFileRecord> StoreOutputLedger::file_by_id(std::string_view stable_id) {
  return store_.resolve_by_id(stable_id);
}

ReaderStatus StoreOutputLedger::bind_markdown_owner(std::string_view stable_id,
                                                    std::string_view vault_recent_id,
                                                    std::string_view vault_stable_id) {
  return store_.bind_markdown_owner(stable_id, vault_recent_id, vault_stable_id);
}

ReaderResult<std::optional<reader::MarkdownRevision>> StoreOutputLedger::read_markdown_revision(
    std::string_view stable_id) {
  return store_.read_markdown_revision(stable_id);
}

ReaderResult<reader::MarkdownRevision> StoreOutputLedger::write_markdown_revision(
    std::string_view stable_id, const reader::RevisionDraft& draft,
    std::optional<std::string> expected_token) {
  // Moved because this is the last use of the by-value argument. A missing token passes through as
  // a missing token, and its meaning is the store's to decide.
  return store_.write_markdown_revision(stable_id, draft, std::move(expected_token));
}

ReaderStatus StoreOutputLedger::stage_markdown_output(std::string_view operation_id,
                                                      const reader::RevisionDraft& draft,
                                                      std::optional<std::string> vault_recent_id) {
  return store_.stage_markdown_output(operation_id, draft, std::move(vault_recent_id));
}

// The result has two layers: an error means the lookup failed, while a success holding an empty
// optional means there is no output to report. Callers must test both before using the value.
ReaderResult<std::optional<reader::PendingMarkdownOutput>>
StoreOutputLedger::pending_markdown_output(std::string_view operation_id) {
  return store_.pending_markdown_output(operation_id);
}

ReaderStatus StoreOutputLedger::complete_markdown_output(std::string_view operation_id) {
  return store_.complete_markdown_output(operation_id);
}

ReaderResult<reader::NamedOutputReservation> StoreOutputLedger::reserve_named_output(
    std::string_view operation_id, std::string_view source_stable_id,
    std::string_view source_digest, std::string_view output_digest,
    const std::filesystem::path& source_path, const reader::DerivedDocxLineage& lineage,
    reader::CopyLabel label) {
  // Four string views stand in a row, so the compiler would not notice two of them swapped. The
  // order is operation, source id, source digest, output digest, as in ensure_derived_request.
  return store_.reserve_named_derived_tabra_output(operation_id, source_stable_id, source_digest,
                                                   output_digest, source_path, lineage, label);
}

ReaderResult<std::optional<reader::DerivedDocxReceipt>> StoreOutputLedger::ensure_derived_request(
    std::string_view operation_id, std::string_view source_stable_id,
    std::string_view source_digest, std::string_view output_digest,
    const reader::DerivedDocxLineage& lineage) {
  // Takes the same identifying arguments as the reservation, but neither a source path nor a copy
  // label.
  return store_.ensure_derived_tabra_request(operation_id, source_stable_id, source_digest,
                                             output_digest, lineage);
}

ReaderResult<std::optional<reader::DerivedDocxReceipt>> StoreOutputLedger::reconcile_derived(
    std::string_view operation_id) {
  return store_.reconcile_derived_docx_with(operation_id);
}

ReaderStatus StoreOutputLedger::abort_unpublished(std::string_view operation_id,
                                                  std::string_view failure_code) {
  return store_.abort_derived_docx_unpublished(operation_id, failure_code);
}

ReaderResult<std::optional<reader::DerivedRow>> StoreOutputLedger::derived_row(
    std::string_view operation_id) {
  return store_.derived_row(operation_id);
}

ReaderResult<std::optional<reader::RevisionWrite>> StoreOutputLedger::reserve_revision_write(
    const reader::RevisionWriteRequest& request) {
  return store_.reserve_revision_write(request);
}

ReaderResult<std::optional<reader::RevisionWrite>> StoreOutputLedger::revision_write(
    std::string_view operation_id) {
  return store_.revision_write(operation_id);
}

ReaderResult<std::optional<std::string>> StoreOutputLedger::revision_copy_identity(
    std::string_view target_path, std::string_view digest) {
  return store_.revision_copy_identity(target_path, digest);
}

// Needs the whole RevisionWrite, where fail_revision_write and conflict_revision_write need only
// its operation id, and answers with a file record instead of a bare status.
ReaderResult<reader::LocalFileRecord> StoreOutputLedger::finish_revision_write(
    const reader::RevisionWrite& write) {
  return store_.finish_revision_write(write);
}

ReaderStatus StoreOutputLedger::fail_revision_write(std::string_view operation_id) {
  return store_.fail_revision_write(operation_id);
}

ReaderStatus StoreOutputLedger::conflict_revision_write(std::string_view operation_id) {
  return store_.conflict_revision_write(operation_id);
}

}  // namespace ostrel::desktop
