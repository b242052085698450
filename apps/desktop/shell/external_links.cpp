#include "apps/desktop/shell/external_links.hpp"

#include <cstdint>

#include "platform/webview/services.hpp"

namespace ostrel::desktop {
namespace {

// True when every code point is outside C0, DEL and C1. Invalid UTF-8 counts
// as a control: such a URL is never passed on.
bool free_of_controls(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return false;
      ++i;
      continue;
    }
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = c & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp >= 0x7F && cp <= 0x9F) return false;
    i += len;
  }
  return true;
}

}  // namespace

core::Status<> check_external_url(std::string_view window_label, std::string_view url) {
  if (window_label != "main") return core::fail("unauthorized");
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return core::fail("unauthorized");
  }
  if (url.size() > kMaxExternalUrlBytes || rest.empty() || rest.front() == '/') {
    return core::fail("unauthorized");
  }
  if (!free_of_controls(url)) return core::fail("unauthorized");
  return {};
}

core::Status<> open_external_url(std::string_view window_label, const std::string& url,
                                 webview::Opener& opener) {
  OSTREL_TRY_VOID(check_external_url(window_label, url));
  if (!opener.open_url(url)) return core::fail("internal_error");
  return {};
}

}  // namespace ostrel::desktop
