/*
 * Joins the extension runtime to the rest of the desktop program. Installing registers command
 * rows, chains a handler onto the window events and queues a start step. That step fills a set of
 * callbacks, launches one VeskoBridge with them and puts it in the application's state, where the
 * focus handler and the test commands find it. Calls from the runtime's side go back through the
 * callbacks to the feed, dataset, reader and vault bridges. The feed, dataset and agent host
 * objects are looked up while the step runs, so the steps that manage them must come earlier; the
 * reader and vaults are looked up at each call.
 */
#include "apps/desktop/app/extension_wiring.hpp"

#include <atomic>
#include <cstdlib>

#include "apps/desktop/accounts/account_config.hpp"
#include "apps/desktop/datasets/dataset_bridge.hpp"
#include "apps/desktop/extension/agent_host_port.hpp"
#include "apps/desktop/extension/extension_commands.hpp"
#include "apps/desktop/extension/extension_health_loop.hpp"
#include "apps/desktop/extension/remote_distribution.hpp"
#include "apps/desktop/feeds/feed_bridge.hpp"
#include "apps/desktop/knowledge/knowledge_vault_bridge.hpp"
#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/shell/startup_report.hpp"
#include "apps/desktop/shell/startup_timings.hpp"
#include "platform/core/error_output.hpp"
#include "platform/core/ids.hpp"
#include "platform/webview/application.hpp"

namespace ostrel::desktop::extension {
namespace {

namespace wv = ostrel::webview;

// The callback holds the timings weakly, so it can be kept by long-lived ports without extending
// their life; once they are gone a mark is silently dropped.
std::function<void(std::string_view)> marker(std::weak_ptr<StartupTimings> timings) {
  return [timings](std::string_view stage) {
    if (auto held = timings.lock()) held->mark(stage);
  };
}

// The host's other owner requests: those of the feed application go to the
// feed bridge; nothing else has an owner here.
OwnerHandler answer_owner_request(std::weak_ptr<feeds::FeedBridge> feeds) {
  return [feeds](const std::string& operation, const Json& input) -> Result<Json> {
    // A "feed." operation whose bridge is gone falls through to the same "owner_unavailable" as an
    // operation with another prefix, so the caller sees one error for both.
    if (operation.starts_with("feed."))
      if (auto held = feeds.lock()) return held->owner_request(operation, input);
    return core::fail(std::string("owner_unavailable"));
  };
}

// End-to-end tests drive a document-task permit through the real host.
core::Status<> register_permit_test_command(wv::CommandTable& table) {
  // Runs fence, permit and release in that order, each step needing the value of the one before;
  // the first failure becomes the reply and the later steps are skipped.
  return table.add(wv::command("test_extension_permit", wv::CommandMode::async,
                               wv::params(wv::state<VeskoBridge>("VeskoBridge")),
                               [](std::shared_ptr<VeskoBridge> bridge) -> wv::CommandResult {
                                 auto fence = bridge->authorize_tabra_fence();
                                 if (!fence) return wv::reply_failure(fence.error());
                                 auto permit = bridge->acquire_tabra_permit(*fence);
                                 if (!permit) return wv::reply_failure(permit.error());
                                 auto released = bridge->release_tabra_permit(*permit);
                                 if (!released) return wv::reply_failure(released.error());
                                 // "released" can be a literal true because this point is reached
                                 // only after the release succeeded; the abandoned count is read
                                 // after it too.
                                 core::OrderedJson reply{
                                     {"fence", *fence},
                                     {"permitId", *permit},
                                     {"released", true},
                                     {"abandoned", bridge->abandoned_permit_count()}};
                                 return wv::reply_json(std::move(reply));
                               }));
}

// End-to-end tests call the host's own test methods ("test." only), which
// exist only when the host was started with OSTREL_TEST_HOST_REQUESTS=1.
core::Status<> register_host_test_command(wv::CommandTable& table) {
  return table.add(wv::command(
      "test_vesko_call", wv::CommandMode::async,
      wv::params(wv::state<VeskoBridge>("VeskoBridge"), wv::text("method"), wv::any_json("input")),
      [](std::shared_ptr<VeskoBridge> bridge, std::string method, Json input) -> wv::CommandResult {
        // The prefix is checked before a key is made or the bridge is called, so a method such as
        // "feed.list" is refused here without reaching the host.
        if (!method.starts_with("test.")) return wv::reply_failure("unauthorized");
        // A fresh id goes with every call, so sending the same method and input twice gives two
        // different keys.
        auto key = core::new_uuid_v4();
        if (!key) return wv::reply_failure(key.error());
        auto reply = bridge->call(method, std::move(input), *key);
        if (!reply) return wv::reply_failure(reply.error());
        return wv::reply_json(core::OrderedJson(*reply));
      }));
}

// The installed remote packages as they stand at this launch.
std::optional<RemoteRoots> remote_roots(const wv::AppHandle& app) {
  // No value means there was nothing to read: no application, no managed state, or a state that
  // could not be held. A state that lists no packages gives a RemoteRoots with empty lists
  // instead. The paths are copied out as strings, so the result does not depend on the held state
  // afterwards.
  auto state = app ? app->state().try_get<InstalledRemoteState>() : nullptr;
  if (!state) return std::nullopt;
  auto held = state->value.lock();
  if (!held) return std::nullopt;
  RemoteRoots roots;
  for (const auto& root : (*held)->source_roots) roots.source_roots.push_back(root.string());
  if ((*held)->press_source_root) roots.press_source_root = (*held)->press_source_root->string();
  for (const auto& root : (*held)->craft_source_roots)
    roots.craft_source_roots.push_back(root.string());
  return roots;
}

}  // namespace

// Only the command rows and the window hook take effect here; everything that needs the running
// application waits in the start step. A command that fails to register ends the installation
// before the hook or the step is added.
core::Status<> install_extension(Installation& installation) {
  std::weak_ptr<StartupTimings> timings = installation.options.timings;
  OSTREL_TRY_VOID(register_extension_commands(installation.commands, marker(timings)));
  if (installation.options.test_commands)
    OSTREL_TRY_VOID(register_permit_test_command(installation.commands));
  if (installation.options.test_commands)
    OSTREL_TRY_VOID(register_host_test_command(installation.commands));
  // Focus on the main window renews the runtime's leases in the background.
  installation.spec.window_event = [previous = installation.spec.window_event](
                                       const wv::AppHandle& app, const wv::WebviewInfo& webview,
                                       const wv::WindowEvent& event) {
    // The earlier hook was captured before this one replaced it, so handlers of areas installed
    // before still run, and run first. It is empty when no area had set one.
    if (previous) previous(app, webview, event);
    if (event.kind != wv::WindowEvent::Kind::focus_changed || !event.focused ||
        webview.window_label != "main")
      return;
    // Looked up at each event, since the window may gain focus before the start step has managed
    // the bridge.
    if (auto bridge = app->state().try_get<VeskoBridge>()) bridge->maintain_on_focus();
  };
  installation.start.push_back(
      [data_dir = installation.options.app_data_dir, timings,
       resources = installation.options.resource_dir, report = installation.options.report,
       tests = installation.options.test_commands](const wv::AppHandle& app) -> core::Status<> {
        // The callbacks below take the application weakly: its state holds the bridge they are
        // handed to, and a strong pointer would let the two keep each other alive.
        std::weak_ptr<wv::Application> weak_app = app;
        BridgePorts ports;
        LaunchContext context;
        context.resource_dir = resources;
        context.app_data_dir = data_dir;
        context.mark = marker(timings);
        // Without a feed bridge at this moment the weak pointer is empty for good, and feed
        // requests from the host get "owner_unavailable".
        context.owner = answer_owner_request(app->state().try_get<feeds::FeedBridge>());
        // The variable reaches the host only when test commands are on as well; its value is
        // passed on unchanged, whatever it is.
        if (const char* value = std::getenv("OSTREL_TEST_HOST_REQUESTS"); value && tests)
          context.test_environment.push_back({"OSTREL_TEST_HOST_REQUESTS", value});
        auto agent_host = app->state().try_get<AgentHostPort>();
        if (agent_host) context.user_mcp = agent_host->native_user_mcp;
        // Only the first launch is start-up; a later restart that fails says
        // so in the bridge's own line.
        auto first = std::make_shared<std::atomic<bool>>(true);
        std::weak_ptr<wv::Application> weak_launcher = app;
        // Every launch starts from a copy of the base context, so nothing set for one launch leaks
        // into the next: if the account configuration holds at the first launch but not at a
        // restart, the restart carries no account environment.
        ports.launch = [context, report, first, weak_launcher](const std::string& session) {
          LaunchContext launch = context;
          // The runtime offers accounts only in a run whose account
          // configuration holds. Read at the launch, which start-up defers:
          // its URL parse loads the IDNA tables, which no first reply needs.
          if (auto account = accounts::config()) launch.account_environment = account->environment;
          launch.native_session = session;
          // Read again at each launch, so a restart takes the package roots as they stand then.
          launch.remote = remote_roots(weak_launcher.lock());
          auto launched = VeskoProcess::launch(launch);
          // The exchange comes first so that the flag is cleared whether or not the launch worked.
          // If launch one succeeds and launch two fails, the second exchange yields false and no
          // start-up failure is reported.
          if (first->exchange(false) && !launched && report)
            report->could_not_start(kExtensionRuntimePart, launched.error());
          return launched;
        };
        ports.mark = marker(timings);
        ports.dataset_activation = [datasets = app->state().try_get<datasets::DatasetBridge>()](
                                       std::optional<LeasedActivation> activation) {
          if (!datasets) return;
          if (!activation) return datasets->set_activation(std::nullopt);
          datasets->set_activation(
              datasets::DatasetActivation{activation->text, activation->lease_expires_at});
        };
        // With no feed bridge the feed port stays unset. Otherwise its callbacks check the bridge
        // at each call: once it is gone, activation and suspend do nothing, while the two that
        // must answer return "owner_unavailable".
        if (auto feeds = app->state().try_get<feeds::FeedBridge>()) {
          std::weak_ptr<feeds::FeedBridge> weak_feeds = feeds;
          FeedPort feed;
          feed.activation = [weak_feeds](std::optional<LeasedActivation> activation) {
            auto held = weak_feeds.lock();
            if (!held) return;
            if (!activation) return held->activation(std::nullopt);
            held->activation(feeds::FeedActivation{activation->text, activation->lease_expires_at});
          };
          feed.suspend = [weak_feeds] {
            if (auto held = weak_feeds.lock()) held->suspend();
          };
          feed.target_proof = [weak_feeds](const std::string& recent_id) -> Result<Json> {
            auto held = weak_feeds.lock();
            if (!held) return core::fail(std::string("owner_unavailable"));
            return held->target_proof(recent_id);
          };
          feed.owner_request = [weak_feeds](const std::string& operation,
                                            const Json& input) -> Result<Json> {
            auto held = weak_feeds.lock();
            if (!held) return core::fail(std::string("owner_unavailable"));
            return held->owner_request(operation, input);
          };
          ports.feed = std::move(feed);
        }
        // Set only when the agent host supplies a proof function; the lambda unpacks the identity
        // into the separate values that function takes.
        if (agent_host && agent_host->feed_effect_proof)
          ports.feed_effect_proof = [proof = agent_host->feed_effect_proof](
                                        const AgentIdentity& identity, const std::string& effect_id,
                                        const std::string& action) {
            return proof(identity.principal_id, identity.host_generation, identity.worker_digest,
                         effect_id, action);
          };
        ports.host_ready = [weak_app] {
          if (auto held = weak_app.lock())
            (void)held->emit_to("main", "vesko-host-ready", core::OrderedJson(nullptr));
        };
        ports.log = [](std::string_view line) { core::write_error_line({line}); };
        ports.reader_activation = [weak_app](std::optional<std::string> digest) {
          auto held = weak_app.lock();
          if (auto reader = held ? held->state().try_get<ReaderBridge>() : nullptr)
            reader->set_activation(std::move(digest));
        };
        // The health step reconciles the file editors' commits while the
        // runtime lives; the bridge is known once launched.
        auto self = std::make_shared<std::weak_ptr<VeskoBridge>>();
        // This callback must exist before the bridge does, so it reaches the bridge through a
        // shared slot filled after the launch. Until then, or without vaults, it reports success
        // with nothing done. The slot is weak so that the bridge does not own itself through its
        // own port.
        ports.reconcile_file_editor_effects = [weak_app, self]() -> core::Status<Error> {
          auto held = weak_app.lock();
          auto vaults = held ? held->state().try_get<knowledge::KnowledgeVaultBridge>() : nullptr;
          auto vesko = self->lock();
          if (!vaults || !vesko) return {};
          return vaults->reconcile_file_editor_effects(vesko);
        };
        // The ports are moved away here, so every callback must be set above this line.
        auto bridge = VeskoBridge::launch(std::move(ports));
        *self = bridge;
        // The other areas find the runtime under the ports they include.
        app->state().manage(std::static_pointer_cast<AgentRuntime>(bridge));
        // State is found by type, so the same bridge is registered under each port as well as its
        // own type; a port left out here would not be found by the areas that ask for it.
        app->state().manage(std::static_pointer_cast<FileEditorOwner>(bridge));
        app->state().manage(std::static_pointer_cast<TabraPermits>(bridge));
        app->state().manage(std::static_pointer_cast<TabraAgentGrants>(bridge));
        app->state().manage(std::static_pointer_cast<TabraVerifier>(bridge));
        app->state().manage(bridge);
        // Its first tick starts the runtime's host: with start-up's deferred
        // work. Until then a call finds the host not started, as while it starts.
        std::weak_ptr<VeskoBridge> weak_bridge = bridge;
        std::optional<AgentHostProbe> probe;
        if (agent_host) probe = agent_host->probe;
        // The deferred work holds the bridge weakly, so waiting to run does not keep it alive; the
        // probe is copied in and stays empty without an agent host.
        app->deferred_start()->defer(
            [weak_bridge, probe] { start_extension_health_loop(weak_bridge, probe); });
        return {};
      });
  return {};
}

}  // namespace ostrel::desktop::extension
