#pragma once
#include <chrono>
#include <cstdint>

namespace ostrel::core {

// Wall-clock time as Unix milliseconds, the unit of every stored timestamp.
inline std::int64_t unix_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The same for timestamps stored unsigned: 0 before 1970.
inline std::uint64_t unix_millis_unsigned() {
  const std::int64_t ms = unix_millis();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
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
