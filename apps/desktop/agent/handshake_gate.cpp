/*
 * Lets threads block until a one-time result is stored, and builds and checks the three values
 * exchanged in the handshake. The mutex guards the optional outcome, and the condition variable
 * wakes those waiting for it. handshake_input and validate_handshake use the same constants, so
 * both sides of the exchange change together.
 */
#include "apps/desktop/agent/handshake_gate.hpp"

#include "platform/core/json.hpp"

namespace ostrel::desktop::agent {

void HandshakeGate::complete(Outcome outcome) {
  std::lock_guard lock(mutex_);
  if (outcome_) return;
  outcome_ = std::move(outcome);
  // Wakes every waiter, since each one needs its own copy of the outcome.
  changed_.notify_all();
}

HandshakeGate::Outcome HandshakeGate::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // One deadline for the whole wait: spurious wake-ups never extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // An outcome already stored returns at once, even with a zero time-out. A time-out stores
  // nothing, so a later call can still get the real outcome.
  if (!changed_.wait_until(lock, deadline, [&] { return outcome_.has_value(); }))
    return core::fail(std::string("host_unavailable"));
  return *outcome_;
}

bool HandshakeGate::ready() {
  std::lock_guard lock(mutex_);
  // False both while nothing is stored and after a stored failure.
  return outcome_ && outcome_->has_value();
}

core::Json handshake_input(std::string_view generation) {
  return core::Json{{"buildVersion", std::string(kHandshakeBuildVersion)},
                    {"protocolVersion", std::string(kDesktopProtocol)},
                    {"generation", std::string(generation)}};
}

core::Status<std::string> validate_handshake(const core::Json& result,
                                             std::string_view generation) {
  auto equals = [&](const char* key, std::string_view expected) {
    auto it = result.find(key);
    return it != result.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
  };
  // Further members of the result are ignored.
  if (result.is_object() && equals("buildVersion", kHandshakeBuildVersion) &&
      equals("protocolVersion", kDesktopProtocol) && equals("generation", generation))
    return {};
  return core::fail(std::string("protocol_conflict"));
}

}  // namespace ostrel::desktop::agent
