/*
 * Wires the agent services into the desktop shell in stages that run at different times. Commands
 * are registered at install time, while the state two of them rest on is put into the application
 * by a start hook that runs later. Credential staging waits longer still, since it needs a
 * launched bridge, and the reconciler finds it in the application state on each round.
 */
#include "apps/desktop/agent/services/agent_services_install.hpp"

#include "apps/desktop/agent/services/attachment_commands.hpp"
#include "apps/desktop/agent/services/credential_staging.hpp"
#include "apps/desktop/agent/services/directory_commands.hpp"
#include "apps/desktop/agent/services/recent_directories.hpp"
#include "platform/webview/application.hpp"

namespace ostrel::desktop::agent {

namespace wv = ostrel::webview;

core::Status<> install_agent_services(Installation& installation) {
  OSTREL_TRY_VOID(register_credential_staging_commands(installation.commands));
  OSTREL_TRY_VOID(register_agent_directory_commands(installation.commands));
  OSTREL_TRY_VOID(register_agent_attachment_commands(installation.commands));
  installation.start.push_back(
      [data_dir = installation.options.app_data_dir](const wv::AppHandle& app) -> core::Status<> {
        // A failure to open here ends the hook before the attachment table is built, and building
        // that table sweeps leftover files under the data directory.
        auto recent = RecentDirectories::open(data_dir);
        if (!recent) return core::fail(recent.error());
        app->state().manage(*recent);
        app->state().manage(std::make_shared<AgentAttachments>(data_dir));
        return {};
      });
  return {};
}

HostLaunch staging_launch_steps(std::filesystem::path data_dir) {
  HostLaunch steps;
  steps.announce = [](const wv::AppHandle& app) { app->state().expect<CredentialStaging>(); };
  steps.launched = [data_dir](const wv::AppHandle& app, const std::shared_ptr<Bridge>& bridge) {
    // A journal that cannot be opened leaves staging unavailable; the
    // commands then fail for want of their state.
    if (auto native = bridge->runtime_file("ostrel-native-host")) {
      // Both a failed open and a refused `manage` fall through to the withdrawal below, so the
      // announced state ends up either managed or withdrawn.
      auto staging = CredentialStaging::open(data_dir, bridge->principal(), bridge->generation(),
                                             native->string());
      if (staging && app->state().manage(*staging)) return;
    }
    app->state().withdraw<CredentialStaging>();
  };
  steps.failed = [](const wv::AppHandle& app, const std::string& error) {
    app->state().withdraw<CredentialStaging>(error);
  };
  return steps;
}

std::function<void(Bridge&)> staging_reconciler(const wv::AppHandle& app) {
  // The returned function may outlive the application, so it holds a weak handle and takes a
  // strong one just for the length of a round.
  std::weak_ptr<wv::Application> weak_app = app;
  return [weak_app](Bridge& bridge) {
    auto held = weak_app.lock();
    if (!held) return;
    auto staging = held->state().try_get<CredentialStaging>();
    if (!staging) return;
    BridgeRpc rpc(bridge);
    staging->reconcile(rpc);
  };
}

}  // namespace ostrel::desktop::agent
