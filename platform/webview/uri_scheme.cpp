/*
 * Builds scheme responses and takes request URIs apart; uri_path leaves escapes as they are, and
 * percent_decode resolves them in a separate step.
 */
#include "platform/webview/uri_scheme.hpp"

#include "platform/core/digest.hpp"

namespace ostrel::webview {

SchemeResponder::SchemeResponder(Sink sink)
    : shot_(std::move(sink), [] {
        return SchemeResponse{500, {}, Bytes{}};
      }) {}

SchemeResponse simple_response(int status, std::string_view content_type, Bytes body) {
  SchemeResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", std::string(content_type));
  response.body = std::move(body);
  return response;
}

}  // namespace ostrel::webview

namespace ostrel::webview {
core::Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist: "%4" is refused, while "%41" just fits.
    if (i + 2 >= text.size()) return core::fail("malformed percent escape");
    int high = core::hex_value(text[i + 1]);
    int low = core::hex_value(text[i + 2]);
    if (high < 0 || low < 0) return core::fail("malformed percent escape");
    // "%41" gives 4 * 16 + 1 = 65, an "A". Output is not scanned again, so "%2541" ends as "%41".
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::string uri_path(std::string_view uri) {
  std::string_view rest = uri;
  if (auto colon = rest.find(':'); colon != std::string_view::npos) rest.remove_prefix(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find_first_of("/?#");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty()) return "/";
  return std::string(rest);
}

}  // namespace ostrel::webview
