#pragma once
// The agent host as the other areas reach it: the ports those areas
// declare (the extension runtime's AgentHostPort, the move
// commands' MoveSourcesConsumer) and the document tasks' AgentHostExchange
// (ports/agent_host.hpp), managed while the agent area installs.
// Every call finds the agent host bridge in the program's state when it
// runs, so the ports exist before the host is launched and outlive it.
#include <functional>
#include <memory>

#include "apps/desktop/extension/extension_health_loop.hpp"
#include "platform/webview/managed_state.hpp"

namespace ostrel::desktop::agent {

class Bridge;

// The probe over whichever agent host bridge `find` gives at each tick:
// ready while its process runs and its handshake is done; health from a
// "tabra.health" exchange that waits on the handshake.
extension::AgentHostProbe agent_host_probe(std::function<std::shared_ptr<Bridge>()> find);

// Manages the three ports in `state`, which they hold weakly.
void manage_agent_ports(const std::shared_ptr<webview::StateRegistry>& state);

}  // namespace ostrel::desktop::agent
