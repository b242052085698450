#pragma once
// The in-app navigation guard: pages never navigate to file: URLs (a drop or
// a link would otherwise show local files inside the app's window).
#include <string_view>

#include "platform/webview/types.hpp"

namespace ostrel::desktop {

// False exactly when the URL's scheme is "file", in any letter case.
bool allow_navigation(const webview::WebviewInfo& webview, std::string_view url);

}  // namespace ostrel::desktop
