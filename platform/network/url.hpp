#pragma once
// A URL parser following the WHATWG URL Standard: parsing of absolute URLs
// and of references against a base, host parsing (domains through UTS #46,
// IPv4 in every accepted notation, IPv6), percent-encoding and
// serialisation.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace ostrel::network {

enum class HostKind { Domain, Ipv4, Ipv6, Opaque, Empty };

struct Url {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised: IPv6 in brackets
  HostKind host_kind = HostKind::Empty;
  std::optional<std::uint16_t> port;
  bool opaque_path = false;
  std::vector<std::string> path;  // segments; one element when opaque
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  std::string href() const;
  std::string pathname() const;
  // The explicit port, else the scheme's default; none for schemes without one.
  std::optional<std::uint16_t> port_or_default() const;
};

std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses `input` (relative to `base` when given). Fails with "invalid URL".
core::Result<Url> parse_url(std::string_view input, const Url* base = nullptr);
// Joins a reference to a base URL text.
core::Result<Url> join_url(std::string_view base, std::string_view reference);

// An IP address in network byte order: 4 bytes for IPv4, 16 for IPv6.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  std::string text() const;
};
// Strict textual forms (dotted decimal, RFC 4291 text), as a resolver or a
// socket returns them.
std::optional<IpAddress> parse_ip_literal(std::string_view text);

}  // namespace ostrel::network
