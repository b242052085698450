/*
 * Time has one source here: now_millis() takes the installed test clock if the atomic pointer
 * holds one, otherwise core's clock, and the ISO text and local day are both derived from that
 * number.
 */
#include "contexts/feed/domain/clock.hpp"

#include <ctime>

#include <fmt/format.h>

#include "platform/core/clock.hpp"
#include "platform/core/utc_time.hpp"

namespace ostrel::feed {
namespace {
std::atomic<const FeedTestClock*> g_test_clock{nullptr};
}  // namespace

std::uint64_t now_millis() {
  if (const FeedTestClock* set = g_test_clock.load(std::memory_order_acquire)) return set->read();
  return core::unix_millis_unsigned();
}

std::string now_iso() { return core::utc_text(now_millis()); }

std::string local_day_now() {
  const auto seconds = static_cast<std::time_t>(now_millis() / 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// Test clocks nest: the exchange remembers the clock it replaces, so they must be destroyed in
// reverse order of construction.
FeedTestClock::FeedTestClock(std::uint64_t millis)
    : millis_(millis), previous_(g_test_clock.exchange(this, std::memory_order_acq_rel)) {}

FeedTestClock::~FeedTestClock() { g_test_clock.store(previous_, std::memory_order_release); }

}  // namespace ostrel::feed
