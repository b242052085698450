/*
 * Turns each document-task command into calls on the TaskPorts and hands back the host's JSON or
 * an error code. The simplest bodies only forward ids. Those that concern a reader document take a
 * snapshot first and send it along, and stage, inspect, resume and begin compare it with a second
 * one once the host has answered. Begin and resume also compare the task fence. OSTREL_TRY leaves
 * a body at the first failed port, so a step that must clean up afterwards uses the boolean
 * helpers instead.
 */
#include "apps/desktop/tasks/task_steps.hpp"

#include "apps/desktop/shell/reply_codes.hpp"
#include "apps/desktop/tasks/job_fences.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::desktop::tasks {
namespace {

using reply_codes::kFileChanged;

constexpr std::string_view kCapabilityChanged = "tabra_capability_changed";
constexpr std::string_view kOutcomeUnknown = "outcome_unknown";

// An absent value becomes an explicit JSON null, so the key stays in the request.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// Sends one request carrying the session's source; the snapshot's error ends it.
Result<Json> with_source(const TaskPorts& ports, const std::string& method,
                         const std::string& session_id, Json input) {
  // The snapshot is taken anew for each request and not compared again after the reply. Bodies
  // that need that comparison keep their own snapshot instead of calling this helper.
  const TabraSourceSnapshot source = OSTREL_TRY(ports.snapshot(session_id));
  input["source"] = source.to_json();
  return ports.exchange(method, input);
}

// The source again after the answer: its error, or "reader_file_changed"
// when its identity moved.
core::Status<std::string> recheck_source(const TaskPorts& ports, const std::string& session_id,
                                         const TabraSourceSnapshot& before) {
  // A failed second snapshot returns its own error. Only a successful one with another identity
  // gives kFileChanged.
  const TabraSourceSnapshot after = OSTREL_TRY(ports.snapshot(session_id));
  if (!same_tabra_source(before, after)) return code(kFileChanged);
  return {};
}

// A fence that cannot be read counts as changed. The answer is a bool, not an early return, so
// that tabra_begin can still abort or cancel before it reports.
bool fence_unchanged(const TaskPorts& ports, const std::string& fence) {
  auto now = ports.authorize_fence();
  return now && *now == fence;
}

// As with the fence, a failed snapshot counts as a moved source and the caller keeps control.
bool source_unchanged(const TaskPorts& ports, const std::string& session_id,
                      const TabraSourceSnapshot& before) {
  auto now = ports.snapshot(session_id);
  return now && same_tabra_source(before, *now);
}

// The pointer refers into `value` and is good only while that object lives unchanged, so never
// pass a temporary. A missing key and a member of another type look the same: {"state": 5} gives
// null.
const std::string* text_member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

bool valid_tabra_session(std::string_view text) {
  // Dashes are not accepted: a dashed UUID has 36 characters and stops here.
  if (text.size() != 32) return false;
  for (char c : text)
    if (core::hex_value(c) < 0) return false;
  return true;
}

bool tabra_uuid(std::string_view text, bool v4) {
  auto parsed = core::parse_uuid(text);
  return parsed && (!v4 || parsed->version() == 4);
}

Result<Json> tabra_task(const TaskPorts& ports, const std::string& session_id,
                        const std::string& task_id) {
  return with_source(ports, "tabra.task", session_id, Json{{"taskId", task_id}});
}

Result<Json> tabra_active_task(const TaskPorts& ports, const std::string& session_id,
                               const std::string& run_id) {
  return with_source(ports, "tabra.activeTask", session_id, Json{{"runId", run_id}});
}

Result<Json> tabra_abort(const TaskPorts& ports, const std::string& request_id) {
  return ports.exchange("tabra.abort", Json{{"requestId", request_id}});
}

Result<Json> tabra_read(const TaskPorts& ports, const std::string& job_id) {
  return ports.exchange("tabra.read", Json{{"jobId", job_id}});
}

Result<Json> tabra_cancel(const TaskPorts& ports, const std::string& job_id) {
  return ports.exchange("tabra.cancel", Json{{"jobId", job_id}});
}

Result<Json> tabra_choose(const TaskPorts& ports, const std::string& job_id, std::uint64_t revision,
                          const Json& choice) {
  return ports.exchange("tabra.choose",
                        Json{{"choice", choice}, {"jobId", job_id}, {"revision", revision}});
}

Result<Json> tabra_events(const TaskPorts& ports, const std::string& task_id,
                          std::uint64_t after_sequence) {
  return ports.exchange("tabra.events",
                        Json{{"afterSequence", after_sequence}, {"taskId", task_id}});
}

Result<Json> tabra_stage(const TaskPorts& ports, const std::string& session_id,
                         const std::string& job_id) {
  const TabraSourceSnapshot source = OSTREL_TRY(ports.snapshot(session_id));
  Json reply = OSTREL_TRY(
      ports.exchange("tabra.stage", Json{{"jobId", job_id}, {"source", source.to_json()}}));
  // When the source moved, the reply is dropped and the caller sees only the code.
  OSTREL_TRY_VOID(recheck_source(ports, session_id, source));
  return reply;
}

Result<Json> tabra_inspect(const TaskPorts& ports, const std::string& session_id) {
  const TabraSourceSnapshot source = OSTREL_TRY(ports.snapshot(session_id));
  Json reply = OSTREL_TRY(ports.exchange("tabra.inspect", Json{{"source", source.to_json()}}));
  OSTREL_TRY_VOID(recheck_source(ports, session_id, source));
  // This comes after the recheck, so an answer about a moved source never reaches the observer.
  // Only the string "ready" counts as ready; a missing or non-string member is reported as false.
  const std::string* verifier = text_member(reply, "visualVerifier");
  const bool ready = verifier && *verifier == "ready";
  // The observer is optional, and calling an empty std::function would throw. Its error replaces
  // the reply.
  if (ports.observe_verifier) OSTREL_TRY_VOID(ports.observe_verifier(ready));
  return reply;
}

Result<Json> tabra_resume(const TaskPorts& ports, const std::string& session_id,
                          const std::string& task_id) {
  const std::string fence = OSTREL_TRY(ports.authorize_fence());
  const TabraSourceSnapshot source = OSTREL_TRY(ports.snapshot(session_id));
  Json reply = OSTREL_TRY(ports.exchange("tabra.resume", Json{{"authorityFence", fence},
                                                              {"requestId", task_id},
                                                              {"sessionId", session_id},
                                                              {"source", source.to_json()}}));
  // Here a failure to read the fence keeps its own code; only a different fence becomes
  // kCapabilityChanged.
  const std::string now = OSTREL_TRY(ports.authorize_fence());
  if (now != fence) return code(kCapabilityChanged);
  const TabraSourceSnapshot after = OSTREL_TRY(ports.snapshot(session_id));
  // A resumed task runs under its stored source: a moved one is a changed
  // capability, not a changed file.
  if (!same_tabra_source(source, after)) return code(kCapabilityChanged);
  return reply;
}

Result<Json> tabra_begin(const TaskPorts& ports, const BeginRequest& request) {
  const bool proofread = request.kind == "proofread";
  // Refused before any port is called, so there is nothing to undo.
  if (proofread && !request.retry_of_job_id) return code("proofread_agent_entry_required");
  const std::string fence = OSTREL_TRY(ports.authorize_fence());
  const TabraSourceSnapshot source = OSTREL_TRY(ports.snapshot(request.session_id));
  const Json source_json = source.to_json();
  // Built once, so the completed and the ordinary path send the same request. The requestId is
  // also the one used to reserve and to abort.
  const Json begin{{"assignments", request.assignments},
                   {"authorityFence", fence},
                   {"kind", request.kind},
                   {"requestId", request.request_id},
                   {"retryOfJobId", optional_text(request.retry_of_job_id)},
                   {"scopeRef", source.document_id},
                   {"source", source_json}};
  // Best effort: the result is ignored because the caller is already getting a refusal.
  auto abort_reservation = [&] {
    (void)ports.exchange("tabra.abort", Json{{"requestId", request.request_id}});
  };
  if (proofread) {
    const Json reserved = OSTREL_TRY(ports.exchange(
        "tabra.reserveProofread", Json{{"requestId", request.request_id},
                                       {"retryOfJobId", optional_text(request.retry_of_job_id)},
                                       {"source", source_json}}));
    const std::string* state = text_member(reserved, "state");
    // A request already completed goes straight to begin, without the fence and source comparisons
    // below.
    if (state && *state == "completed") return ports.exchange("tabra.begin", begin);
    if (!state || *state != "reserved") return code("proofread_request_not_admitted");
    // The source may have moved while the host was reserving. The reservation is given back before
    // the change is reported.
    if (!source_unchanged(ports, request.session_id, source)) {
      abort_reservation();
      return code(kFileChanged);
    }
  }
  // Last check before the job starts, for all kinds. Only a proofread holds a reservation to give
  // back.
  if (!fence_unchanged(ports, fence)) {
    if (proofread) abort_reservation();
    return code(kCapabilityChanged);
  }
  Json reply = OSTREL_TRY(ports.exchange("tabra.begin", begin));
  // Both are read before deciding, because the final code depends on which one moved.
  const bool same_fence = fence_unchanged(ports, fence);
  const bool same_source = source_unchanged(ports, request.session_id, source);
  if (same_fence && same_source) return reply;
  const std::string* job_id = text_member(reply, "jobId");
  // Without a job id there is nothing to cancel, so the caller cannot be told that the job is
  // gone.
  if (!job_id) return code(kOutcomeUnknown);
  // A definite change code is returned only after the cancel succeeded; otherwise the job may
  // still be running. If fence and source both moved, the fence wins: same_fence is false, giving
  // kCapabilityChanged.
  if (!ports.exchange("tabra.cancel", Json{{"jobId", *job_id}})) return code(kOutcomeUnknown);
  return code(same_fence ? kFileChanged : kCapabilityChanged);
}

Result<Json> tabra_templates(const TaskPorts& ports, const TemplatesRequest& request) {
  if (request.action == "list") return ports.exchange("tabra.templates", Json::object());
  // Listing needs no job; all other actions stop here without a version 4 id.
  if (!request.job_id || !tabra_uuid(*request.job_id, true)) return code("invalid_job");
  const std::string& job_id = *request.job_id;
  if (request.action == "query")
    return ports.exchange("tabra.queryTemplate", Json{{"jobId", job_id}});
  const bool save = request.action == "save";
  if (save && (!request.session_id || !valid_tabra_session(*request.session_id)))
    return code("unauthorized");
  // The guard lives until the function returns, so it covers the exchange as well. An error from
  // taking it is passed on, while an empty guard means busy. The fence read next must succeed, but
  // its value is not sent.
  auto guard = OSTREL_TRY(try_tabra_query_fence(job_id));
  if (!guard) return code("tabra_job_busy");
  (void)OSTREL_TRY(ports.authorize_fence());
  if (!save) {
    // This tests presence, not value: revision 0 is accepted.
    if (!request.revision) return code("stale_review");
    if (!request.review) return code("invalid_template_review");
    return ports.exchange(
        "tabra.reviewTemplate",
        Json{{"jobId", job_id}, {"review", *request.review}, {"revision", *request.revision}});
  }
  // The session was checked above for a save, so the dereference holds. A snapshot error is
  // reported before a missing revision.
  const TabraSourceSnapshot source = OSTREL_TRY(ports.snapshot(*request.session_id));
  if (!request.revision) return code("stale_review");
  return ports.exchange(
      "tabra.saveTemplate",
      Json{{"jobId", job_id}, {"revision", *request.revision}, {"source", source.to_json()}});
}

}  // namespace ostrel::desktop::tasks
