#pragma once
// The supervision thread of the extension runtime: every 500 ms one health
// step of the bridge, and, while an agent host is part of the program,
// its readiness (and on every tenth tick, counting the first, the visual
// verifier's state) passed on to the runtime. The thread holds only a weak
// reference and ends at the first tick after the bridge is gone.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "apps/desktop/extension/runtime_bridge.hpp"

namespace ostrel::desktop::extension {

struct AgentHostProbe {
  // Whether the agent host's process runs and its handshake is done.
  std::function<bool()> ready;
  // The agent host's "tabra.health" reply, or none when the exchange failed.
  std::function<std::optional<Json>()> health;
  // Whether an agent host bridge exists yet; a tick without one reports
  // nothing about the agent host. Empty: always.
  std::function<bool()> present;
};

class ExtensionHealthTicks {
 public:
  ExtensionHealthTicks(std::weak_ptr<VeskoBridge> bridge, std::optional<AgentHostProbe> agent);
  // One tick without the sleep; false once the bridge is gone.
  bool tick();
  std::uint8_t counter() const { return counter_; }

 private:
  std::weak_ptr<VeskoBridge> bridge_;
  std::optional<AgentHostProbe> agent_;
  std::uint8_t counter_ = 0;
};

// True exactly for a "visualVerifier" member holding the string "ready".
bool verifier_ready(const Json& reply);

// Starts the detached thread (ticks with `interval` between them).
void start_extension_health_loop(
    std::weak_ptr<VeskoBridge> bridge, std::optional<AgentHostProbe> agent,
    std::chrono::milliseconds interval = std::chrono::milliseconds(500));

}  // namespace ostrel::desktop::extension
