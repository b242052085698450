#pragma once
// The agent host's IPC commands: "agent_rpc", and for end-to-end tests
// (test commands only) "test_agent_exchange", which sends any method
// through the bridge as the desktop itself would.
#include "apps/desktop/agent/agent_rpc.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop::agent {

// The live owner of a publication's surface, through the extension runtime;
// surfaces whose owners this program does not carry are out of scope.
Result<std::string> check_context_source(const webview::AppHandle& app, const Json& publication);

core::Status<> register_agent_commands(webview::CommandTable& table);
core::Status<> register_agent_test_commands(webview::CommandTable& table);

}  // namespace ostrel::desktop::agent
