#pragma once
// Content types of UI files, chosen by extension. Scripts (classic, module and
// worker) are "text/javascript", the type WebKit requires for module scripts.
#include <string_view>

namespace ostrel::desktop {

inline constexpr std::string_view kDefaultMimeType = "application/octet-stream";

// Case-insensitive on the extension; kDefaultMimeType for anything unknown.
std::string_view mime_type_for_path(std::string_view path);

}  // namespace ostrel::desktop
