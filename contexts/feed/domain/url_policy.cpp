/*
 * Judges feed URLs and IP addresses by their text and bytes alone. validate_url parses a URL,
 * checks its form, then refuses local names and literal addresses that public_ip rejects.
 * public_ip sends IPv4 and IPv4-mapped addresses through one octet table and checks the rest by
 * IPv6 prefix.
 */
#include "contexts/feed/domain/url_policy.hpp"

namespace ostrel::feed::url_policy {
namespace {

bool public_v4(const std::uint8_t* b) {
  const unsigned a0 = b[0], a1 = b[1], a2 = b[2];
  if (a0 == 0 || a0 == 10 || a0 == 127 || a0 >= 224) return false;
  if (a0 == 100 && a1 >= 64 && a1 <= 127) return false;
  if (a0 == 169 && a1 == 254) return false;
  if (a0 == 172 && a1 >= 16 && a1 <= 31) return false;
  if (a0 == 192 && (a1 == 0 || a1 == 2 || a1 == 168)) return false;
  if (a0 == 192 && a1 == 88 && a2 == 99) return false;
  if (a0 == 198 && (a1 == 18 || a1 == 19)) return false;
  if (a0 == 198 && a1 == 51 && a2 == 100) return false;
  if (a0 == 203 && a1 == 0 && a2 == 113) return false;
  return true;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.ends_with(suffix);
}

}  // namespace

bool public_ip(const network::IpAddress& address) {
  const auto& b = address.bytes;
  if (!address.v6) return public_v4(b.data());
  bool mapped = b[10] == 0xFF && b[11] == 0xFF;
  for (int i = 0; i < 10; ++i) mapped = mapped && b[static_cast<std::size_t>(i)] == 0;
  if (mapped) return public_v4(b.data() + 12);
  const unsigned g0 = (b[0] << 8) | b[1], g1 = (b[2] << 8) | b[3];
  // Only 2000::/3 passes, which already rules out ::1, fc00::/7 and fe80::/10.
  if (g0 < 0x2000 || g0 > 0x3FFF) return false;
  // 2002::/16 is 6to4, whose addresses carry an IPv4 address inside.
  if (g0 == 0x2002) return false;
  if (g0 == 0x2001 && g1 == 0x0db8) return false;
  if (g0 == 0x2001 && g1 < 0x0200) return false;
  return true;
}

core::Result<network::Url> validate_url(std::string_view text) {
  auto url = network::parse_url(text);
  if (!url) return core::fail("feed_url_invalid");
  if (url->scheme != "http" && url->scheme != "https") return core::fail("feed_url_invalid");
  if (!url->username.empty() || !url->password.empty() || !url->host || url->host->empty() ||
      url->fragment)
    return core::fail("feed_url_invalid");
  // Brackets are taken off so that an IPv6 literal can be parsed, and trailing dots so that
  // "localhost." is matched like "localhost".
  std::string_view host = *url->host;
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host == "localhost" || ends_with(host, ".localhost") || ends_with(host, ".local"))
    return core::fail("feed_private_address");
  if (auto ip = network::parse_ip_literal(host); ip && !public_ip(*ip))
    return core::fail("feed_private_address");
  return url;
}

// Looser than validate_url: credentials, a fragment or a private host do not matter here.
bool is_web_link(std::string_view text) {
  auto url = network::parse_url(text);
  return url && (url->scheme == "http" || url->scheme == "https") && url->host &&
         !url->host->empty();
}

}  // namespace ostrel::feed::url_policy
