#pragma once
// A reply body handed out at a bounded rate. The webview moves a body to
// the page's process a few KiB per message, and the page's own thread takes
// each one on its way to the script that asked; a reply of megabytes read
// out at once queues thousands of them ahead of the keys a person types
// meanwhile. Read out at this rate, each waits behind a few at most.
//
// The reader runs where the backend reads a streamed body (off the main
// loop); it waits there until a part is due, counted from its first read.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/webview/uri_scheme.hpp"

namespace ostrel::webview {

// Bytes a second: far more than a background reply needs, far less than
// the page's thread can take beside its own work.
inline constexpr std::size_t kPacedBodyRate = 16u << 20;
// Smaller bodies are a handful of messages: they go at once.
inline constexpr std::size_t kPacedBodyMinimum = 256u << 10;

struct Pacing {
  using Clock = std::chrono::steady_clock;
  std::size_t rate = kPacedBodyRate;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(Clock::time_point)> wait_until;  // unset: the thread sleeps
};

// `text` as a streamed body of known length, each part of it read out no
// sooner than `pacing.rate` allows.
StreamBody paced_body(std::string text, Pacing pacing = {});

}  // namespace ostrel::webview
