#pragma once
// HTTPS clients under one fixed policy: https URLs only, no redirect
// followed (a 3xx reaches the caller), HTTP/1.1 only, no proxy but the one
// the client is built with (an HTTP proxy used as a tunnel, never one read
// from the environment), no default headers and no user agent. A client
// keeps its connections and TLS sessions for every exchange made through it,
// from any thread, for as long as a handle on it lives.
//
// Two settings for tests, read from the environment once and never from
// protocol input: OSTREL_TEST_CONNECT_TO, a comma-separated list in the
// connect-to form "host:port:127.0.0.1:port", sends the named hosts to a
// loopback listener (those hosts only are exempt from a caller's address
// check), and OSTREL_TEST_CA_FILE adds a CA bundle to the trusted roots.
// Without them nothing changes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/network/url.hpp"

namespace ostrel::network {

inline constexpr std::string_view kTransportUnavailable = "transport_unavailable";
inline constexpr std::chrono::milliseconds kHttpsConnectTimeout{10'000};
inline constexpr const char* kTestConnectToVariable = "OSTREL_TEST_CONNECT_TO";
inline constexpr const char* kTestCaFileVariable = "OSTREL_TEST_CA_FILE";

struct HttpsRequest {
  std::string method = "GET";
  std::string url;                   // absolute https URL
  std::vector<std::string> headers;  // "Name: value", sent as given and nothing else
  std::string body;                  // sent with its length for methods that carry one
  // Whole exchange, body included. None: the client's own time-out (or
  // none). Zero: the time has already run out and nothing is sent.
  std::optional<std::chrono::milliseconds> timeout;
  // Consulted for every address the client connects to; false refuses it.
  // Hosts of the test connect-to list skip it.
  std::function<bool(const IpAddress&)> allow_address;
};

struct HttpsHead {
  long status = 0;
  // Lower-case names with their raw values, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> header(std::string_view name) const;
};

enum class HttpsErrorKind {
  refused,          // not an https URL, or a header the client cannot send
  connect,          // no connection could be made (DNS, TCP, TLS, proxy)
  address_refused,  // the caller's address check refused every address
  timeout,          // the exchange's time ran out
  transfer,         // the connection failed after it was made
  stopped,          // a handler asked to stop
};

struct HttpsError {
  HttpsErrorKind kind;
  bool head_received = false;  // the failure came while the body was read
  std::string message;         // curl's description; never request data
};

// What an exchange hands over as it goes. Both run on the thread that
// drives the exchange.
struct HttpsHandler {
  // The final response head; false stops the exchange.
  std::function<bool(const HttpsHead&)> on_head;
  // A piece of the body; false stops the exchange.
  std::function<bool(std::span<const char>)> on_body;
};

struct HttpsClientOptions {
  std::optional<std::string> proxy;  // "http://host:port"; none: direct
  // Applies to every exchange that names no time-out of its own; zero: none.
  std::chrono::milliseconds total_timeout{0};
  // Off: a request body is never sent twice, not even on a reused
  // connection found dead (the exchange fails instead).
  bool retries = true;
};

class HttpsClient : public std::enable_shared_from_this<HttpsClient> {
 public:
  // "transport_unavailable" when the proxy URL is not http://host:port or
  // the client cannot be made.
  static core::Result<std::shared_ptr<HttpsClient>> build(HttpsClientOptions options);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  const HttpsClientOptions& options() const { return options_; }

  // One exchange, blocking the calling thread until it ends.
  core::Status<HttpsError> exchange(const HttpsRequest& request, HttpsHandler& handler);

  struct Shared;  // the connection cache; for the exchange drivers only
  Shared& shared() { return *shared_; }

 private:
  HttpsClient(HttpsClientOptions options, std::unique_ptr<Shared> shared);
  HttpsClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

using HttpsClientHandle = std::shared_ptr<HttpsClient>;

// A small answer read whole: the status, and the body of a 2xx answer. Any
// other status stops the exchange at its head, and a body over the cap,
// announced or streamed, stops it with `oversized` set.
struct BoundedResponse {
  long status = 0;  // 0: no head arrived
  bool oversized = false;
  std::string body;
  core::Status<HttpsError> done;  // the exchange's own outcome
};

// One exchange read into a BoundedResponse of at most `max_body` bytes. The
// request's header lines (credentials among them) are zeroed afterwards.
BoundedResponse bounded_exchange(HttpsClient& client, HttpsRequest& request, std::size_t max_body);

// A fresh direct-or-proxied client for one exchange: the current system
// proxy, the given total time-out. "transport_unavailable" on failure.
class ProxySource;
core::Result<HttpsClientHandle> fixed_https_client(ProxySource& proxies, std::string_view url,
                                                   std::chrono::milliseconds timeout);

// Whether `host` is named by the test connect-to setting.
bool test_connect_to_host(std::string_view host);
// The entry of the test connect-to setting for `host` and `port`, as given
// ("host:port:127.0.0.1:port"); none without one.
std::optional<std::string> test_connect_to_entry(std::string_view host, std::uint16_t port);
// The test CA bundle setting as it is now; empty when it is not set.
std::string test_ca_file();

}  // namespace ostrel::network
