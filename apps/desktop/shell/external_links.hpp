#pragma once
// Plain web links from the main window, handed to the system's browser.
// The link is never loaded or fetched here.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace ostrel::webview {
class Opener;
}

namespace ostrel::desktop {

inline constexpr std::size_t kMaxExternalUrlBytes = 2048;

// "unauthorized" unless the caller is "main" and the URL is an http(s) link
// with a host part, at most 2048 bytes, without control code points.
core::Status<> check_external_url(std::string_view window_label, std::string_view url);

// The body of `open_external_url`: the check, then the opener with the URL
// as its single argument; "internal_error" when it cannot be started.
core::Status<> open_external_url(std::string_view window_label, const std::string& url,
                                 webview::Opener& opener);

}  // namespace ostrel::desktop
