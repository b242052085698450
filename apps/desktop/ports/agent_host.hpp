#pragma once
// The agent host as document tasks reach it. Areas meet only through the
// ports of this folder, which include no area; app/ hands each area the
// other's implementation. app/agent_ports.cpp implements this one over the
// agent area's bridge, found in the program's state at each call, so the
// port is managed before the host is launched and outlives it.
//
// `exchange` sends one request to the host and waits for its reply (a
// bridge still being launched is waited for); "host_unavailable" when there
// is no bridge. `host_present` is whether a bridge is managed now; it waits
// for nothing.
//
// Beside it the two values the host's requests carry into the task area:
// who is asking (HostIdentity) and the permits the host holds (HeldPermits).
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/core/json_fwd.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop {

// The agent host's principal, its generation and the digest of its worker.
struct HostIdentity {
  std::string principal;
  std::string generation;
  std::string worker_digest;
};

// The document-task permits the host holds. Absent once the reader ended:
// then add() refuses, and the caller releases the permit it just acquired.
class HeldPermits {
 public:
  bool add(const std::string& permit_id);
  void remove(const std::string& permit_id);
  // Takes the set away for good; the ids still held.
  std::set<std::string> take();

 private:
  std::mutex mutex_;
  std::optional<std::set<std::string>> held_ = std::set<std::string>();
};

class AgentHostExchange {
 public:
  virtual ~AgentHostExchange() = default;
  virtual bool host_present() = 0;
  virtual core::Result<core::Json, std::string> exchange(const std::string& method,
                                                         const core::Json& input) = 0;
};

}  // namespace ostrel::desktop
