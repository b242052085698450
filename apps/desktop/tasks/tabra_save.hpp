#pragma once
// The task result save and its recovery: "tabra_save" finalizes a reviewed
// job with the agent host, verifies the candidate against the source, the
// job and the visual report, and saves it as a derived copy beside the
// source; "tabra_save_status" and "tabra_query_save" settle an interrupted
// save from its receipt and the file on disk and tell the host again.
// Every body takes the job's lock without waiting and answers a running
// save instead of queueing behind it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "apps/desktop/tasks/derived_docx_save.hpp"
#include "apps/desktop/tasks/task_steps.hpp"

namespace ostrel::desktop::tasks {

struct SavePorts {
  TaskPorts task;
  DerivedSavePorts runtime;
  std::shared_ptr<ReaderDerivedSaves> reader;
  std::shared_ptr<ReaderOutputLedger> ledger;
};

struct SaveArgs {
  std::string window;
  std::string session_id;
  std::string job_id;
  std::uint64_t review_revision = 0;
  std::string operation_id;
  bool persist_revision = false;
};

// A visual report qualifies when it passed, names a known verifier, and
// speaks of exactly these source and output digests.
bool qualified_tabra_visual_report(const Json& report, const std::string& source_digest,
                                   const std::string& output_digest);
// The copy label of a candidate; "tabra_invalid_candidate" for any other
// kind and purpose.
Result<reader::CopyLabel> tabra_copy_label(const Json& candidate);

Result<Json> tabra_save(const SavePorts& ports, const SaveArgs& args);
Result<Json> tabra_save_status(const SavePorts& ports, const std::string& window,
                               const std::string& job_id, std::uint64_t review_revision,
                               const std::string& operation_id);
Result<Json> tabra_query_save(const SavePorts& ports, const std::string& window,
                              const std::string& job_id, const std::string& operation_id,
                              const std::optional<std::string>& open_result);

namespace save_recovery {
core::Status<std::string> validate_job(const Json& job, const std::string& job_id,
                                       std::uint64_t review_revision);
Result<Json> classify(const Json& job, const std::string& operation_id,
                      const std::optional<Json>& receipt);
}  // namespace save_recovery

// Tells the host the settled outcome of a save in the background; the same
// outcome is sent once at a time, and at most 16 notices are in flight.
void notify_tabra_save_result(const TaskPorts& ports, const std::string& job_id,
                              reader::DerivedDocxReceipt receipt);
// Notices being sent now (tests).
std::size_t tabra_save_notices_in_flight();

}  // namespace ostrel::desktop::tasks
