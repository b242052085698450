/*
 * Puts five IPC commands for saving task results and persisting revisions into the command table.
 * Each handler passes its decoded arguments and the calling window's label to a task function
 * through run, which gathers a fresh SavePorts from the application state for each call and turns
 * the outcome into a reply. The reader parts must be registered in that state before a command can
 * work, while the extension runtime is looked up only when a save asks for it.
 */
#include "apps/desktop/tasks/tabra_save_commands.hpp"

#include "apps/desktop/ports/reader_derived_saves.hpp"
#include "apps/desktop/ports/reader_output_ledger.hpp"
#include "apps/desktop/ports/tabra_runtime.hpp"
#include "apps/desktop/tasks/tabra_revision_commands.hpp"
#include "apps/desktop/tasks/tabra_save.hpp"
#include "apps/desktop/tasks/task_commands.hpp"
#include "platform/webview/application.hpp"
#include "platform/webview/command_params.hpp"

namespace ostrel::desktop::tasks {
namespace {

namespace wv = ostrel::webview;

constexpr std::string_view kCapability = "tabra_capability_unavailable";

// Gives nothing when either the reader saves or the output ledger is absent from the application
// state. Missing permits do not fail here; they show up as an error once one of the runtime
// callbacks is used.
std::optional<SavePorts> save_ports(const wv::AppHandle& app) {
  auto reader = app->state().try_get<ReaderDerivedSaves>();
  auto ledger = app->state().try_get<ReaderOutputLedger>();
  if (!reader || !ledger) return std::nullopt;
  // The callbacks below hold the application weakly, so a SavePorts copy that outlives its command
  // does not keep the application alive through them.
  std::weak_ptr<wv::Application> weak = app;
  auto runtime = [weak]() -> std::shared_ptr<TabraPermits> {
    auto held = weak.lock();
    // Looked up anew on each use, so permits registered or removed after the ports were built are
    // noticed. Null covers both an application that is gone and permits that are absent.
    return held ? held->state().try_get<TabraPermits>() : nullptr;
  };
  SavePorts ports{program_task_ports(app), {}, reader, ledger};
  ports.runtime.authorize_tabra = [runtime]() -> core::Status<> {
    auto bridge = runtime();
    if (!bridge) return core::fail(std::string(kCapability));
    return bridge->authorize_tabra();
  };
  ports.runtime.acquire_permit = [runtime](const std::string& fence) -> core::Result<std::string> {
    auto bridge = runtime();
    if (!bridge) return core::fail(std::string(kCapability));
    return bridge->acquire_tabra_permit(fence);
  };
  // A release after the runtime has gone fails with the same code as an acquire, so the caller
  // learns that the permit was not handed back.
  ports.runtime.release_permit = [runtime](const std::string& permit) -> core::Status<> {
    auto bridge = runtime();
    if (!bridge) return core::fail(std::string(kCapability));
    return bridge->release_tabra_permit(permit);
  };
  return ports;
}

template <class Body>
wv::CommandResult run(const wv::AppHandle& app, Body&& body) {
  // Catches whatever the port lookup, the body or the serialisation throws, so that no exception
  // leaves the command handler; the page then sees only host_unavailable.
  try {
    auto ports = save_ports(app);
    if (!ports) return wv::reply_failure(std::string("source_unavailable"));
    auto result = body(*ports);
    if (!result) return wv::reply_failure(result.error());
    auto text = core::dump_compact(*result);
    // The body has already run by this point, so a protocol_error from here does not mean that
    // nothing was saved.
    if (!text) return wv::reply_failure(std::string("protocol_error"));
    return wv::reply_json_text(std::move(*text));
  } catch (...) {
    return wv::reply_failure(std::string("host_unavailable"));
  }
}

}  // namespace

// Stops at the first command the table refuses and returns that error; the ones added before it
// stay, since nothing here takes them out again.
core::Status<> register_save_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(
      wv::command("tabra_save", wv::CommandMode::async,
                  wv::params(wv::window(), wv::app(), wv::text("sessionId"), wv::text("jobId"),
                             wv::u64("reviewRevision"), wv::text("operationId"),
                             wv::optional(wv::boolean("persistRevision"))),
                  [](const wv::WebviewInfo& caller, const wv::AppHandle& app,
                     std::string session_id, std::string job_id, std::uint64_t review,
                     std::string operation_id, std::optional<bool> persist) -> wv::CommandResult {
                    // Capturing by reference is sound because run calls the body before it
                    // returns; a body kept for later would read dead arguments.
                    return run(app, [&](const SavePorts& ports) {
                      // The window comes from the caller's own label, not from an argument, so a
                      // page cannot name another window. An omitted persistRevision counts as
                      // false.
                      return tabra_save(ports, SaveArgs{caller.label, session_id, job_id, review,
                                                        operation_id, persist.value_or(false)});
                    });
                  })));
  OSTREL_TRY_VOID(table.add(
      wv::command("tabra_save_status", wv::CommandMode::async,
                  wv::params(wv::window(), wv::app(), wv::text("jobId"), wv::u64("reviewRevision"),
                             wv::text("operationId")),
                  [](const wv::WebviewInfo& caller, const wv::AppHandle& app, std::string job_id,
                     std::uint64_t review, std::string operation_id) -> wv::CommandResult {
                    return run(app, [&](const SavePorts& ports) {
                      return tabra_save_status(ports, caller.label, job_id, review, operation_id);
                    });
                  })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "tabra_persist_revision", wv::CommandMode::async,
      wv::params(wv::window(), wv::app(), wv::text("sessionId"), wv::text("jobId"),
                 wv::u64("reviewRevision"), wv::text("operationId")),
      [](const wv::WebviewInfo& caller, const wv::AppHandle& app, std::string session_id,
         std::string job_id, std::uint64_t review, std::string operation_id) -> wv::CommandResult {
        return run(app, [&](const SavePorts& ports) {
          return tabra_persist_revision(ports, caller.label, session_id, job_id, review,
                                        operation_id);
        });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "tabra_query_revision_persistence", wv::CommandMode::async,
      wv::params(wv::window(), wv::app(), wv::text("sessionId"), wv::text("jobId"),
                 wv::text("operationId")),
      [](const wv::WebviewInfo& caller, const wv::AppHandle& app, std::string session_id,
         std::string job_id, std::string operation_id) -> wv::CommandResult {
        return run(app, [&](const SavePorts& ports) {
          return tabra_query_revision_persistence(ports, caller.label, session_id, job_id,
                                                  operation_id);
        });
      })));
  return table.add(wv::command(
      "tabra_query_save", wv::CommandMode::async,
      wv::params(wv::window(), wv::app(), wv::text("jobId"), wv::text("operationId"),
                 wv::optional(wv::text("openResult"))),
      [](const wv::WebviewInfo& caller, const wv::AppHandle& app, std::string job_id,
         std::string operation_id, std::optional<std::string> open_result) -> wv::CommandResult {
        return run(app, [&](const SavePorts& ports) {
          // The optional is passed on as it is, so the body can tell an omitted openResult from an
          // empty one.
          return tabra_query_save(ports, caller.label, job_id, operation_id, open_result);
        });
      }));
}

}  // namespace ostrel::desktop::tasks
