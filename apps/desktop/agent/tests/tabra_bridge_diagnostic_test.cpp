// The diagnostic of a refused permit or request: each failure code maps to
// its own words, case-sensitively.
#include "apps/desktop/agent/tabra_bridge_diagnostic.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace ostrel::desktop::agent {
namespace {

using core::Json;

TEST(TabraBridgeDiagnostic, FailureCodesMapExactly) {
  const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
      {"cancelled", "unconfirmed", "owner_cancelled"},
      {"Cancelled", "rejected", "unspecified"},
      {"resource_limit", "unavailable", "busy"},
      {"host_unavailable", "unavailable", "bridge_unavailable"},
      {"source_stale", "rejected", "capability_changed"},
      {"protocol_error", "rejected", "protocol_error"},
      {"TABRA_AGENT_AUTHORIZATION_UNKNOWN", "rejected", "authorization_unknown"},
  };
  for (const auto& [failure, outcome, reason] : cases)
    EXPECT_EQ(tabra_bridge_diagnostic(failure), (Json{{"outcome", outcome}, {"reason", reason}}))
        << failure;
}

}  // namespace
}  // namespace ostrel::desktop::agent
