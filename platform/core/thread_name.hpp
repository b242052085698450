#pragma once
// Thread names as the system shows them (top, gdb, /proc/.../comm). Linux
// keeps at most 15 bytes; longer names are cut at a UTF-8 scalar boundary.
#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::core {

inline constexpr std::size_t kThreadNameLimit = 15;

// The name as it will be stored: at most kThreadNameLimit bytes.
std::string fit_thread_name(std::string_view name);

// Names the calling thread.
void set_current_thread_name(std::string_view name);
std::string current_thread_name();

}  // namespace ostrel::core
