#pragma once
// The address curl is about to open a socket to, as the egress checks take
// it: both clients refuse a connection from their open-socket callback, so
// what a check sees must not depend on which client asked.
#include <optional>

#include "platform/network/url.hpp"

struct curl_sockaddr;

namespace ostrel::network {

// The IPv4 or IPv6 address of `address`; none for any other family.
std::optional<IpAddress> curl_socket_address(const curl_sockaddr& address);

}  // namespace ostrel::network
