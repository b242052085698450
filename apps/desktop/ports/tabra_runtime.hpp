#pragma once
// The extension runtime as document tasks reach it, in three ports, one per
// kind of caller. Areas meet only through the ports of this folder, which
// include no area; app/ hands each area the other's implementation. The
// runtime bridge (extension::VeskoBridge) implements all three and is
// managed under each.
//
// Every call sends one request to the runtime host and blocks the caller's
// thread on its reply; a failure is the host's or the bridge's error text.
#include <string>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop {

// Fences, permits and the capability checks of the task commands:
// `authorize_tabra_fence` answers the current task fence,
// `acquire_tabra_permit` a permit under a fence, and `release_tabra_permit`
// gives one back (a release the host does not confirm is re-sent by the
// bridge); `authorize_tabra` and `authorize_conversion` whether a document
// task or a conversion may run now.
class TabraPermits {
 public:
  virtual ~TabraPermits() = default;
  virtual core::Result<std::string> acquire_tabra_permit(const std::string& fence) = 0;
  virtual core::Status<std::string> release_tabra_permit(const std::string& permit_id) = 0;
  virtual core::Result<std::string> authorize_tabra_fence() = 0;
  virtual core::Status<std::string> authorize_tabra() = 0;
  virtual core::Result<std::string> authorize_conversion() = 0;
};

// The agent host's grants: each call carries the agent host's principal
// (and, for conversions, its generation) and answers the host's reply
// unchanged.
class TabraAgentGrants {
 public:
  virtual ~TabraAgentGrants() = default;
  virtual core::Result<core::Json> conversion_agent(const std::string& principal_id,
                                                    const std::string& host_generation,
                                                    const std::string& operation,
                                                    core::Json input) = 0;
  virtual core::Result<core::Json> issue_tabra_agent(const std::string& consumer,
                                                     const core::Json& request) = 0;
  virtual core::Result<core::Json> final_tabra_agent(const std::string& consumer,
                                                     const std::string& scope_ref,
                                                     core::Json opaque_handle) = 0;
  virtual core::Result<core::Json> tabra_agent_snapshot(const std::string& consumer,
                                                        const std::string& scope_ref) = 0;
};

// The UI's report of whether the result verifier is ready.
class TabraVerifier {
 public:
  virtual ~TabraVerifier() = default;
  virtual core::Status<std::string> observe_tabra_verifier(bool ready) = 0;
};

}  // namespace ostrel::desktop
