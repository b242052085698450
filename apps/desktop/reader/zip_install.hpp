#pragma once
// The ZIP viewer and the workbook preview: their commands, the shared
// ZipBridge (managed before any window exists), and the page-load hook that
// closes the ZIP sessions of a main page that was reloaded or left.
#include "apps/desktop/shell/installation.hpp"

namespace ostrel::desktop {

core::Status<> install_zip(Installation& installation);

}  // namespace ostrel::desktop
