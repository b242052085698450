#pragma once
// The program's main window: its label, and bringing it to the front when
// the program is asked for again (a second launch, files opened).
#include <string_view>

#include "platform/webview/ipc.hpp"

namespace ostrel::desktop {

inline constexpr std::string_view kMainWindow = "main";

// Shows, unminimizes and focuses "main"; each request's failure is ignored.
void focus_main_window(const webview::AppHandle& app);

}  // namespace ostrel::desktop
