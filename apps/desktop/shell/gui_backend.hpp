#pragma once
// The graphical backend of this build, or nullptr when the build has none.
#include <memory>

#include "platform/webview/app_spec.hpp"

namespace ostrel::desktop {

std::unique_ptr<webview::Backend> make_gui_backend();

}  // namespace ostrel::desktop
