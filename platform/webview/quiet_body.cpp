/*
 * Delays background work around key presses. note_input stores the time of the last key in one
 * process-wide atomic; give_way_to_keys pauses a step of work once, briefly, after that time,
 * while quiet_body's reader waits before each part until keys have paused for longer. Clock, last
 * key and waiting all come through QuietWait, so a caller can replace them.
 */
#include "platform/webview/quiet_body.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

namespace ostrel::webview {
namespace {

// InputClock ticks since its epoch, 0 until the first key. Relaxed order is enough, as no other
// data is published with it.
std::atomic<InputClock::rep> last_key{0};

}  // namespace

void note_input() {
  last_key.store(InputClock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

InputClock::time_point last_input() {
  return InputClock::time_point(InputClock::duration(last_key.load(std::memory_order_relaxed)));
}

void give_way_to_keys(const QuietWait& wait) {
  const auto due = wait.last() + kKeyPaint;
  if (wait.now() >= due) return;
  if (wait.wait_until) {
    wait.wait_until(due);
  } else {
    std::this_thread::sleep_until(due);
  }
}

core::GiveWayPolicy give_way_to_keys_within_budget(QuietWait wait) {
  // Shared, so copies of the returned policy spend one budget.
  auto left = std::make_shared<InputClock::duration>(kGiveWayBudget);
  return [wait = std::move(wait), left] {
    // The last wait may overrun: with 10 ms left, a step can still wait up to 50 ms.
    if (*left <= InputClock::duration::zero()) return;
    const auto start = wait.now();
    give_way_to_keys(wait);
    *left -= wait.now() - start;
  };
}

StreamBody quiet_body(std::string text, QuietWait wait) {
  struct State {
    std::string text;
    QuietWait wait;
    std::size_t at = 0;
  };
  auto state = std::make_shared<State>(State{std::move(text), std::move(wait)});
  const std::uint64_t length = state->text.size();
  BodyReader read = [state](std::span<std::uint8_t> buffer) -> core::Result<std::size_t> {
    State& s = *state;
    if (s.at >= s.text.size() || buffer.empty()) return std::size_t{0};
    // A key that comes while waiting moves the moment on.
    for (;;) {
      const auto due = s.wait.last() + kInputQuiet;
      if (s.wait.now() >= due) break;
      if (s.wait.wait_until) {
        s.wait.wait_until(due);
      } else {
        std::this_thread::sleep_until(due);
      }
    }
    const std::size_t n = std::min(buffer.size(), s.text.size() - s.at);
    std::memcpy(buffer.data(), s.text.data() + s.at, n);
    s.at += n;
    return n;
  };
  auto held_for = [state] {
    const auto left = state->wait.last() + kInputQuiet - state->wait.now();
    // Rounded up, so a timer set from it does not fire before the quiet moment: 0.2 ms left gives
    // 1 ms, not 0.
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(left),
                    std::chrono::milliseconds{0});
  };
  return StreamBody{length, std::move(read), std::move(held_for)};
}

}  // namespace ostrel::webview
