#pragma once
// The HTTPS proxy the user configured, read afresh on every call, so a
// changed setting applies to the next client without a restart. Every
// problem means a direct connection.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::network {

// A lookup bounded by this time falls back to a direct connection: it runs
// while the client pool's lock is held.
inline constexpr std::chrono::milliseconds kProxyLookupLimit{2'000};

// One reading of the proxy settings, before the checks.
struct ProxySetting {
  bool enabled = false;
  std::optional<std::string> host;
  std::string port;  // decimal text as read
};

// "http://host:port" when the setting is enabled, the host is 1 to 253
// bytes of ASCII letters, digits, "-", ".", ":" and "_" (a host with a colon
// is an IPv6 address and gets brackets), and the port is a decimal 0 to
// 65535 with an optional leading "+". Otherwise none.
std::optional<std::string> proxy_url(const ProxySetting& setting);

class ProxySource {
 public:
  virtual ~ProxySource() = default;
  // The proxy for an https request to `url`, or none for a direct one.
  virtual std::optional<std::string> https_proxy(std::string_view url) = 0;
};

// The desktop's proxy resolver (GIO), bounded by kProxyLookupLimit.
std::shared_ptr<ProxySource> system_proxy_source();

// A resolver answer ("direct://", "http://host:port", ...) as a proxy:
// only an http proxy counts.
std::optional<std::string> proxy_from_resolver_uri(std::string_view uri);

}  // namespace ostrel::network
