#pragma once
// The extension runtime's part of the application: the runtime commands,
// the bridge (managed for the program's life) and its health thread, which
// starts the runtime host from the bundle in the resource directory.
#include "apps/desktop/shell/installation.hpp"

namespace ostrel::desktop::extension {

core::Status<> install_extension(Installation& installation);

}  // namespace ostrel::desktop::extension
