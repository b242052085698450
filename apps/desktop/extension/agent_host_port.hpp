#pragma once
// The agent host as the extension area sees it. The agent area sits above
// this one: while it installs it manages one AgentHostPort, whose calls find
// the agent host bridge each time they run. Without a port the program has
// no agent host: the health loop reports nothing about one, user MCP
// commands carry no host identity, and the runtime's "user-mcp." requests go
// to its owner.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apps/desktop/extension/extension_health_loop.hpp"
#include "apps/desktop/extension/runtime_process.hpp"

namespace ostrel::desktop::extension {

class VeskoBridge;

// One user MCP operation (operation, input) under the agent host's identity.
using UserMcpRoute = std::function<Result<Json>(const std::string& operation, const Json& input)>;

struct AgentHostPort {
  // The health loop's view of whichever agent host exists at each tick.
  AgentHostProbe probe;
  // Whether the program has an agent host, for a command: a launch still
  // under way is waited for, and one that failed leaves none. Empty: as
  // probe.present.
  std::function<bool()> launched;
  // The route of user MCP operations through the agent host to `runtime`: a
  // host still being launched is waited for; empty when there is none.
  std::function<UserMcpRoute(std::shared_ptr<VeskoBridge> runtime)> user_mcp;
  // Runs the runtime's "user-mcp." requests in the bundle's native host.
  UserMcpHandler native_user_mcp;
  // A remote package's agent-side resources: "distribution.prepare" with the
  // candidate's press root, press digest and craft runtime root, then
  // "distribution.bind". Empty: the agent host cannot take packages.
  std::function<core::Status<std::string>(
      const std::string& package_id, const std::string& operation_id,
      const std::optional<std::string>& press_root, const std::optional<std::string>& press_digest,
      const std::optional<std::string>& craft_root)>
      remote_prepare;
  std::function<core::Status<std::string>(const std::string& package_id,
                                          const std::string& operation_id)>
      remote_bind;
  // The agent host's approval proof of one feed effect (effect id, action),
  // for a caller with the agent host's identity. Empty: no proofs.
  std::function<Result<Json>(const std::string& principal, const std::string& generation,
                             const std::string& worker_digest, const std::string& effect_id,
                             const std::string& action)>
      feed_effect_proof;
};

}  // namespace ostrel::desktop::extension
