#pragma once
// The agent services beside the bridge: credential staging (and its
// reconciliation on the agent initialisation thread) and the recent agent
// directories with their commands. Credential staging rests on the launched
// bridge, so it is made by the host launch's own steps.
#include <filesystem>
#include <functional>

#include "apps/desktop/agent/bridge.hpp"
#include "apps/desktop/agent/host_launch.hpp"
#include "apps/desktop/shell/installation.hpp"

namespace ostrel::desktop::agent {

core::Status<> install_agent_services(Installation& installation);

// The once-a-second work of the agent initialisation thread: one round of
// credential staging reconciliation, when the staging state exists.
std::function<void(Bridge&)> staging_reconciler(const webview::AppHandle& app);

// The launch steps that announce `CredentialStaging` and open it over the
// launched bridge's principal and generation.
HostLaunch staging_launch_steps(std::filesystem::path data_dir);

}  // namespace ostrel::desktop::agent
