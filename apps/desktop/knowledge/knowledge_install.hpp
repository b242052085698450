#pragma once
// The vault area's part of the application: the vault commands, and the
// vault bridge, created at start-up and managed for the program's life.
#include "apps/desktop/shell/installation.hpp"

namespace ostrel::desktop::knowledge {

core::Status<> install_knowledge(Installation& installation);

}  // namespace ostrel::desktop::knowledge
