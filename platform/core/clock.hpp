#pragma once
#include <chrono>
#include <cstdint>

namespace ostrel::core {

// The wall clock itself: the one place that reads it. For a time point kept
// as one (start-up timings) or a stamp at the clock's own resolution.
inline std::chrono::system_clock::time_point wall_clock_now() {
  return std::chrono::system_clock::now();
}

// Wall-clock time as Unix milliseconds, the unit of every stored timestamp.
inline std::int64_t unix_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(wall_clock_now().time_since_epoch()).count();
}

// The same for timestamps stored unsigned: 0 before 1970.
inline std::uint64_t unix_millis_unsigned() {
  const std::int64_t ms = unix_millis();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Unix seconds, truncated; 0 before 1970.
inline std::uint64_t unix_seconds_unsigned() { return unix_millis_unsigned() / 1000; }

// Monotonic time for ageing and timeouts; never goes backwards.
inline std::chrono::steady_clock::time_point monotonic_now() {
  return std::chrono::steady_clock::now();
}

inline std::int64_t monotonic_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace ostrel::core
