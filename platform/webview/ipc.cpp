/*
 * Decides which pages may reach the application's commands. origin_of() reduces a URL to a
 * comparable string, and deliver_invocation() passes an invocation to the handler when that string
 * equals kAppOrigin. Each refusal goes out through the invocation's resolver, so the page gets an
 * answer either way.
 */
#include "platform/webview/ipc.hpp"

#include <algorithm>
#include <cctype>

#include "platform/webview/uri_scheme.hpp"

namespace ostrel::webview {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

std::string command_not_found_text(std::string_view name) {
  std::string text = "Command ";
  text += name;
  text += " not found";
  return text;
}

Resolver::Resolver(Sink sink)
    : shot_(std::move(sink), [] { return InvokeReply(core::fail(std::string(kNoReplyText))); }) {}

std::string origin_of(std::string_view url) {
  const std::string opaque = "null";
  auto colon = url.find(':');
  if (colon == std::string_view::npos || !valid_scheme(url.substr(0, colon))) return opaque;
  std::string scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (scheme == "file" || !rest.starts_with("//")) return opaque;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  std::size_t port_colon = std::string_view::npos;
  // A bracketed IPv6 host contains colons itself, so the port is looked for after the "]":
  // "[::1]:8080" splits into "[::1]" and "8080".
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return opaque;
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return opaque;
      port_colon = close + 1;
    }
  } else {
    port_colon = authority.rfind(':');
  }
  if (port_colon != std::string_view::npos) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
      return opaque;
    }
  }
  if (host.empty()) return opaque;
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port = {};
  std::string origin = scheme + "://" + lower(host);
  if (!port.empty()) origin += ":" + std::string(port);
  return origin;
}

bool is_app_origin(std::string_view origin) { return origin == kAppOrigin; }

void deliver_invocation(const InvokeHandler& handler, Invocation invocation) {
  if (!is_app_origin(invocation.origin)) {
    invocation.resolver.reject(std::string(kOriginRefusedText));
    return;
  }
  // A handler that returns false must leave the command and resolver in place, as both are used
  // below. An empty handler counts as knowing no command.
  if (handler && handler(invocation)) return;
  invocation.resolver.reject(command_not_found_text(invocation.command));
}

}  // namespace ostrel::webview
