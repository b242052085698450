#include "apps/desktop/shell/external_links.hpp"

#include <cstdint>

#include "platform/core/text.hpp"
#include "platform/webview/services.hpp"

namespace ostrel::desktop {
namespace {

// True when every code point is outside C0, DEL and C1. Invalid UTF-8
// (overlong forms included, which could spell a control) counts as a
// control: such a URL is never passed on.
bool free_of_controls(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = core::decode_utf8_at(s, i);
    if (!d.valid || d.scalar < 0x20 || (d.scalar >= 0x7F && d.scalar <= 0x9F)) return false;
    i += d.length;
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
