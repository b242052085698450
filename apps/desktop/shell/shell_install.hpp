#pragma once
// The shell's part of the application: its identifier, the main window, the
// app's own assets and the navigation guard, single instance, the start-up
// timings and the data and home directories as managed state, the shell's
// commands, and the first start-up step, which refuses to start without the
// main window, the data directory or a home directory.
#include "apps/desktop/shell/installation.hpp"

namespace ostrel::desktop {

core::Status<> install_shell(Installation& installation);

}  // namespace ostrel::desktop
