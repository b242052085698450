/*
 * Registers the agent commands and ports at install time and queues a start-up step that launches
 * the host later. The step collects the launch options from the installation, the environment and
 * the application's state, and builds the ports through which the host's events and requests come
 * back to the desktop. Once the launch gives a bridge, the initialization loop starts on the pool.
 * The ports hold the application weakly and look up the reader and the bridges at each call, so
 * they can be built before those exist.
 */
#include "apps/desktop/app/agent_wiring.hpp"

#include <cstdlib>

#include "apps/desktop/agent/agent_commands.hpp"
#include "apps/desktop/agent/host_launch.hpp"
#include "apps/desktop/agent/initialization_loop.hpp"
#include "apps/desktop/agent/runners/connector_runner.hpp"
#include "apps/desktop/agent/runners/runner_environment.hpp"
#include "apps/desktop/agent/services/agent_services_install.hpp"
#include "apps/desktop/agent/services/context_owner.hpp"
#include "apps/desktop/app/agent_ports.hpp"
#include "apps/desktop/app/tasks_wiring.hpp"
#include "apps/desktop/extension/remote_distribution.hpp"
#include "apps/desktop/extension/runtime_bridge.hpp"
#include "apps/desktop/output/conversion_pdf.hpp"
#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/shell/runtime_target.hpp"
#include "apps/desktop/shell/startup_report.hpp"
#include "apps/desktop/shell/startup_timings.hpp"
#include "platform/core/json.hpp"
#include "platform/webview/application.hpp"

namespace ostrel::desktop::agent {
namespace {

namespace wv = ostrel::webview;
using extension::VeskoBridge;

// What the cleared environment keeps: the Secret Service's session bus,
// and the model engine's two test-only settings.
constexpr const char* kKeptEnvironment[] = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                                            "OSTREL_TEST_CONNECT_TO", "OSTREL_TEST_CA_FILE"};
// Kept with the test commands only: lets a test make the hosts send their
// requests to the desktop (see the hosts' "test." methods).
constexpr const char* kTestHostRequests = "OSTREL_TEST_HOST_REQUESTS";

// Copies the value, because the pointer from getenv may not outlast a later change of the
// environment. A variable set to nothing gives an empty string, which is distinct from an unset
// one.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// The press and craft roots of the installed remote packages at start-up.
std::optional<InstalledRemote> installed_remote(const wv::AppHandle& app) {
  auto state = app->state().try_get<extension::InstalledRemoteState>();
  if (!state) return std::nullopt;
  // The paths are turned into strings while the lock is held, so the result does not depend on the
  // state afterwards.
  auto held = state->value.lock();
  if (!held) return std::nullopt;
  // A root that is not installed stays empty and does not turn into an empty path string.
  auto text = [](const std::optional<std::filesystem::path>& path) {
    return path ? std::optional<std::string>(path->string()) : std::nullopt;
  };
  return InstalledRemote{text((*held)->press_source_root), (*held)->press_resources_digest,
                         text((*held)->craft_runtime_root)};
}

// The bridge is given these ports and is itself managed in the application's state, so a strong
// share of the application in one of them could keep it alive through itself.
BridgePorts ports_for(const wv::AppHandle& app) {
  std::weak_ptr<wv::Application> weak_app = app;
  auto vesko = [weak_app]() -> std::shared_ptr<VeskoBridge> {
    auto held = weak_app.lock();
    return held ? held->state().try_get<VeskoBridge>() : nullptr;
  };
  BridgePorts ports;
  // Only the main window hears the host: the hidden windows render content
  // that documents and agents produce.
  ports.emit_event = [weak_app](const Json& event) {
    // An event that arrives after the application has ended is dropped, and so is the result of
    // sending one.
    if (auto held = weak_app.lock())
      (void)held->emit_to("main", "runvale:event", core::OrderedJson(event));
  };
  ports.release_permit = [vesko](const std::string& permit_id) {
    // Without an extension runtime there is no one to tell, so the release does nothing.
    if (auto bridge = vesko()) (void)bridge->release_tabra_permit(permit_id);
  };
  // The host's end releases every source lent to its generation.
  ports.release_sources = [weak_app](const std::string& generation) {
    auto held = weak_app.lock();
    if (auto reader = held ? held->state().try_get<ReaderBridge>() : nullptr)
      (void)reader->release_agent_sources(generation, std::nullopt);
  };
  ports.services.owner = context_owner_service(weak_app);
  // Fills in services on the same object. The three assigned below come after this call, so for
  // those the assignments here are the ones that stand.
  tasks::task_host_services(app, ports.services);
  ports.services.conversion_pdf = [weak_app](const Json& request, const HostIdentity&) {
    auto held = weak_app.lock();
    if (!held) return Result<Json>(core::fail(std::string("CONVERSION_PDF_UNAVAILABLE")));
    return output::conversion_pdf_request(held, request);
  };
  // The identity passed on comes from the host argument and not from the request, so the content
  // of a request does not choose whom it acts for.
  ports.services.vesko = [vesko](const Json& request, const HostIdentity& host) -> Result<Json> {
    auto bridge = vesko();
    if (!bridge) return core::fail(std::string("host_unavailable"));
    return bridge->agent_owner_request(
        request, AgentIdentity{host.principal, host.generation, host.worker_digest});
  };
  // Needs both bridges: the agent's to find the native host program, and the extension runtime's
  // to answer the runner. Lacking either one, or the program file, gives the same code.
  ports.services.connector = [weak_app, vesko](const Json& request,
                                               const HostIdentity& host) -> Result<Json> {
    auto held = weak_app.lock();
    auto agent = held ? held->state().try_get<Bridge>() : nullptr;
    auto bridge = vesko();
    if (!agent || !bridge) return core::fail(std::string("host_unavailable"));
    auto native_host = agent->runtime_file("ostrel-native-host");
    if (!native_host) return core::fail(std::string("host_unavailable"));
    connector::RunnerContext context;
    // What the runner asks of the extension runtime while it works goes out under the identity of
    // the host that sent the connector request. The callback owns a copy of that identity and a
    // share of the bridge.
    context.owner = [bridge, host](const Json& owner_request) {
      return bridge->agent_owner_request(
          owner_request, AgentIdentity{host.principal, host.generation, host.worker_digest});
    };
    context.native_host = *native_host;
    context.kept_environment = runner_kept_environment();
    return connector::execute(context, request);
  };
  return ports;
}

}  // namespace

// Installs in order and stops at the first failure. Commands and ports take effect at once, while
// the launch needs the application handle and so waits in the list of start steps.
core::Status<> install_agent(Installation& installation) {
  OSTREL_TRY_VOID(register_agent_commands(installation.commands));
  manage_agent_ports(installation.spec.state);
  if (installation.options.test_commands)
    OSTREL_TRY_VOID(register_agent_test_commands(installation.commands));
  // The step runs from the application's setup, after the Installation it was built from is gone,
  // so it captures copies of what it needs and no reference to the installation.
  installation.start.push_back(
      [data_dir = installation.options.app_data_dir, timings = installation.options.timings,
       report = installation.options.report, resources = installation.options.resource_dir,
       tests = installation.options.test_commands,
       pool = installation.pool](const wv::AppHandle& app) -> core::Status<> {
        LaunchOptions options;
        options.resource_dir = resources;
        options.data_dir = data_dir;
        options.target = std::string(kRuntimeTarget);
        options.home = environment("HOME");
        options.tmpdir = environment("TMPDIR");
        // A variable that is not set is left out of the host's environment and is not passed on as
        // an empty value.
        for (const char* name : kKeptEnvironment)
          if (auto value = environment(name)) options.kept_environment.emplace_back(name, *value);
        // Both conditions are needed: setting the variable has no effect unless the test commands
        // are enabled.
        if (auto value = environment(kTestHostRequests); value && tests)
          options.kept_environment.emplace_back(kTestHostRequests, *value);
        // Read in the step and not at install time, because it looks in the state of the running
        // application.
        options.installed_remote = installed_remote(app);
        HostLaunch steps = staging_launch_steps(data_dir);
        // The options are moved in and the ports built here, while the step runs; the launch
        // itself later works from these captured values and does not read the environment for them
        // again.
        steps.launch = [options = std::move(options), ports = ports_for(app)] {
          return Bridge::launch(options, ports);
        };
        // The launch runs on the pool: it keeps no share of it.
        std::weak_ptr<wv::Executor> executor = pool;
        steps.started = [timings, report, executor, reconcile = staging_reconciler(app)](
                            const std::shared_ptr<Bridge>& bridge) {
          // If the pool is gone by the time the host has launched, there is nothing to run the
          // loop on and it is not started.
          auto held = executor.lock();
          if (!held) return;
          (void)start_agent_initialization_loop(*held, bridge, timings, reconcile,
                                                [report](const std::string& error) {
                                                  // The report is optional; with one, a failed
                                                  // initialization is noted against the agent host's
                                                  // part of start-up.
                                                  if (report)
                                                    report->could_not_start(kAgentHostPart, error);
                                                });
        };
        return start_host_launch(app, timings, std::move(steps), *pool);
      });
  // Comes after the launch step was queued, so a start step added by the services runs after the
  // one that begins the launch.
  OSTREL_TRY_VOID(install_agent_services(installation));
  return {};
}

}  // namespace ostrel::desktop::agent
