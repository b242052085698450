/*
 * Turns a text into a body whose reader spaces its parts out over time. The reader and its copies
 * share one State, which owns the text, the offset reached and the time of the first read. Reads
 * change it without a lock, so two reads must not overlap.
 */
#include "platform/webview/paced_body.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

namespace ostrel::webview {

StreamBody paced_body(std::string text, Pacing pacing) {
  struct State {
    std::string text;
    Pacing pacing;
    std::size_t at = 0;
    std::optional<Pacing::Clock::time_point> start;
  };
  auto state = std::make_shared<State>(State{std::move(text), std::move(pacing)});
  const std::uint64_t length = state->text.size();
  BodyReader read = [state](std::span<std::uint8_t> buffer) -> core::Result<std::size_t> {
    State& s = *state;
    if (s.at >= s.text.size() || buffer.empty()) return std::size_t{0};
    const auto now = s.pacing.now();
    if (!s.start) s.start = now;
    // The part that starts at byte `at` is due at/rate seconds after the first read: at 16 MiB a
    // second, byte 8388608 is due after 0.5 s and byte 0 at once.
    const auto due =
        *s.start +
        std::chrono::duration_cast<Pacing::Clock::duration>(std::chrono::duration<double>(
            static_cast<double>(s.at) / static_cast<double>(s.pacing.rate)));
    if (now < due) {
      if (s.pacing.wait_until) {
        s.pacing.wait_until(due);
      } else {
        std::this_thread::sleep_until(due);
      }
    }
    const std::size_t n = std::min(buffer.size(), s.text.size() - s.at);
    std::memcpy(buffer.data(), s.text.data() + s.at, n);
    s.at += n;
    return n;
  };
  return StreamBody{length, std::move(read)};
}

}  // namespace ostrel::webview
