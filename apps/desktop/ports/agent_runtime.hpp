#pragma once
// The extension runtime as the agent host's services reach it. Areas meet
// only through the ports of this folder, which include no area; app/ hands
// each area the other's implementation. The runtime bridge
// (extension::VeskoBridge) implements this one and is managed under it.
//
// `agent_owner_request` hands one owner request of the agent host to the
// runtime host under the agent's identity and answers the runtime's reply
// or error unchanged; `context_activation` answers the activation text of
// a context surface. Both block the caller's thread on the runtime host.
#include <string>
#include <string_view>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop {

// Who is asking: the agent host's principal, its generation and the digest
// of its worker.
struct AgentIdentity {
  std::string principal_id;
  std::string host_generation;
  std::string worker_digest;
};

class AgentRuntime {
 public:
  virtual ~AgentRuntime() = default;
  virtual core::Result<core::Json> agent_owner_request(const core::Json& request,
                                                       const AgentIdentity& identity) = 0;
  virtual core::Result<std::string> context_activation(std::string_view surface) = 0;
};

}  // namespace ostrel::desktop
