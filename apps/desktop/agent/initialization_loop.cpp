#include "apps/desktop/agent/initialization_loop.hpp"

#include <thread>

#include "apps/desktop/shell/startup_timings.hpp"

namespace ostrel::desktop::agent {

core::Status<std::string> initialize_agent(const std::weak_ptr<Bridge>& bridge,
                                           const std::shared_ptr<StartupTimings>& timings) {
  auto held = bridge.lock();
  if (!held) return core::fail(std::string("host_unavailable"));
  auto outcome = held->initialize_startup();
  if (!outcome) return outcome;
  if (timings) {
    timings->mark("agent_control_ready");
    timings->persist();
  }
  return {};
}

void start_agent_initialization_loop(std::weak_ptr<Bridge> bridge,
                                     std::shared_ptr<StartupTimings> timings) {
  std::thread([bridge = std::move(bridge), timings = std::move(timings)] {
    (void)initialize_agent(bridge, timings);
  }).detach();
}

}  // namespace ostrel::desktop::agent
