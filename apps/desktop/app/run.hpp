#pragma once
// Entry of ostrel-desktop after main: chooses the backend (--headless, or the
// graphical one), resolves the application-data directory, assembles the
// application and runs it.
#include <string>
#include <vector>

namespace ostrel::desktop {

inline constexpr const char* kHeadlessFlag = "--headless";

// Exit status of the process.
int run(std::vector<std::string> argv);

}  // namespace ostrel::desktop
