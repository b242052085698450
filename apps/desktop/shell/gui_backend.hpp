#pragma once
// The graphical backend of this build: the GTK backend's module, loaded from
// the program's own lib/ostrel (beside its resources). nullptr when the build
// has none; an error, naming the file and the reason, when it has one that
// cannot be loaded. Loading maps GTK and WebKit, so only a run that opens a
// window asks.
#include <memory>

#include "platform/core/result.hpp"
#include "platform/webview/app_spec.hpp"

namespace ostrel::desktop {

core::Result<std::unique_ptr<webview::Backend>> make_gui_backend();

}  // namespace ostrel::desktop
