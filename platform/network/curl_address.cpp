/*
 * Copies the raw address bytes out of the socket address that curl is about to use, reading it by
 * its family. The bytes stay in network order: 4 for IPv4, 16 for IPv6.
 */
#include "platform/network/curl_address.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace ostrel::network {

std::optional<IpAddress> curl_socket_address(const curl_sockaddr& address) {
  IpAddress ip;
  if (address.family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address.addr);
    std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
  } else if (address.family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.addr);
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
  } else {
    return std::nullopt;
  }
  return ip;
}

}  // namespace ostrel::network
