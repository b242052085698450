#pragma once
// Shared set-up of the feed benches: a transport that reaches loopback only
// (every name resolves to 127.0.0.1), and subscriptions whose first fetch
// is already behind them, so a refresh examines every entry it is served.
#include <string>
#include <vector>

#include "contexts/feed/infrastructure/http.hpp"
#include "contexts/feed/infrastructure/repository.hpp"

namespace ostrel::feed::bench {

inline FeedHttpOptions loopback_options() {
  FeedHttpOptions options;
  options.address_allowed = [](const network::IpAddress& a) { return a.text() == "127.0.0.1"; };
  options.resolver =
      [](const std::string&,
         const std::function<core::Status<>()>&) -> core::Result<std::vector<network::IpAddress>> {
    return std::vector{*network::parse_ip_literal("127.0.0.1")};
  };
  return options;
}

// One subscription per URL; a first fetch stores at most 20 entries, so one
// known signal is committed to let every later entry in.
inline std::vector<std::string> subscribe_seeded(FeedRepository& repo,
                                                 const std::vector<std::string>& urls,
                                                 const EffectPermit& permit) {
  std::vector<std::string> ids;
  for (std::size_t f = 0; f < urls.size(); ++f) {
    const std::string id = (*repo.commit(
        "feed.subscription.create",
        Json{{"input", {{"title", "F" + std::to_string(f)}, {"url", urls[f]}}}}, permit))["id"];
    (void)repo.commit(
        "feed.fetch.commit",
        Json{{"subscriptionId", id}, {"entries", Json::array({Json{{"guid", "seed"}}})}}, permit);
    ids.push_back(id);
  }
  return ids;
}

}  // namespace ostrel::feed::bench
