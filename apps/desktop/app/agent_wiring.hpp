#pragma once
// The agent host's part of the application: the agent commands, and the
// start-up step that launches the host through the Bridge (managed for the
// program's life), marks "agent_process_spawned" and starts the
// initialisation thread. A failed launch ends start-up with its code.
#include "apps/desktop/shell/installation.hpp"

namespace ostrel::desktop::agent {

core::Status<> install_agent(Installation& installation);

}  // namespace ostrel::desktop::agent
