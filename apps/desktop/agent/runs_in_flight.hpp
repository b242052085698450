#pragma once
// RunsInFlight: the agent runs the UI was told had started and not yet
// ended, per subscription, as the host's durable events passed through the
// desktop. When the host dies its runs can tell nothing more, so the bridge
// ends each of them for the UI with the "run.failed" event the host would
// have sent (code "host_unavailable"), next in that run's sequence.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/json_fwd.hpp"

namespace ostrel::desktop::agent {

// Beyond this many runs at once the oldest-started one is forgotten.
inline constexpr std::size_t kRunsInFlightLimit = 1024;

class RunsInFlight {
 public:
  // One valid "runvale:event" on its way to the UI.
  void observe(const core::Json& event);
  // The terminal events of every run still in flight, which are forgotten.
  std::vector<core::Json> end_all(const std::string& code);
  std::size_t size();

 private:
  struct Run {
    std::string schema_version;
    std::string conversation_id;
    unsigned long long seq = 0;
    unsigned long long order = 0;
  };
  std::mutex mutex_;
  // (subscriptionId, runId) -> what the last event of the run said.
  std::map<std::pair<std::string, std::string>, Run> runs_;
  unsigned long long next_order_ = 0;
};

}  // namespace ostrel::desktop::agent
