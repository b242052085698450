/*
 * Runs the agent's start-up on an executor task, then calls a function about once a second until a
 * stop is requested or the bridge is gone. The task holds the bridge only weakly and locks it for
 * each use. Start-up must succeed before the first periodic call.
 */
#include "apps/desktop/agent/initialization_loop.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "apps/desktop/shell/startup_timings.hpp"

namespace ostrel::desktop::agent {

core::Status<std::string> initialize_agent(const std::weak_ptr<Bridge>& bridge,
                                           const std::shared_ptr<StartupTimings>& timings) {
  // This share keeps the bridge alive until initialize_startup has returned.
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

bool start_agent_initialization_loop(webview::Executor& executor, std::weak_ptr<Bridge> bridge,
                                     std::shared_ptr<StartupTimings> timings,
                                     std::function<void(Bridge&)> every_second,
                                     std::function<void(const std::string&)> failed) {
  return executor.post_stoppable([bridge = std::move(bridge), timings = std::move(timings),
                                  every_second = std::move(every_second),
                                  failed = std::move(failed)](const std::stop_token& stop) {
    // Started as the program ends: no handshake to hold that end up.
    if (stop.stop_requested()) return;
    // A bridge already gone also ends here, with "host_unavailable".
    if (auto ready = initialize_agent(bridge, timings); !ready) {
      if (failed) failed(ready.error());
      return;
    }
    if (!every_second) return;
    std::mutex mutex;
    std::condition_variable_any woken;
    while (!stop.stop_requested()) {
      {
        // The share is dropped before the wait, so the idle second does not keep the bridge alive.
        auto held = bridge.lock();
        if (!held) return;
        every_second(*held);
      }
      // The mutex guards no data; the wait merely requires a lock. The predicate is always false,
      // so only a stop request or the full second ends the wait.
      std::unique_lock lock(mutex);
      (void)woken.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    }
  });
}

}  // namespace ostrel::desktop::agent
