#pragma once
// The reader's part of the application: the open-path inbox (and its test
// mirror when test commands are on), the second-launch and open-files hooks,
// and the start-up step that queues the files named on the command line.
#include "apps/desktop/shell/installation.hpp"

namespace ostrel::desktop {

core::Status<> install_reader(Installation& installation);

}  // namespace ostrel::desktop
