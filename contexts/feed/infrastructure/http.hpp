#pragma once
// PublicFeedHttp: one conditional GET of a feed document, to public
// addresses only. Every hop validates its URL, resolves the host itself,
// refuses the whole answer when any address is not public, pins the
// connection to those addresses and re-checks the address of every socket
// opened; redirects are followed by hand, at most five, never from https
// to http. One request per host at a time; the permit is checked every
// 25 ms and before each body chunk.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "contexts/feed/domain/ports.hpp"
#include "platform/network/url.hpp"

namespace ostrel::feed {

inline constexpr std::uint64_t kFeedBodyCap = 10'485'760;
inline constexpr std::size_t kHostLockLimit = 4096;
inline constexpr int kMaxRedirects = 5;
inline constexpr std::string_view kUserAgent = "Ostrel/0.1 (+https://ostrel.app)";

struct FeedHttpOptions {
  using Resolver = std::function<core::Result<std::vector<network::IpAddress>>(
      const std::string& host, const std::function<core::Status<>()>& keep_going)>;
  // Which resolved or connected addresses may be used. Production: public_ip.
  std::function<bool(const network::IpAddress&)> address_allowed;
  // Production: the system resolver with a 4-second limit.
  Resolver resolver;
  std::string ca_file;
  // Tests only: the connect-to entry ("host:port:127.0.0.1:port") that
  // sends a host to a loopback listener, skipping resolution and the
  // address policy for that host alone. Production: the test connect-to
  // setting, empty unless it is set.
  std::function<std::optional<std::string>(std::string_view host, std::uint16_t port)> test_route;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
};

FeedHttpOptions production_http_options();

// "seconds", "+seconds" or an RFC 2822 date: the seconds to wait, 0 for a
// date already past.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

class PublicFeedHttp final : public FeedTransport {
 public:
  PublicFeedHttp() : PublicFeedHttp(production_http_options()) {}
  explicit PublicFeedHttp(FeedHttpOptions options) : options_(std::move(options)) {}

  core::Result<FeedResponse> get(std::string_view url, const Json& cursor, std::uint64_t max_bytes,
                                 const EffectPermit& permit) override;

  std::size_t known_hosts();

 private:
  core::Result<std::shared_ptr<std::timed_mutex>> host_lock(const std::string& host);

  FeedHttpOptions options_;
  std::mutex table_mutex_;
  std::map<std::string, std::shared_ptr<std::timed_mutex>> hosts_;
};

}  // namespace ostrel::feed
