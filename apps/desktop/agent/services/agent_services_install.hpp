#pragma once
// The agent services beside the bridge: credential staging (and its
// reconciliation on the agent initialisation thread) and the recent agent
// directories with their commands, installed after the agent host so their
// start step finds the launched bridge.
#include <functional>

#include "apps/desktop/agent/bridge.hpp"
#include "apps/desktop/shell/installation.hpp"

namespace ostrel::desktop::agent {

core::Status<> install_agent_services(Installation& installation);

// The once-a-second work of the agent initialisation thread: one round of
// credential staging reconciliation, when the staging state exists.
std::function<void(Bridge&)> staging_reconciler(const webview::AppHandle& app);

}  // namespace ostrel::desktop::agent
