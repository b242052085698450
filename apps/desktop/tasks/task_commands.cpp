/*
 * Turns calls from the UI into document-task steps and the steps' results into replies. A handler
 * checks its input first, then builds ports from the application handle and runs one step; the
 * step's JSON or error text becomes the reply. Choose and cancel also put a lock on the job around
 * the step. The ports reach the agent host, the extension runtime and the reader by looking the
 * service up at each call. Opening a vault document needs no ports and goes to the reader
 * directly.
 */
#include "apps/desktop/tasks/task_commands.hpp"

#include "apps/desktop/ports/agent_host.hpp"
#include "apps/desktop/ports/reader_sessions.hpp"
#include "apps/desktop/ports/tabra_runtime.hpp"
#include "apps/desktop/ports/vault_documents.hpp"
#include "apps/desktop/shell/reply_codes.hpp"
#include "apps/desktop/tasks/job_fences.hpp"
#include "platform/core/digest.hpp"
#include "platform/webview/application.hpp"
#include "platform/webview/command_params.hpp"

namespace ostrel::desktop::tasks {
namespace {

using reply_codes::kUnauthorized;

namespace wv = ostrel::webview;
using wv::CommandMode;

constexpr std::string_view kMainWindow = "main";
// Used both when no agent host is found and when a step throws, so the UI sees the two cases as
// one.
constexpr std::string_view kHostUnavailable = "host_unavailable";

wv::CommandResult failure(std::string_view text) { return wv::reply_failure(std::string(text)); }

// A step's own error text is passed on as the failure. A result that cannot be written as JSON
// becomes "protocol_error", so the UI can tell it from a step that failed.
wv::CommandResult answer(const Result<Json>& result) {
  if (!result) return wv::reply_failure(result.error());
  auto text = core::dump_compact(*result);
  if (!text) return failure("protocol_error");
  return wv::reply_json_text(std::move(*text));
}

// Runs a step; a step that throws ended abnormally.
template <class Step>
wv::CommandResult run_step(Step&& step) {
  // The reply is built inside the try as well, so an exception while the JSON is written is caught
  // like one from the step. The step runs once and before this returns, which is why callers may
  // capture their locals by reference and move out of them.
  try {
    return answer(step());
  } catch (...) {
    return failure(kHostUnavailable);
  }
}

// The comparison is exact, so a hidden verifier window, whose label starts with "tabra-verifier-",
// is refused here like any other window.
bool main_caller(const wv::WebviewInfo& caller) { return caller.label == kMainWindow; }

// "sha256:" and 64 hexadecimal digits of either case.
bool content_digest_form(std::string_view text) {
  // The prefix has 7 characters and the digest 64, so 71 in all. A digest one digit short gives 70
  // and is refused before its digits are read; the length check also means the loop below sees
  // exactly 64 characters.
  if (text.size() != 71 || !text.starts_with("sha256:")) return false;
  for (char c : text.substr(7))
    if (core::hex_value(c) < 0) return false;
  return true;
}

// The job lock of a choose or cancel, held while its step runs.
template <class Step>
wv::CommandResult under_job_lock(const std::string& job_id, Step&& step) {
  // The fence is declared before the guard and so outlives it: the guard lets go first when this
  // returns. Both stay in scope until the step has ended, which is what keeps the job locked for
  // the whole step.
  auto fence = tabra_job_fence(job_id);
  if (!fence) return failure(kJobRegistryUnavailable);
  // The lock is tried and not waited for. When another call holds it, this one is answered at once
  // with "tabra_save_in_progress" and its step never runs, so the UI has to send the command
  // again.
  auto guard = (*fence)->try_take();
  if (!guard) return failure("tabra_save_in_progress");
  return run_step(std::forward<Step>(step));
}

}  // namespace

TaskPorts program_task_ports(const wv::AppHandle& app) {
  // The ports keep a weak handle, so a set of ports that outlives its command does not keep the
  // application alive. Each port locks it for the length of its own call and answers with an error
  // code when the application or the service is gone.
  std::weak_ptr<wv::Application> weak = app;
  TaskPorts ports;
  ports.exchange = [weak](const std::string& method, const Json& input) -> Result<Json> {
    auto held = weak.lock();
    // The port waits for a host still starting.
    auto host = held ? held->state().try_get<AgentHostExchange>() : nullptr;
    // A missing application and a missing exchange both end here, because the lookup above gives
    // null for either.
    if (!host) return core::fail(std::string(kHostUnavailable));
    return host->exchange(method, input);
  };
  // The fence comes from the extension runtime at the moment of the call. It is not kept in the
  // ports, so a step that asks twice can see that it changed.
  ports.authorize_fence = [weak]() -> Result<std::string> {
    auto held = weak.lock();
    auto runtime = held ? held->state().try_get<TabraPermits>() : nullptr;
    if (!runtime) return core::fail(std::string("tabra_capability_unavailable"));
    return runtime->authorize_tabra_fence();
  };
  // The snapshot is taken by the reader when the step asks for it, so it shows the session as it
  // is then and not as it was when the command arrived.
  ports.snapshot = [weak](const std::string& session_id) -> Result<TabraSourceSnapshot> {
    auto held = weak.lock();
    auto reader = held ? held->state().try_get<ReaderSessions>() : nullptr;
    if (!reader) return core::fail(std::string("source_unavailable"));
    return reader->tabra_source_snapshot(session_id);
  };
  ports.observe_verifier = [weak](bool ready) -> core::Status<std::string> {
    auto held = weak.lock();
    auto runtime = held ? held->state().try_get<TabraVerifier>() : nullptr;
    if (!runtime) return core::fail(std::string("tabra_capability_unavailable"));
    return runtime->observe_tabra_verifier(ready);
  };
  return ports;
}

// The commands are added one after another, and the first add that fails ends the registration
// with its error; the later commands are then not added.
core::Status<> register_task_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(
      wv::command("knowledge_vault_open_tabra", CommandMode::async,
                  wv::params(wv::window(), wv::app(), wv::text("recentId"), wv::text("stableId"),
                             wv::text("sourceVersion"), wv::text("contentDigest")),
                  [](const wv::WebviewInfo& caller, const wv::AppHandle& app, std::string recent_id,
                     std::string stable_id, std::string source_version,
                     std::string content_digest) -> wv::CommandResult {
                    // Only the digest has its form checked here; the other three values go to the
                    // reader as they came.
                    if (!main_caller(caller) || !content_digest_form(content_digest))
                      return failure(kUnauthorized);
                    // This handler has its own try because run_step would report an exception as a
                    // missing agent host, while here it is the document that could not be opened.
                    try {
                      auto reader = app->state().try_get<ReaderSessions>();
                      auto vaults = app->state().try_get<VaultDocuments>();
                      // Both services are needed: the reader opens the document and is handed the
                      // vault service to get it from.
                      if (!reader || !vaults) return failure("source_unavailable");
                      auto selection = reader->open_vault_tabra(vaults, recent_id, stable_id,
                                                                source_version, content_digest);
                      if (!selection) return wv::reply_failure(selection.error());
                      return wv::reply_json(selection->to_json());
                    } catch (...) {
                      return failure("source_unavailable");
                    }
                  })));

  OSTREL_TRY_VOID(table.add(wv::command(
      "tabra_inspect", CommandMode::async,
      wv::params(wv::window(), wv::app(), wv::text("sessionId")),
      [](const wv::WebviewInfo& caller, const wv::AppHandle& app,
         std::string session_id) -> wv::CommandResult {
        // The checks come before the ports are built, so a refused call reaches neither the agent
        // host nor the reader.
        if (!main_caller(caller) || !valid_tabra_session(session_id)) return failure(kUnauthorized);
        return run_step([&] { return tabra_inspect(program_task_ports(app), session_id); });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "tabra_begin", CommandMode::async,
      wv::params(wv::window(), wv::app(), wv::text("sessionId"), wv::text("kind"),
                 wv::any_json("assignments"), wv::optional(wv::text("requestId")),
                 wv::optional(wv::text("retryOfJobId"))),
      [](const wv::WebviewInfo& caller, const wv::AppHandle& app, std::string session_id,
         std::string kind, Json assignments, std::optional<std::string> request_id,
         std::optional<std::string> retry_of) -> wv::CommandResult {
        const bool kind_ok = kind == "format" || kind == "revision" || kind == "proofread";
        // Only a proofread may name an earlier job to retry, and then the id must be well formed.
        // So "proofread" without a retry id passes, while "format" with one is refused even if the
        // id is valid.
        const bool retry_ok =
            kind == "proofread" ? !retry_of || tabra_uuid(*retry_of, true) : !retry_of.has_value();
        // The request id is optional as a parameter but required here, so leaving it out gives
        // "unauthorized" like a malformed one. Its presence is tested before it is dereferenced,
        // and the assignments must be an array before their size counts. A list of exactly
        // kAssignmentLimit entries still passes.
        if (!main_caller(caller) || !valid_tabra_session(session_id) || !kind_ok || !request_id ||
            !tabra_uuid(*request_id, true) || !assignments.is_array() ||
            assignments.size() > kAssignmentLimit || !retry_ok)
          return failure(kUnauthorized);
        return run_step([&] {
          return tabra_begin(
              program_task_ports(app),
              BeginRequest{session_id, kind, std::move(assignments), *request_id, retry_of});
        });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "tabra_abort", CommandMode::async, wv::params(wv::window(), wv::app(), wv::text("requestId")),
      [](const wv::WebviewInfo& caller, const wv::AppHandle& app,
         std::string request_id) -> wv::CommandResult {
        // An abort names the request id given at begin and not a job id, so it can be sent before
        // the UI has learned the job's id.
        if (!main_caller(caller) || !tabra_uuid(request_id)) return failure(kUnauthorized);
        return run_step([&] { return tabra_abort(program_task_ports(app), request_id); });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "tabra_read", CommandMode::async, wv::params(wv::window(), wv::app(), wv::text("jobId")),
      [](const wv::WebviewInfo& caller, const wv::AppHandle& app,
         std::string job_id) -> wv::CommandResult {
        if (!main_caller(caller) || !tabra_uuid(job_id)) return failure(kUnauthorized);
        return run_step([&] { return tabra_read(program_task_ports(app), job_id); });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "tabra_events", CommandMode::async,
      wv::params(wv::window(), wv::app(), wv::text("taskId"), wv::u64("afterSequence")),
      [](const wv::WebviewInfo& caller, const wv::AppHandle& app, std::string task_id,
         std::uint64_t after) -> wv::CommandResult {
        // Any sequence number is accepted and passed on, zero included; only the task id has a
        // form to check.
        if (!main_caller(caller) || !tabra_uuid(task_id)) return failure(kUnauthorized);
        return run_step([&] { return tabra_events(program_task_ports(app), task_id, after); });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "tabra_task", CommandMode::async,
      wv::params(wv::window(), wv::app(), wv::text("sessionId"), wv::text("taskId")),
      [](const wv::WebviewInfo& caller, const wv::AppHandle& app, std::string session_id,
         std::string task_id) -> wv::CommandResult {
        // The session and the task are checked for form only; whether the task belongs to the
        // session is not decided here.
        if (!main_caller(caller) || !valid_tabra_session(session_id) || !tabra_uuid(task_id))
          return failure(kUnauthorized);
        return run_step([&] { return tabra_task(program_task_ports(app), session_id, task_id); });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "tabra_active_task", CommandMode::async,
      wv::params(wv::window(), wv::app(), wv::text("sessionId"), wv::text("runId")),
      [](const wv::WebviewInfo& caller, const wv::AppHandle& app, std::string session_id,
         std::string run_id) -> wv::CommandResult {
        if (!main_caller(caller) || !valid_tabra_session(session_id) || !tabra_uuid(run_id))
          return failure(kUnauthorized);
        return run_step(
            [&] { return tabra_active_task(program_task_ports(app), session_id, run_id); });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "tabra_resume", CommandMode::async,
      wv::params(wv::window(), wv::app(), wv::text("sessionId"), wv::text("taskId")),
      [](const wv::WebviewInfo& caller, const wv::AppHandle& app, std::string session_id,
         std::string task_id) -> wv::CommandResult {
        if (!main_caller(caller) || !valid_tabra_session(session_id) || !tabra_uuid(task_id))
          return failure(kUnauthorized);
        return run_step([&] { return tabra_resume(program_task_ports(app), session_id, task_id); });
      })));
  OSTREL_TRY_VOID(table.add(
      wv::command("tabra_choose", CommandMode::async,
                  wv::params(wv::window(), wv::app(), wv::text("jobId"), wv::u64("revision"),
                             wv::any_json("choice")),
                  [](const wv::WebviewInfo& caller, const wv::AppHandle& app, std::string job_id,
                     std::uint64_t revision, Json choice) -> wv::CommandResult {
                    // The revision is unsigned, so zero is the one value refused. The choice is
                    // passed to the step as it came.
                    if (!main_caller(caller) || !tabra_uuid(job_id) || revision == 0)
                      return failure(kUnauthorized);
                    return under_job_lock(job_id, [&] {
                      return tabra_choose(program_task_ports(app), job_id, revision, choice);
                    });
                  })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "tabra_stage", CommandMode::async,
      wv::params(wv::window(), wv::app(), wv::text("sessionId"), wv::text("jobId")),
      [](const wv::WebviewInfo& caller, const wv::AppHandle& app, std::string session_id,
         std::string job_id) -> wv::CommandResult {
        if (!main_caller(caller) || !valid_tabra_session(session_id) || !tabra_uuid(job_id))
          return failure(kUnauthorized);
        return run_step([&] { return tabra_stage(program_task_ports(app), session_id, job_id); });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "tabra_cancel", CommandMode::async, wv::params(wv::window(), wv::app(), wv::text("jobId")),
      [](const wv::WebviewInfo& caller, const wv::AppHandle& app,
         std::string job_id) -> wv::CommandResult {
        if (!main_caller(caller) || !tabra_uuid(job_id)) return failure(kUnauthorized);
        // Shares the lock with choose: a cancel that arrives while a choice for the same job is
        // running gets "tabra_save_in_progress", and no cancel step runs.
        return under_job_lock(job_id,
                              [&] { return tabra_cancel(program_task_ports(app), job_id); });
      })));
  return table.add(wv::command(
      "tabra_templates", CommandMode::async,
      wv::params(wv::window(), wv::app(), wv::text("action"), wv::optional(wv::text("sessionId")),
                 wv::optional(wv::text("jobId")), wv::optional(wv::u64("revision")),
                 wv::optional(wv::any_json("review"))),
      [](const wv::WebviewInfo& caller, const wv::AppHandle& app, std::string action,
         std::optional<std::string> session_id, std::optional<std::string> job_id,
         std::optional<std::uint64_t> revision, std::optional<Json> review) -> wv::CommandResult {
        // An action outside these four, such as "delete", is refused as "unauthorized" before a
        // step starts.
        const bool known =
            action == "list" || action == "query" || action == "review" || action == "save";
        if (!main_caller(caller) || !known) return failure(kUnauthorized);
        return run_step([&] {
          // Which of the optional fields an action needs is left to the step; a field the UI left
          // out arrives there as an empty optional.
          return tabra_templates(program_task_ports(app),
                                 TemplatesRequest{action, std::move(session_id), std::move(job_id),
                                                  revision, std::move(review)});
        });
      }));
}

}  // namespace ostrel::desktop::tasks
