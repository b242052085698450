#pragma once
// The model engine's clients, kept per endpoint so that connections stay
// open between chat-completion requests: at most four entries, least
// recently used first, every one built with the proxy the pool records.
// A changed system proxy drops them all. Not thread-safe: the caller holds
// the pool's lock for each lookup.
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/network/https_client.hpp"
#include "platform/network/system_proxy.hpp"

namespace ostrel::network {

inline constexpr std::size_t kModelClientPoolEntries = 4;

struct ModelClientEntry {
  std::string endpoint_policy_ref;
  std::string endpoint_url;
  HttpsClientHandle client;
};

class ModelClientPool {
 public:
  explicit ModelClientPool(std::shared_ptr<ProxySource> proxies) : proxies_(std::move(proxies)) {}

  // A shared client for the pair, reading the system proxy first; built
  // without a total time-out and without retries on a miss.
  // "transport_unavailable" when no client can be built.
  core::Result<HttpsClientHandle> client_for(std::string_view endpoint_policy_ref,
                                             std::string_view endpoint_url);

  const std::deque<ModelClientEntry>& entries() const { return entries_; }
  const std::optional<std::string>& proxy() const { return proxy_; }

 private:
  std::shared_ptr<ProxySource> proxies_;
  std::deque<ModelClientEntry> entries_;
  std::optional<std::string> proxy_;
};

}  // namespace ostrel::network
