#pragma once
// The target triple a runtime bundle's manifest must name: the platform
// this build runs on. Shared by every bridge that verifies the bundle.
#include <string_view>

namespace ostrel::desktop {

#if defined(__x86_64__)
inline constexpr std::string_view kRuntimeTarget = "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
inline constexpr std::string_view kRuntimeTarget = "aarch64-unknown-linux-gnu";
#else
inline constexpr std::string_view kRuntimeTarget = "unknown-linux-gnu";
#endif

}  // namespace ostrel::desktop
