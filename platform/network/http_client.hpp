#pragma once
// One HTTP exchange on libcurl, with the policy given by the caller: proxy
// use, redirects, allowed protocols, connect and total time-outs, host names
// pinned to given addresses, an address check at socket-open time, a body
// cap, and a keep-going check polled every 25 ms and before each body chunk.
// Each call builds its own handle: no connection, DNS answer or cookie is
// shared between calls.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/network/url.hpp"

namespace ostrel::network {

struct HttpRequest {
  std::string method = "GET";
  std::string url;                   // serialised absolute URL
  std::vector<std::string> headers;  // "name: value"; "name:" removes a default
  bool use_proxy = false;            // false also ignores the *_proxy environment
  bool follow_redirects = false;
  std::string protocols = "http,https";
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
  // Pins: "host:port:addr[,addr...]" entries; the connection uses only these.
  std::vector<std::string> resolve;
  // Connect-to entries: "host:port:connect-host:connect-port".
  std::vector<std::string> connect_to;
  bool http1_only = false;
  // Consulted for every socket curl opens; false refuses the connection.
  std::function<bool(const IpAddress&)> allow_address;
  std::uint64_t max_body_bytes = 0;  // 0: no cap
  // Polled while the exchange runs; an error ends it with that text.
  std::function<core::Status<>()> keep_going;
  std::string ca_file;  // extra trust anchors (test CAs); empty: system store
  std::string body;     // request body for methods that send one
};

struct HttpResponse {
  long status = 0;
  // Lower-case names with raw values, in arrival order, of the final response.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
  std::optional<std::string> header(std::string_view name) const;
};

enum class HttpErrorKind { Timeout, TooLarge, Cancelled, AddressRefused, Unavailable };

struct HttpError {
  HttpErrorKind kind;
  std::string message;  // for Cancelled: the keep-going check's text
};

core::Result<HttpResponse, HttpError> perform(const HttpRequest& request);

// Resolves a host name to addresses in the resolver's order, waiting at most
// `timeout` and polling keep_going every 25 ms. Errors: "dns_failure", or the
// keep-going check's text.
core::Result<std::vector<IpAddress>> resolve_host(
    const std::string& host, std::chrono::milliseconds timeout,
    const std::function<core::Status<>()>& keep_going);

}  // namespace ostrel::network
