#pragma once
// The blocking bodies of the document-task commands: each checks what it
// needs (the source snapshot of a reader session, the extension runtime's
// task fence), exchanges one request (two or three for a begin) with the
// agent host, and returns the host's result unchanged or an error code.
// What the host was told about the source and the authority must still
// hold when its answer arrives: a begin, stage, inspect or resume whose
// source or fence moved meanwhile answers the change, and a begun job is
// withdrawn first. No body retries or keeps state.
//
// The ports say how the bodies reach the host, the runtime and the reader,
// so the same bodies run in the program and against scripted peers.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "apps/desktop/ports/tabra_source_snapshot.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop::tasks {

using core::Json;
template <class T>
using Result = core::Result<T, std::string>;

inline constexpr std::size_t kAssignmentLimit = 5000;

struct TaskPorts {
  // One agent host exchange, waiting for the handshake first.
  std::function<Result<Json>(const std::string& method, const Json& input)> exchange;
  // The extension runtime's task fence ("{hostEpoch}:{generation}:{token}").
  std::function<Result<std::string>()> authorize_fence;
  std::function<Result<TabraSourceSnapshot>(const std::string& session_id)> snapshot;
  std::function<core::Status<std::string>(bool ready)> observe_verifier;
};

struct BeginRequest {
  std::string session_id;
  std::string kind;  // "format", "revision", "proofread"
  Json assignments;
  std::string request_id;
  std::optional<std::string> retry_of_job_id;
};

// Exactly 32 hexadecimal digits of either case.
bool valid_tabra_session(std::string_view text);
// Any text form of a UUID; with `v4` only version 4 (the high nibble of
// the seventh byte; the variant is not looked at).
bool tabra_uuid(std::string_view text, bool v4 = false);

Result<Json> tabra_task(const TaskPorts& ports, const std::string& session_id,
                        const std::string& task_id);
Result<Json> tabra_active_task(const TaskPorts& ports, const std::string& session_id,
                               const std::string& run_id);
Result<Json> tabra_abort(const TaskPorts& ports, const std::string& request_id);
Result<Json> tabra_read(const TaskPorts& ports, const std::string& job_id);
Result<Json> tabra_cancel(const TaskPorts& ports, const std::string& job_id);
Result<Json> tabra_choose(const TaskPorts& ports, const std::string& job_id, std::uint64_t revision,
                          const Json& choice);
Result<Json> tabra_events(const TaskPorts& ports, const std::string& task_id,
                          std::uint64_t after_sequence);
Result<Json> tabra_stage(const TaskPorts& ports, const std::string& session_id,
                         const std::string& job_id);
Result<Json> tabra_inspect(const TaskPorts& ports, const std::string& session_id);
Result<Json> tabra_resume(const TaskPorts& ports, const std::string& session_id,
                          const std::string& task_id);
Result<Json> tabra_begin(const TaskPorts& ports, const BeginRequest& request);

struct TemplatesRequest {
  std::string action;  // "list", "query", "review", "save"
  std::optional<std::string> session_id;
  std::optional<std::string> job_id;
  std::optional<std::uint64_t> revision;
  std::optional<Json> review;
};
Result<Json> tabra_templates(const TaskPorts& ports, const TemplatesRequest& request);

}  // namespace ostrel::desktop::tasks
