#pragma once
// A modal message telling the user why the application cannot go on. It
// blocks the calling thread (the one that initialised GTK) until the user
// dismisses it, running the main context meanwhile.
#include <string_view>

namespace ostrel::webview::gtk {

// The message window's title is `title`, the heading too.
// False, having shown nothing, when GTK cannot open a display.
bool show_failure_message(std::string_view title, std::string_view detail);

}  // namespace ostrel::webview::gtk
