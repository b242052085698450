#pragma once
// HandshakeGate: the outcome of the agent host's start-up handshake. Until
// one is stored, gated requests wait here (each at most its own time-out);
// the first outcome stored wins and never changes. validate_handshake checks
// that the host echoed this desktop's build, protocol and generation.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/json_fwd.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop::agent {

inline constexpr std::string_view kHandshakeBuildVersion = "0.1.0";
inline constexpr std::string_view kDesktopProtocol = "runvale-desktop/v1";
inline constexpr std::chrono::seconds kHandshakeWait{30};

class HandshakeGate {
 public:
  // Success, or the failure text.
  using Outcome = core::Status<std::string>;

  void complete(Outcome outcome);
  // The stored outcome; "host_unavailable" when none arrives in time.
  Outcome wait_for(std::chrono::milliseconds timeout);
  Outcome wait() { return wait_for(kHandshakeWait); }
  bool ready();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Outcome> outcome_;
};

core::Json handshake_input(std::string_view generation);
core::Status<std::string> validate_handshake(const core::Json& result, std::string_view generation);

}  // namespace ostrel::desktop::agent
