/*
 * Checks how search requests are authorized against a grant: which verdict a changed field or URL
 * gets, that a grant is spent by its first authorized request, and that spent grants kept in
 * SQLite outlast the object that recorded them. The helpers build a grant, a request that matches
 * it and an egress with a fixed clock. A case then changes one field, so the verdict can be put
 * down to that change.
 */
#include "platform/network/controlled_egress.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/core/ids.hpp"

namespace ostrel::network {
namespace {

constexpr std::uint64_t kNow = 1'800'000'000;
const std::string kEndpoint = "https://search.example.com/search";

// Tests vary the effect id to get separate grants; the other fields stay equal, with the expiry 60
// seconds after the fixed clock.
SearchQueryGrant grant(std::string effect = "effect-1") {
  return SearchQueryGrant{"p",   "c",      "r",       std::move(effect),
                          "rev", "digest", kEndpoint, "tavily-search/v1",
                          "gen", 3,        kNow + 60};
}

// Copies the grant's fields as they are at the call, so a later change to either side makes the
// two differ. The closing 2048 and 5 are accepted by the authorized cases; the table goes one
// above each and expects over_limit.
SearchRequest request_for(const SearchQueryGrant& g, std::string url = kEndpoint) {
  return SearchRequest{g.principal_id,
                       g.conversation_id,
                       g.run_id,
                       g.effect_id,
                       g.policy_revision,
                       g.query_digest,
                       g.template_version,
                       g.host_generation,
                       std::move(url),
                       std::nullopt,
                       g.revocation_epoch,
                       2048,
                       5};
}

ControlledEgress egress(std::unique_ptr<UsedEffects> used = memory_used_effects()) {
  return ControlledEgress({"search.example.com"}, std::move(used), [] { return kNow; });
}

TEST(ControlledEgress, VerdictsInOrder) {
  auto e = egress();
  struct Case {
    const char* name;
    std::function<void(SearchQueryGrant&, SearchRequest&)> change;
    EgressVerdict verdict;
  };
  // Some edges are easy to miss. A grant whose expiry equals the current time is already expired.
  // A forbidden member counts even when its value is an empty string. An explicit ":443" is
  // malformed although it is the default https port.
  std::vector<Case> cases = {
      {"expires now", [](auto& g, auto&) { g.expires_at_unix_secs = kNow; },
       EgressVerdict::expired},
      {"epoch", [](auto&, auto& r) { r.revocation_epoch = 4; }, EgressVerdict::mismatch},
      {"principal", [](auto&, auto& r) { r.principal_id = "q"; }, EgressVerdict::mismatch},
      {"digest", [](auto&, auto& r) { r.query_digest += "x"; }, EgressVerdict::mismatch},
      {"results", [](auto&, auto& r) { r.result_count = 6; }, EgressVerdict::over_limit},
      {"bound", [](auto&, auto& r) { r.declared_bound = 2049; }, EgressVerdict::over_limit},
      {"optional", [](auto&, auto& r) { r.forbidden = ""; }, EgressVerdict::forbidden_member},
      {"http", [](auto&, auto& r) { r.url = "http://search.example.com/search"; },
       EgressVerdict::not_https},
      {"port", [](auto&, auto& r) { r.url = "https://search.example.com:443/search"; },
       EgressVerdict::malformed_url},
      {"userinfo", [](auto&, auto& r) { r.url = "https://u@search.example.com/search"; },
       EgressVerdict::malformed_url},
      {"fragment", [](auto&, auto& r) { r.url = kEndpoint + "#x"; }, EgressVerdict::malformed_url},
      {"space", [](auto&, auto& r) { r.url = kEndpoint + " x"; }, EgressVerdict::malformed_url},
      {"backslash", [](auto&, auto& r) { r.url = "https://search.example.com\\search"; },
       EgressVerdict::malformed_url},
      {"loopback", [](auto&, auto& r) { r.url = "https://127.0.0.1/search"; },
       EgressVerdict::private_or_literal_host},
      {"other host", [](auto&, auto& r) { r.url = "https://evil.example.com/search"; },
       EgressVerdict::mismatch},
      {"other path", [](auto&, auto& r) { r.url = "https://search.example.com/other"; },
       EgressVerdict::mismatch},
      {"capitals", [](auto&, auto& r) { r.url = "https://SEARCH.example.com/search"; },
       EgressVerdict::mismatch},  // allowed host, but not the grant's endpoint text
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own id, so no verdict can come from an earlier case's grant.
    auto g = grant("e" + std::to_string(++n));
    auto r = request_for(g);
    c.change(g, r);
    EXPECT_EQ(e.authorize(g, r), c.verdict) << c.name;
  }
  // None of the refusals above consumed its grant.
  auto g = grant("e1");
  // "e1" was the id of the expired case, so a refusal that consumed grants would show here as
  // replayed. The second call must follow the first, which spends the grant.
  EXPECT_EQ(e.authorize(g, request_for(g)), EgressVerdict::authorized);
  EXPECT_EQ(e.authorize(g, request_for(g)), EgressVerdict::replayed);
  // The same capitals pass when the grant spells its endpoint that way: the allowed-host check
  // ignores case, while the request URL must match the grant's text.
  auto upper = grant("up");
  upper.endpoint_template = "https://SEARCH.example.com/search";
  EXPECT_EQ(e.authorize(upper, request_for(upper, upper.endpoint_template)),
            EgressVerdict::authorized);
}

TEST(ControlledEgress, PrivateAndLiteralHosts) {
  // Malformed numeric forms belong here too: too few parts, a part over 255, a leading zero or an
  // empty part must not pass as ordinary host names.
  for (const char* host :
       {"localhost", "api.localhost", "::1", "127.0.0.1", "10.1.2.3", "169.254.1.1", "172.20.0.1",
        "192.168.1.1", "0.0.0.0", "1.2.3", "1.2.3.256", "010.0.0.1", "1..2.3"}) {
    EXPECT_TRUE(controlled_egress::is_private_or_literal(host)) << host;
  }
  for (const char* host : {"172.32.0.1", "8.8.8.8", "example.com", "localhost.example"}) {
    EXPECT_FALSE(controlled_egress::is_private_or_literal(host)) << host;
  }
  EXPECT_EQ(*controlled_egress::parse_https("https://Api.Example.COM/x"), "api.example.com");
}

// A grant consumed before a restart under the same generation stays consumed.
TEST(ControlledEgress, ConsumedGrantsOutliveTheProcess) {
  auto dir = std::filesystem::temp_directory_path() / ("egress-" + core::random_hex(8).value());
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "egress-grants.sqlite3").string();
  auto g = grant("persisted");
  {
    // The scope destroys the first egress and its store before the next one opens the file, which
    // stands in for a restart.
    auto e = egress(sqlite_used_effects(file, "gen").value());
    EXPECT_EQ(e.authorize(g, request_for(g)), EgressVerdict::authorized);
  }
  {
    auto e = egress(sqlite_used_effects(file, "gen").value());
    EXPECT_EQ(e.authorize(g, request_for(g)), EgressVerdict::replayed);
  }
  {
    auto other = grant("persisted");
    // The generation changes in both the grant and the store, and the same effect id can then be
    // used again in the same file.
    other.host_generation = "gen2";
    auto e = egress(sqlite_used_effects(file, "gen2").value());
    EXPECT_EQ(e.authorize(other, request_for(other)), EgressVerdict::authorized);
  }
  // A store that cannot be opened is an error at creation, so no egress starts without its record
  // of spent grants.
  EXPECT_FALSE(sqlite_used_effects((dir / "no/such/dir/x.sqlite3").string(), "gen"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::network
