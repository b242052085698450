#pragma once
// The derived-copy save of a verified task result: the candidate becomes a
// new file beside its source under a reserved name, never over an existing
// one. A pending receipt is recorded before the first byte is written, so
// an interrupted save is settled later from the file on disk; a repeated
// request of the same operation or job review returns the earlier receipt.
// Runs on the caller's thread (a blocking-pool task).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/ports/reader_derived_saves.hpp"
#include "apps/desktop/ports/reader_output_ledger.hpp"
#include "contexts/knowledge-base/versions/revision_draft.hpp"
#include "contexts/reader/records.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop::tasks {

inline constexpr std::uint64_t kDerivedCandidateLimit = 67108864;

// How the save reaches the extension runtime.
struct DerivedSavePorts {
  std::function<core::Status<>()> authorize_tabra;
  std::function<core::Result<std::string>(const std::string& fence)> acquire_permit;
  std::function<core::Status<>(const std::string& permit_id)> release_permit;
};

struct DerivedSaveRequest {
  std::string window;
  std::string session_id;
  std::string operation_id;
  std::string source_digest;
  std::string output_digest;
  std::vector<std::uint8_t> bytes;
  reader::DerivedDocxLineage lineage;
  std::optional<core::Json> markdown_draft;
  std::string source_hint;
  std::string fence;
  reader::CopyLabel label = reader::CopyLabel::Revision;
};

// The settled receipt, none when the store has none to show. The reader
// checks and publishes the output; its ledger records the save.
core::Result<std::optional<reader::DerivedDocxReceipt>> knowledge_save_derived_docx(
    const std::shared_ptr<ReaderDerivedSaves>& bridge, ReaderOutputLedger& ledger,
    const DerivedSavePorts& ports, const DerivedSaveRequest& request);

// Completes the staged Markdown output of an operation, if any: the draft
// that goes with the published copy is installed once, in the reader store
// for a file outside any vault, else as the vault document's first draft
// (the reader's identity of the file then bound to that document). The file
// must hold the bytes that were staged: the receipt's output digest and the
// draft's baseline.
core::Status<> finish_markdown_output(ReaderDerivedSaves& bridge, ReaderOutputLedger& ledger,
                                      const std::string& operation_id);

// A reader-store draft as the vault's revision store takes it
// ("revision_draft_invalid").
core::Result<kb::versions::RevisionDraft> vault_revision_draft(const reader::RevisionDraft& draft);

// A pending receipt whose output name is still free on disk, looked at
// while the caller holds the operation's DerivedSaveGuard: no save of it
// runs, so nothing published it and nothing will. It is recorded as an
// unpublished failure ("derived_write_failed") rather than left unknown for
// good, where its reserved name would hold the job review's save forever.
// Temporary files that a killed attempt of the operation left beside its
// target (its output, under the writer's hidden name) are removed first.
core::Status<> settle_unpublished_derived(ReaderOutputLedger& ledger,
                                          const std::string& operation_id);

}  // namespace ostrel::desktop::tasks
