/*
 * Adds the document-task commands to the installation's table and fills the callbacks that answer
 * the agent host's permit, visual and agent requests. `install_tasks` runs during assembly: it
 * puts one TaskConsents into managed state, registers the command rows, and leaves work that needs
 * a live application to a start step. The two consent commands resolve that same TaskConsents by
 * type when they are called, so the window lists and answers one shared set. `task_host_services`
 * is a separate entry point whose callbacks look the application up again on each request.
 */
#include "apps/desktop/app/tasks_wiring.hpp"

#include "apps/desktop/output/editor_document_output.hpp"
#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/shell/installation.hpp"
#include "apps/desktop/shell/test_stop.hpp"
#include "apps/desktop/tasks/delivery_commands.hpp"
#include "apps/desktop/tasks/revision_persistence.hpp"
#include "apps/desktop/tasks/tabra_save_commands.hpp"
#include "apps/desktop/tasks/tabra_verifier_commands.hpp"
#include "apps/desktop/tasks/task_commands.hpp"
#include "apps/desktop/tasks/task_consents.hpp"
#include "apps/desktop/tasks/task_host_requests.hpp"
#include "platform/webview/application.hpp"
#include "platform/webview/command_params.hpp"

namespace ostrel::desktop::tasks {
namespace {

namespace wv = ostrel::webview;

// Both commands answer only to the window labelled "main"; a call from another window gets
// "unauthorized" before the consents are touched. A new consent command needs the same check,
// because the table itself is not told about the restriction here.
core::Status<> register_consent_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(
      table.add(wv::command("tabra_pending_consents", wv::CommandMode::sync,
                            wv::params(wv::window(), wv::state<TaskConsents>("TaskConsents")),
                            [](const wv::WebviewInfo& caller,
                               std::shared_ptr<TaskConsents> consents) -> wv::CommandResult {
                              if (caller.label != "main")
                                return wv::reply_failure(std::string("unauthorized"));
                              return wv::reply_json(core::OrderedJson(consents->pending()));
                            })));
  return table.add(
      wv::command("tabra_answer_consent", wv::CommandMode::sync,
                  wv::params(wv::window(), wv::state<TaskConsents>("TaskConsents"),
                             wv::text("consentId"), wv::boolean("approved")),
                  [](const wv::WebviewInfo& caller, std::shared_ptr<TaskConsents> consents,
                     std::string consent_id, bool approved) -> wv::CommandResult {
                    if (caller.label != "main")
                      return wv::reply_failure(std::string("unauthorized"));
                    // A false from `answer` becomes a failure reply, so the page sees "answered"
                    // only for a decision that was taken up. The success reply does not repeat
                    // whether the decision was yes or no.
                    if (!consents->answer(consent_id, approved))
                      return wv::reply_failure(std::string("tabra_consent_unavailable"));
                    core::OrderedJson out = core::OrderedJson::object();
                    out["answered"] = true;
                    return wv::reply_json(std::move(out));
                  }));
}

// Test switch (only with OSTREL_TEST_COMMANDS=1): a file "test-save-stop" in
// <app data>/tasks naming a step stops the next save that reaches it
// (test_stop.hpp); the windows get "test-task-save-stopped". The steps:
// "derived-created" (a derived output's temporary file created, empty),
// "derived-temporary" (a derived output's temporary file written and
// synced), "derived-linked" (linked under its name, directory not synced)
// and "revision-written" (an in-place revision's bytes replaced, the draft
// and the journal not yet settled).
constexpr std::string_view kSaveStopFile = "test-save-stop";

// Without a ReaderBridge in managed state neither hook is installed, not even the revision one,
// which does not use the reader.
void install_save_stop(const wv::AppHandle& app, const std::filesystem::path& data_dir) {
  auto reader = app->state().try_get<ReaderBridge>();
  if (!reader) return;
  // One TestStop is shared by both hooks. It holds the application weakly because the reader lives
  // in the application's state and keeps the hook: a strong pointer would close a cycle and keep
  // the application alive.
  auto stop = std::make_shared<TestStop>(test_stop(data_dir / "tasks" / kSaveStopFile,
                                                   std::weak_ptr<wv::Application>(app),
                                                   "test-task-save-stopped"));
  // Checkpoints other than these three pass through without consulting the stop.
  reader->set_checkpoint([stop](ReaderCheckpoint point) {
    if (point == ReaderCheckpoint::derived_created) (void)(*stop)("derived-created");
    if (point == ReaderCheckpoint::derived_temporary) (void)(*stop)("derived-temporary");
    if (point == ReaderCheckpoint::derived_linked) (void)(*stop)("derived-linked");
  });
  set_revision_write_checkpoint([stop]() -> core::Status<> {
    (void)(*stop)("revision-written");
    // The stop's own result is dropped and success returned, so this hook never makes the revision
    // write fail by itself.
    return {};
  });
}

}  // namespace

// The steps run in order and the first failure is returned at once. Rows added before it stay in
// the table, so after an error the installation is only partly filled.
core::Status<> install_tasks(Installation& installation) {
  installation.spec.state->manage(std::make_shared<TaskConsents>());
  OSTREL_TRY_VOID(register_task_commands(installation.commands));
  OSTREL_TRY_VOID(register_save_commands(installation.commands));
  OSTREL_TRY_VOID(
      register_delivery_commands(installation.commands, output::write_conversion_export));
  OSTREL_TRY_VOID(install_verifier(installation));
  // Deferred to start because the reader is looked up through the AppHandle, which does not exist
  // during assembly. The directory is copied into the step so that it does not depend on the
  // installation still being alive then.
  if (installation.options.test_commands)
    installation.start.push_back(
        [data_dir = installation.options.app_data_dir](const wv::AppHandle& app) -> core::Status<> {
          install_save_stop(app, data_dir);
          return {};
        });
  return register_consent_commands(installation.commands);
}

// The callbacks keep only a weak pointer, so the bridge that holds them does not prolong the
// application's life. Permit and agent requests lock it per call and may therefore pass on a null
// application during shutdown; the visual handler receives the weak pointer itself.
void task_host_services(const wv::AppHandle& app, agent::HostServices& services) {
  std::weak_ptr<wv::Application> weak = app;
  services.tabra_permit = [weak](const agent::Json& request, agent::HeldPermits& held) {
    return serve_tabra_permit(weak.lock(), request, held);
  };
  services.tabra_visual = [weak](const agent::Json& request, const agent::HostIdentity&) {
    return serve_tabra_visual(weak, request);
  };
  services.tabra_agent = [weak](const agent::Json& request, const agent::HostIdentity& host) {
    return serve_tabra_agent(weak.lock(), request, host,
                             std::chrono::duration_cast<std::chrono::milliseconds>(kConsentWait));
  };
}

}  // namespace ostrel::desktop::tasks
