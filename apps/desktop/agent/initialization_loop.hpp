#pragma once
// The agent initialisation loop: the host's start-up handshake, then the
// "agent_control_ready" mark and the start-up timings written. It holds the
// bridge only weakly and ends when the handshake fails or the bridge is gone.
// After a successful handshake it runs `every_second` (the credential staging
// reconciliation) once a second for as long as the bridge exists; a failed
// handshake goes to `failed` with its error.
// It runs on the program's executor, not a thread of its own: a tick can hold
// the last share of the bridge or of the application and end them, and the
// executor's shutdown at the program's end stops the loop and waits for it,
// so none of that runs on into the process's exit.
#include <functional>
#include <memory>

#include "apps/desktop/agent/bridge.hpp"
#include "platform/webview/executor.hpp"

namespace ostrel::desktop {
class StartupTimings;
}

namespace ostrel::desktop::agent {

// One run of the thread's body (tests call it directly).
core::Status<std::string> initialize_agent(const std::weak_ptr<Bridge>& bridge,
                                           const std::shared_ptr<StartupTimings>& timings);
// False when the executor is shutting down: the program is ending and the
// loop does not start.
bool start_agent_initialization_loop(webview::Executor& executor, std::weak_ptr<Bridge> bridge,
                                     std::shared_ptr<StartupTimings> timings,
                                     std::function<void(Bridge&)> every_second = {},
                                     std::function<void(const std::string&)> failed = {});

}  // namespace ostrel::desktop::agent
