#pragma once
// Whether an address a socket is about to connect to is a public one: the
// check outgoing requests to outside services run at socket-open time, after
// name resolution, so that no name can lead them to this machine, the local
// network or a range that is never routed publicly. IPv6 forms that carry an
// IPv4 address (mapped, NAT64, 6to4) are judged by that IPv4 address.
#include "platform/network/url.hpp"

namespace ostrel::network {

// False for loopback, unspecified, private (RFC 1918, unique local),
// link-local, site-local, shared (100.64/10), documentation, benchmarking,
// IETF protocol, multicast and reserved addresses.
bool public_address(const IpAddress& ip);

}  // namespace ostrel::network
