#pragma once
// The document-task area: its commands, the consents waiting for the user,
// and the agent host's permit and agent requests, which the agent area's
// bridge serves through `task_host_services`.
#include "apps/desktop/agent/bridge.hpp"
#include "apps/desktop/shell/installation.hpp"

namespace ostrel::desktop::tasks {

core::Status<> install_tasks(Installation& installation);

// Fills the permit and agent services of the agent host bridge.
void task_host_services(const webview::AppHandle& app, agent::HostServices& services);

}  // namespace ostrel::desktop::tasks
