#pragma once
// The agent host's IPC commands: "agent_rpc", and for end-to-end tests
// (test commands only) "test_agent_exchange", which sends any method
// through the bridge as the desktop itself would.
#include "apps/desktop/agent/agent_rpc.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop::agent {

// The publication checked against the live owner of its surface, without
// an expected activation; answers the surface's current activation.
Result<std::string> check_context_source(const webview::AppHandle& app, const Json& publication);

core::Status<> register_agent_commands(webview::CommandTable& table);
core::Status<> register_agent_test_commands(webview::CommandTable& table);

}  // namespace ostrel::desktop::agent
