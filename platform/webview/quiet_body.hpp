#pragma once
// A reply body of background work that waits while a person types. The
// webview moves a body to the page's process a few KiB per message, and the
// page's own thread takes each one on its way to the script that asked; a
// reply of megabytes read out while keys come queues thousands of them
// ahead of those keys. The page holds its own background work back until
// the keys pause; this does the same for the reply's way to it.
//
// Backends report each key a person presses in any window (`note_input`);
// the reader waits, before each part, until none came for `kInputQuiet`.
// A backend waits for that on its loop's timer where it can, so a held body
// keeps no thread; `read` waits on the calling thread otherwise.
#include <chrono>
#include <functional>
#include <string>

#include "platform/core/give_way.hpp"
#include "platform/webview/uri_scheme.hpp"

namespace ostrel::webview {

using InputClock = std::chrono::steady_clock;

// As long as the page waits after a key before its own background work.
inline constexpr std::chrono::milliseconds kInputQuiet{700};
// Smaller bodies are a handful of messages: they go at once.
inline constexpr std::size_t kQuietBodyMinimum = 256u << 10;

// A key pressed now; safe from any thread.
void note_input();
// When the last key was pressed (the clock's epoch before any).
InputClock::time_point last_input();

struct QuietWait {
  std::function<InputClock::time_point()> now = [] { return InputClock::now(); };
  std::function<InputClock::time_point()> last = [] { return last_input(); };
  std::function<void(InputClock::time_point)> wait_until;  // unset: the thread sleeps
};

// A step of background work waits this long after a key: the key's frame is
// painted meanwhile, and the work goes on in the pauses between keys.
inline constexpr std::chrono::milliseconds kKeyPaint{50};

// The background lane's policy between steps: while the last key came less
// than kKeyPaint ago, waits until kKeyPaint after it. Waits once, so the
// work goes on even under keys that never pause, a step at a time.
void give_way_to_keys(const QuietWait& wait = {});

// All one command of the lane waits for keys, at most: once the time is
// spent its steps go on at the lane's lowered priority. Only work that holds
// no vault gives way, so a save or a search never waits behind these waits.
inline constexpr std::chrono::milliseconds kGiveWayBudget{2000};

// give_way_to_keys for one command, until its waits came to kGiveWayBudget.
core::GiveWayPolicy give_way_to_keys_within_budget(QuietWait wait = {});

// `text` as a streamed body of known length, each part of it read out only
// once no key came for kInputQuiet; `held_for` tells how long that still is.
StreamBody quiet_body(std::string text, QuietWait wait = {});

}  // namespace ostrel::webview
