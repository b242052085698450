#include "apps/desktop/agent/initialization_loop.hpp"

#include <chrono>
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
                                     std::shared_ptr<StartupTimings> timings,
                                     std::function<void(Bridge&)> every_second,
                                     std::function<void(const std::string&)> failed) {
  std::thread([bridge = std::move(bridge), timings = std::move(timings),
               every_second = std::move(every_second), failed = std::move(failed)] {
    if (auto ready = initialize_agent(bridge, timings); !ready) {
      if (failed) failed(ready.error());
      return;
    }
    if (!every_second) return;
    for (;;) {
      {
        auto held = bridge.lock();
        if (!held) return;
        every_second(*held);
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }).detach();
}

}  // namespace ostrel::desktop::agent
