// The socket-time address check, over the special ranges of both families
// and the IPv6 forms that carry an IPv4 address.
#include "platform/network/public_address.hpp"

#include <gtest/gtest.h>

namespace ostrel::network {
namespace {

TEST(PublicAddress, SpecialRangesAndEmbeddedIpv4) {
  struct Case {
    const char* address;
    bool is_public;
  };
  const Case cases[] = {
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"172.32.0.1", true},
      {"100.128.0.1", true},
      {"0.0.0.0", false},
      {"10.1.2.3", false},
      {"100.64.0.1", false},
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"192.0.0.8", false},
      {"192.0.2.1", false},
      {"198.18.0.1", false},
      {"198.19.255.1", false},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      // IPv6.
      {"2606:4700::1111", true},
      {"2001:4860:4860::8888", true},
      {"::", false},
      {"::1", false},
      {"::7f00:1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"fe80::1", false},
      {"fec0::1", false},
      {"feff::1", false},
      {"ff02::1", false},
      {"2001:db8::1", false},
      {"3fff::1", false},
      {"3fff:fff::1", false},
      // NAT64: the gateway connects to the embedded IPv4 address.
      {"64:ff9b::7f00:1", false},
      {"64:ff9b::a00:1", false},
      {"64:ff9b::c0a8:101", false},
      {"64:ff9b::a9fe:a9fe", false},
      {"64:ff9b::808:808", true},
      {"64:ff9b:1::808:808", false},
      // 6to4: the relay's far end is the embedded IPv4 address.
      {"2002:7f00:1::1", false},
      {"2002:a00:1::", false},
      {"2002:c0a8:101::1", false},
      {"2002:a9fe:a9fe::", false},
      {"2002:808:808::1", true},
  };
  for (const auto& c : cases) {
    auto ip = parse_ip_literal(c.address);
    ASSERT_TRUE(ip) << c.address;
    EXPECT_EQ(public_address(*ip), c.is_public) << c.address;
  }
}

}  // namespace
}  // namespace ostrel::network
