#pragma once
// The connector runner: one "connectorRequest" of the agent host, checked
// against the connector's owner (the extension runtime, which holds the
// connector's settings, lineage, bound project and credential reference)
// and then run once by the native host in its connector mode. The desktop
// hands the child only the credential reference, never a secret. While the
// child works the owner is asked again every second, and a changed lineage
// stops the child; the child's process group is killed on every path.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/child_process.hpp"
#include "platform/core/json_fwd.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop::agent::connector {

using core::Json;
template <class T>
using Result = core::Result<T, std::string>;

inline constexpr std::string_view kPagesConnectorId = "ostrel.edgeone.connector.pages";
inline constexpr std::size_t kChildRequestLimit = 18'874'368;
inline constexpr std::size_t kChildResponseLimit = 131'072;
inline constexpr std::chrono::seconds kRunDeadline{95};
inline constexpr std::chrono::seconds kHeartbeat{1};

struct RunnerContext {
  // The owner request {"operation": "connector", "payload", "requestId"}
  // answered by the extension runtime under the host's identity.
  std::function<Result<Json>(const Json& owner_request)> owner;
  std::filesystem::path native_host;
  // Variables the child keeps besides PATH (the Secret Service's bus).
  std::vector<core::EnvironmentVariable> kept_environment;
  std::chrono::milliseconds heartbeat = kHeartbeat;
  std::chrono::milliseconds deadline = kRunDeadline;
};

// Same generation and fence token; a missing key counts as null.
bool same_lineage(const Json& a, const Json& b);

// The connector state for the query {"connectorId", "requireConnected",
// "revision"}, asked under a fresh request id.
Result<Json> owner(const RunnerContext& context, const Json& query);

// The child's "result", or "protocol_error", "scope_denied", "unauthorized",
// "host_unavailable", "resource_limit", "outcome_unknown",
// "provider_unavailable" or an owner failure unchanged.
Result<Json> execute(const RunnerContext& context, const Json& request);

}  // namespace ostrel::desktop::agent::connector
