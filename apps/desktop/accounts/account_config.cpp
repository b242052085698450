/*
 * Turns the build's base address into a checked runtime configuration and joins operation paths to
 * it. config feeds the built-in text through config_from, and account_api_url later combines the
 * parsed base with a path and optional query. The functions share no mutable state, so they can be
 * called in any order.
 */
#include "apps/desktop/accounts/account_config.hpp"

namespace ostrel::desktop::accounts {
namespace {

#ifndef OSTREL_ACCOUNT_API_BASE
// Used only when the build does not define its own value.
#define OSTREL_ACCOUNT_API_BASE "https://accounts.ostrel.com/"
#endif
constexpr std::string_view kApiBase = OSTREL_ACCOUNT_API_BASE;

// What the URL setters do before parsing a path or query: tab and line
// breaks dropped, controls, space and "#" percent-encoded (the parser
// below would otherwise trim or cut at them).
std::string setter_input(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c <= 0x20 || c == '#') {
      out += '%';
      // The high and low halves of the byte pick the two digits: a space, 0x20, becomes "%20" and
      // "#", 0x23, becomes "%23".
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

std::string_view account_api_base_setting() { return kApiBase; }

core::Result<RuntimeConfig> config() { return config_from(kApiBase); }

core::Result<RuntimeConfig> config_from(std::string_view api_base) {
  auto url = network::parse_url(api_base);
  if (!url) return core::fail(std::string(kConfigurationInvalid));
  if (url->scheme != "https" || !url->host || url->host->empty() || !url->username.empty() ||
      !url->password.empty() || url->query || url->fragment)
    return core::fail(std::string(kConfigurationInvalid));
  RuntimeConfig out;
  // The text is taken before the next line moves the URL away.
  out.api_base_text = url->href();
  out.api_base = std::move(*url);
  out.environment = std::string(kAccountEnvironment);
  return out;
}

bool account_runtime_enabled(const std::optional<std::string>& expected) {
  auto configuration = config();
  return configuration && expected && *expected == configuration->environment;
}

core::Result<network::Url> account_api_url(const network::Url& api_base, std::string_view path) {
  const auto mark = path.find('?');
  const std::string_view suffix = path.substr(0, mark);
  std::optional<std::string_view> query;
  // Only the first "?" splits, and a trailing one gives no query.
  // "/v1/me/avatar?expected_version=3" splits at index 13 into "/v1/me/avatar" and
  // "expected_version=3".
  if (mark != std::string_view::npos && mark + 1 < path.size()) query = path.substr(mark + 1);

  std::string base_path = api_base.pathname();
  while (!base_path.empty() && base_path.back() == '/') base_path.pop_back();
  std::string joined_path = base_path + setter_input(suffix);
  // An empty path still needs its slash, or the query would directly follow the authority.
  if (joined_path.empty() || (joined_path[0] != '/' && joined_path[0] != '\\'))
    joined_path.insert(0, "/");

  network::Url origin = api_base;
  origin.path.clear();
  origin.query.reset();
  origin.fragment.reset();
  std::string text = origin.href();
  // href() of an empty path ends at the authority.
  text += joined_path;
  if (query) text += "?" + setter_input(*query);
  auto url = network::parse_url(text);
  if (!url) return core::fail(std::string(kConfigurationInvalid));
  return url;
}

}  // namespace ostrel::desktop::accounts
