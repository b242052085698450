/*
 * Looks up the client for an endpoint pair, or builds one, in a deque whose front is the next to
 * be evicted. The proxy is compared first because a client keeps the one it was built with.
 */
#include "platform/network/model_client_pool.hpp"

namespace ostrel::network {

core::Result<HttpsClientHandle> ModelClientPool::client_for(std::string_view endpoint_policy_ref,
                                                            std::string_view endpoint_url) {
  auto proxy = proxies_->https_proxy(endpoint_url);
  if (proxy != proxy_) {
    entries_.clear();
    proxy_ = proxy;
  }
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->endpoint_policy_ref == endpoint_policy_ref && it->endpoint_url == endpoint_url) {
      // Moved out first, since the erase invalidates the iterator.
      ModelClientEntry entry = std::move(*it);
      entries_.erase(it);
      entries_.push_back(std::move(entry));
      return entries_.back().client;
    }
  }
  HttpsClientOptions options;
  options.proxy = proxy_;
  options.retries = false;
  auto client = HttpsClient::build(std::move(options));
  if (!client) return core::fail(std::string(kTransportUnavailable));
  // Evicts only once the build has succeeded, so a failed one costs no entry.
  if (entries_.size() >= kModelClientPoolEntries) entries_.pop_front();
  entries_.push_back(
      {std::string(endpoint_policy_ref), std::string(endpoint_url), std::move(*client)});
  return entries_.back().client;
}

}  // namespace ostrel::network
