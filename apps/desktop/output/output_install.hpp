#pragma once
// Document output's part of the application: the conversion window's
// commands and its navigation guard, and the editor's copy, print and
// export commands.
#include "apps/desktop/shell/installation.hpp"

namespace ostrel::desktop::output {

core::Status<> install_output(Installation& installation);

}  // namespace ostrel::desktop::output
