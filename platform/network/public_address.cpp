#include "platform/network/public_address.hpp"

namespace ostrel::network {
namespace {

bool public_ipv4(const std::uint8_t* b) {
  const unsigned a0 = b[0], a1 = b[1], a2 = b[2];
  if (a0 == 0 || a0 == 10 || a0 == 127 || a0 >= 224) return false;
  if (a0 == 100 && a1 >= 64 && a1 <= 127) return false;  // shared address space
  if (a0 == 169 && a1 == 254) return false;
  if (a0 == 172 && a1 >= 16 && a1 <= 31) return false;
  if (a0 == 192 && a1 == 168) return false;
  if (a0 == 192 && a1 == 0 && (a2 == 0 || a2 == 2)) return false;  // IETF, TEST-NET-1
  if (a0 == 198 && (a1 == 18 || a1 == 19)) return false;           // benchmarking
  if (a0 == 198 && a1 == 51 && a2 == 100) return false;            // TEST-NET-2
  if (a0 == 203 && a1 == 0 && a2 == 113) return false;             // TEST-NET-3
  return true;
}

bool zeros(const std::array<std::uint8_t, 16>& b, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

}  // namespace

bool public_address(const IpAddress& ip) {
  const auto& b = ip.bytes;
  if (!ip.v6) return public_ipv4(b.data());
  // ::ffff:a.b.c.d, IPv4-mapped.
  if (zeros(b, 0, 10) && b[10] == 0xff && b[11] == 0xff) return public_ipv4(&b[12]);
  // ::, ::1 and the old IPv4-compatible form.
  if (zeros(b, 0, 12)) return false;
  // 64:ff9b::/96, the well-known NAT64 prefix: the gateway would connect to
  // the embedded IPv4 address.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) {
    if (zeros(b, 4, 12)) return public_ipv4(&b[12]);
    if (b[4] == 0x00 && b[5] == 0x01) return false;  // 64:ff9b:1::/48, local-use NAT64
  }
  // 2002::/16, 6to4: the IPv4 address of the relay's far end follows.
  if (b[0] == 0x20 && b[1] == 0x02) return public_ipv4(&b[2]);
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
  if (b[0] == 0x3f && (b[1] & 0xf0) == 0xf0) return false;                         // 3fff::/20
  if ((b[0] & 0xfe) == 0xfc) return false;                                         // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;                         // fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;                         // fec0::/10
  if (b[0] == 0xff) return false;                                                  // multicast
  return true;
}

}  // namespace ostrel::network
