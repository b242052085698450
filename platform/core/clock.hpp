#pragma once
// The clocks every part reads: the wall clock, in the units stored
// timestamps use, the kernel's coarse wall clock that stamps file times, and
// the monotonic clock. Nothing outside this header reads a clock itself.
#include <time.h>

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

// Unix seconds, truncated, signed: for arithmetic against time_t values
// other libraries give (dates parsed from headers, local calendar days).
inline std::int64_t unix_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(wall_clock_now().time_since_epoch()).count();
}

// Wall-clock time in nanoseconds since 1970.
inline std::int64_t wall_clock_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The kernel's coarse wall clock, the one that stamps a file's modification
// and change times: a write made now shows times no later than this, so it
// is what to compare a file's times against.
inline std::int64_t coarse_wall_clock_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Monotonic time for ageing and timeouts; never goes backwards.
inline std::chrono::steady_clock::time_point monotonic_now() {
  return std::chrono::steady_clock::now();
}

inline std::int64_t monotonic_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace ostrel::core
