#pragma once
// The shell's part of the application: its identifier, the navigation
// guard, single instance, the start-up timings and the data and home
// directories as managed state, the shell's commands, and the first
// start-up step, which refuses to start without the main window, the data
// directory or a home directory.
#include "apps/desktop/shell/installation.hpp"

namespace ostrel::desktop {

core::Status<> install_shell(Installation& installation);

// The generated application context (built on its own thread), and from it
// the main window and the app's own assets. Installed last, once every
// area has installed, so the work the areas start ahead on the pool runs
// while the context is built.
core::Status<> install_application_context(Installation& installation);

}  // namespace ostrel::desktop
