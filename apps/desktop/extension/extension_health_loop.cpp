/*
 * Supervises the extension runtime from a thread of its own: the loop calls tick, sleeps for the
 * interval and ends when tick returns false. A tick holds a strong reference to the bridge while
 * it works, so the bridge cannot vanish halfway through a step, and it passes the agent host's
 * state on through that same bridge. The tick counter belongs to the object moved into the thread,
 * so it needs no lock.
 */
#include "apps/desktop/extension/extension_health_loop.hpp"

#include <cstdio>
#include <thread>

#include "platform/core/json.hpp"
#include "platform/core/thread_owner.hpp"

namespace ostrel::desktop::extension {

ExtensionHealthTicks::ExtensionHealthTicks(std::weak_ptr<VeskoBridge> bridge,
                                           std::optional<AgentHostProbe> agent)
    : bridge_(std::move(bridge)), agent_(std::move(agent)) {}

bool verifier_ready(const Json& reply) {
  if (!reply.is_object()) return false;
  auto it = reply.find("visualVerifier");
  return it != reply.end() && it->is_string() && it->get_ref<const std::string&>() == "ready";
}

bool ExtensionHealthTicks::tick() {
  auto bridge = bridge_.lock();
  if (!bridge) return false;
  bridge->reconcile_health();
  if (agent_ && (!agent_->present || agent_->present())) {
    bool ready = false;
    // A probe that throws or is empty counts as not ready, and the runtime still gets a report for
    // this tick.
    try {
      ready = agent_->ready && agent_->ready();
    } catch (...) {
      ready = false;
    }
    (void)bridge->observe_tabra_agent_runtime(ready);
    if (counter_ == 0 && ready && agent_->health) {
      if (auto reply = agent_->health())
        (void)bridge->observe_tabra_verifier(verifier_ready(*reply));
    }
  }
  bridge.reset();
  // Runs 0 to 9 and back to 0, so the verifier's turn at 0 comes every tenth tick.
  counter_ = static_cast<std::uint8_t>(counter_ + 1 == 10 ? 0 : counter_ + 1);
  return true;
}

void start_extension_health_loop(std::weak_ptr<VeskoBridge> bridge,
                                 std::optional<AgentHostProbe> agent,
                                 std::chrono::milliseconds interval) {
  // The loop ends once the bridge is gone; the process's owner joins it then.
  if (!core::ThreadOwner::process().start(
          [ticks = ExtensionHealthTicks(std::move(bridge), std::move(agent)), interval]() mutable {
            while (ticks.tick()) std::this_thread::sleep_for(interval);
          }))
    std::fputs("[extension] no thread for the health checks\n", stderr);
}

}  // namespace ostrel::desktop::extension
