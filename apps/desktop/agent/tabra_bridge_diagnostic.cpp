/*
 * Translates a failure code into an outcome and a reason by searching a fixed table. Several codes
 * share one pair, so a reader of the result deals with a small set of reasons instead of each
 * source's own spelling.
 */
#include "apps/desktop/agent/tabra_bridge_diagnostic.hpp"

#include <array>

namespace ostrel::desktop::agent {
namespace {

// The views point at string literals, which live as long as the program, so rows own nothing.
struct Row {
  std::string_view failure;
  std::string_view outcome;
  std::string_view reason;
};

// The size must match the number of rows. Too small does not compile; too large adds empty rows at
// the end, and an empty failure would then match one and yield empty texts. Codes should be
// unique, because the first match wins.
constexpr std::array<Row, 33> kRows = {{
    {"cancelled", "unconfirmed", "owner_cancelled"},
    {"outcome_unknown", "unconfirmed", "owner_outcome_unknown"},
    {"COMMIT_UNKNOWN", "unconfirmed", "storage_unavailable"},
    {"deadline_exceeded", "timeout", "owner_deadline"},
    {"overloaded", "unavailable", "busy"},
    {"resource_limit", "unavailable", "busy"},
    {"storage_full", "unavailable", "storage_unavailable"},
    {"STORE_SIZE_LIMIT", "unavailable", "storage_unavailable"},
    {"storage_unavailable", "unavailable", "storage_unavailable"},
    {"host_starting", "unavailable", "bridge_unavailable"},
    {"host_unavailable", "unavailable", "bridge_unavailable"},
    {"provider_unavailable", "unavailable", "bridge_unavailable"},
    {"source_released", "unavailable", "source_unavailable"},
    {"source_unavailable", "unavailable", "source_unavailable"},
    {"source_stale", "rejected", "capability_changed"},
    {"stale_source", "rejected", "capability_changed"},
    {"tabra_capability_changed", "rejected", "capability_changed"},
    {"TABRA_BINDING_CHANGED", "rejected", "capability_unavailable"},
    {"TABRA_BINDING_DISABLED", "rejected", "capability_unavailable"},
    {"TABRA_AGENT_TOOL_UNAVAILABLE", "rejected", "capability_unavailable"},
    {"TABRA_AGENT_BINDING_UNAVAILABLE", "rejected", "capability_unavailable"},
    {"TABRA_AGENT_RUNTIME_UNAVAILABLE", "rejected", "capability_unavailable"},
    {"tabra_capability_unavailable", "rejected", "capability_unavailable"},
    {"TABRA_AGENT_ADOPTION_STALE", "rejected", "authorization_changed"},
    {"TABRA_AGENT_AUTHORIZATION_STALE", "rejected", "authorization_changed"},
    {"TABRA_AGENT_AUTHORIZATION_UNKNOWN", "rejected", "authorization_unknown"},
    {"protocol_error", "rejected", "protocol_error"},
    {"protocol_conflict", "rejected", "protocol_error"},
    {"frame_too_large", "rejected", "protocol_error"},
    {"response_too_large", "rejected", "protocol_error"},
    // The user's own answer to a consent.
    {"tabra_consent_declined", "rejected", "consent_declined"},
    {"tabra_consent_timeout", "timeout", "consent_timeout"},
    {"tabra_consent_unavailable", "unavailable", "consent_unavailable"},
}};

}  // namespace

// The comparison is exact, including case: "overloaded" gives "unavailable" with "busy", while
// "Overloaded" falls through to the default.
core::Json tabra_bridge_diagnostic(std::string_view failure) {
  for (const auto& row : kRows)
    if (row.failure == failure)
      return core::Json{{"outcome", std::string(row.outcome)}, {"reason", std::string(row.reason)}};
  // A code without a row still gets a complete answer. It counts as "rejected", so a new code that
  // means a timeout or an unconfirmed result needs its own row.
  return core::Json{{"outcome", "rejected"}, {"reason", "unspecified"}};
}

}  // namespace ostrel::desktop::agent
