#pragma once
// The extension runtime as document tasks reach it. Areas meet only through
// the ports of this folder, which include no area; app/ hands each area the
// other's implementation. The runtime bridge (extension::VeskoBridge)
// implements this one and is managed under it.
//
// Every call sends one request to the runtime host and blocks the caller's
// thread on its reply; a failure is the host's or the bridge's error text.
// Fences and permits: `authorize_tabra_fence` answers the current task
// fence, `acquire_tabra_permit` a permit under a fence, and
// `release_tabra_permit` gives one back (a release the host does not
// confirm is re-sent by the bridge). The agent calls carry the agent host's
// principal (and, for conversions, its generation) and answer the host's
// reply unchanged.
#include <string>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop {

class TabraRuntime {
 public:
  virtual ~TabraRuntime() = default;
  virtual core::Result<std::string> acquire_tabra_permit(const std::string& fence) = 0;
  virtual core::Status<std::string> release_tabra_permit(const std::string& permit_id) = 0;
  virtual core::Result<std::string> authorize_tabra_fence() = 0;
  virtual core::Status<std::string> authorize_tabra() = 0;
  virtual core::Result<std::string> authorize_conversion() = 0;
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
  virtual core::Status<std::string> observe_tabra_verifier(bool ready) = 0;
};

}  // namespace ostrel::desktop
