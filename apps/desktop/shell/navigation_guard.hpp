#pragma once
// The in-app navigation guard: app windows show only the app's own pages.
// file: URLs (a drop or a link would show local files in the window) and
// every foreign origin are refused.
#include <string_view>

#include "platform/webview/types.hpp"

namespace ostrel::desktop {

// True for pages of the app's own origin and about:blank; false for file:
// in any letter case and for every other origin.
bool allow_navigation(const webview::WebviewInfo& webview, std::string_view url);

}  // namespace ostrel::desktop
