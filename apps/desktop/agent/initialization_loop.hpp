#pragma once
// The agent initialisation thread: the host's start-up handshake, then the
// "agent_control_ready" mark and the start-up timings written. It holds the
// bridge only weakly and ends when the handshake fails or the bridge is gone.
// After a successful handshake it runs `every_second` (the credential staging
// reconciliation) once a second for as long as the bridge exists; a failed
// handshake goes to `failed` with its error.
#include <functional>
#include <memory>

#include "apps/desktop/agent/bridge.hpp"

namespace ostrel::desktop {
class StartupTimings;
}

namespace ostrel::desktop::agent {

// One run of the thread's body (tests call it directly).
core::Status<std::string> initialize_agent(const std::weak_ptr<Bridge>& bridge,
                                           const std::shared_ptr<StartupTimings>& timings);
void start_agent_initialization_loop(std::weak_ptr<Bridge> bridge,
                                     std::shared_ptr<StartupTimings> timings,
                                     std::function<void(Bridge&)> every_second = {},
                                     std::function<void(const std::string&)> failed = {});

}  // namespace ostrel::desktop::agent
