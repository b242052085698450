/*
 * Reduces a URL to one spelling, so that links differing only in host case, default port,
 * fragment, one trailing slash, tracking parameters or parameter order come out equal.
 * normalize_url cuts the text into scheme, authority, path and query, and normalize_query filters
 * and sorts the query. The scheme, the path and the parameter values keep their case, and percent
 * escapes are not touched.
 */
#include "contexts/feed/domain/canonical_url.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/core/text.hpp"

namespace ostrel::feed {
namespace {

constexpr std::array<std::string_view, 14> kDropped = {
    "ref",    "spm",    "scm",    "gclid",  "dclid",   "source",   "fbclid",
    "aff_id", "igshid", "mc_cid", "mc_eid", "msclkid", "track_id", "click_id"};

// One leading '+' is accepted. The limit is checked at each digit, so a long run of digits is
// refused before the value can overflow; "0080" gives 80.
std::optional<unsigned> parse_port(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return value;
}

}  // namespace

// Returns nothing when no parameter is left, so the caller writes no bare '?'.
std::optional<std::string> normalize_query(std::string_view query) {
  if (query.empty()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    auto piece = query.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    // Without '=' the whole piece is the key. Lowering it before the test below means "UTM_Source"
    // is dropped too.
    std::string key = core::to_lower_full(piece.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1));
    if (key.starts_with("utm_") ||
        std::find(kDropped.begin(), kDropped.end(), key) != kDropped.end())
      continue;
    pairs.emplace_back(std::move(key), std::move(value));
  }
  if (pairs.empty()) return std::nullopt;
  // Stable, so repeated keys keep their order: "b=2&a=1&b=1" becomes "a=1&b=2&b=1".
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k;
    // "a=" and "a" both come out as "a".
    if (!v.empty()) out += '=' + v;
  }
  return out;
}

std::optional<std::string> normalize_url(std::string_view text) {
  auto trimmed = core::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  const auto sep = trimmed.find("://");
  // Refuses a text with no "://", with no scheme before it or with nothing after it.
  if (sep == std::string_view::npos || sep == 0 || sep + 3 >= trimmed.size()) return std::nullopt;
  const auto scheme = trimmed.substr(0, sep);
  const auto rest = trimmed.substr(sep + 3);
  const auto slash = rest.find('/');
  const auto authority = slash == std::string_view::npos ? rest : rest.substr(0, slash);
  std::string_view path =
      slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);

  std::string_view host = authority;
  std::optional<unsigned> port;
  const auto close = authority.find(']');
  // Colons inside the brackets belong to the address: "[::1]:8080" gives host "[::1]" and port
  // 8080.
  if (!authority.empty() && authority[0] == '[' && close != std::string_view::npos) {
    host = authority.substr(0, close + 1);
    auto after = authority.substr(close + 1);
    if (!after.empty() && after[0] == ':') port = parse_port(after.substr(1));
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    // When what follows the last colon is no port, it stays part of the host.
    if (auto p = parse_port(authority.substr(colon + 1))) {
      port = p;
      host = authority.substr(0, colon);
    }
  }
  std::string out(scheme);
  out += "://";
  out += core::to_lower_full(host);
  // Port 443 is dropped for https but kept for http.
  const bool default_port =
      port && ((scheme == "http" && *port == 80) || (scheme == "https" && *port == 443));
  if (port && !default_port) out += ':' + std::to_string(*port);

  // The fragment goes first, so a '?' inside it is not taken for the start of a query.
  if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  std::string_view query;
  bool has_query = false;
  if (auto q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
    has_query = true;
  }
  // "/a/" becomes "/a", while a lone "/" stays, so a URL with no path and one with "/" agree.
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  out += path;
  if (has_query)
    if (auto nq = normalize_query(query)) out += '?' + *nq;
  return out;
}

}  // namespace ostrel::feed
