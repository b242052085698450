#pragma once
// Revision persistence: a reviewed "revision" result written in place into
// the generated copy that an earlier task made of the source, journaled in
// the reader store under the caller's operation id before the write and
// settled from the file on disk afterwards, and the record that tells the UI
// which document to show next for either disposition ("copy": a derived
// output beside the source; "in-place": the generated copy rewritten).
//
// A document that is not a generated copy is never overwritten: the
// persistence answers none and the caller makes a derived copy instead.
// A write that may have reached the disk is never marked failed unless the
// file provably still holds the bytes the task read. A pending row with no
// write in flight in this process is settled from the target: committed
// when it carries the output, failed when it still carries the source, and
// a conflict otherwise, so that no target stays blocked.
//
// Persistence leases (32 at most, 300 seconds) remember the source session
// of an opened output so that a repeated save or query finds it again after
// an in-place output replaced it in the reader.
//
// The reader's sessions and vault bindings come through ReaderDerivedSaves,
// the journal and the files' identities through its ledger.
//
// Every operation runs on the caller's thread (a blocking-pool task).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/ports/reader_derived_saves.hpp"
#include "apps/desktop/ports/reader_output_ledger.hpp"
#include "apps/desktop/tasks/derived_docx_save.hpp"
#include "contexts/reader/records.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop::tasks {

struct RevisionPersistence {
  reader::DerivedDocxReceipt receipt;
  std::string disposition;  // "copy" or "in-place"
  std::string document_id;
  std::optional<ReaderPdfSelection> selection;

  // Keys in byte order; "selection" left out when there is none.
  core::Json to_json() const;
};

struct PersistRevisionRequest {
  std::string session_id;
  std::string operation_id;
  std::string source_digest;
  std::string source_hint;
  std::string candidate_digest;
  std::vector<std::uint8_t> bytes;
  std::optional<core::Json> reviewed_draft;
  reader::DerivedDocxLineage lineage;
  std::string fence;
};

// None when the source is not a generated copy (nothing journaled or
// written). Errors: "derived_request_invalid", "revision_copy_required",
// "tabra_capability_unavailable", the reader's session codes,
// "reader_file_changed", "derived_result_unknown" and the store's codes.
core::Result<std::optional<RevisionPersistence>> persist_revision_candidate(
    ReaderDerivedSaves& bridge, ReaderOutputLedger& ledger, const DerivedSavePorts& ports,
    const PersistRevisionRequest& request);

// None when no revision write is journaled under the id; otherwise the row
// settled against the target and its record with disposition "in-place".
core::Result<std::optional<RevisionPersistence>> reconcile_revision_persistence(
    ReaderDerivedSaves& bridge, ReaderOutputLedger& ledger, const std::string& session_id,
    const std::string& operation_id);

core::Result<RevisionPersistence> persistence_result(
    ReaderDerivedSaves& bridge, ReaderOutputLedger& ledger, const std::string& session_id,
    const reader::DerivedDocxReceipt& receipt, const std::string& disposition,
    const std::optional<reader::RevisionWrite>& row);

// The live source session, or the one a valid lease remembers.
core::Result<PdfSession> persistence_session(ReaderDerivedSaves& bridge,
                                             const std::string& session_id,
                                             const std::string& operation_id);

core::Result<std::optional<VaultTabraSource>> stored_vault_binding(
    ReaderDerivedSaves& bridge, const std::string& session_id,
    const std::optional<reader::RevisionWrite>& row);

core::Status<> authorize_persistence_source(ReaderDerivedSaves& bridge,
                                            const std::string& session_id);

// The revision query of a save: fence, permit, reconcile, release.
core::Result<std::optional<RevisionPersistence>> query_revision_persistence(
    ReaderDerivedSaves& bridge, ReaderOutputLedger& ledger,
    const std::function<core::Result<std::string>()>& authorize_fence,
    const DerivedSavePorts& ports, const std::string& session_id, const std::string& operation_id);

// Tests: the clock the leases are aged by, and the point just after an
// in-place write replaced the target, before the draft and the row are
// settled (an error there stands for the program stopping).
void set_persistence_clock(std::function<std::chrono::steady_clock::time_point()> clock);
void set_revision_write_checkpoint(std::function<core::Status<>()> checkpoint);

}  // namespace ostrel::desktop::tasks
