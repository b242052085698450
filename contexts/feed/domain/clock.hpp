#pragma once
// The one wall clock the feed reads for every time it writes or compares
// (stored timestamps, due times, "today"): core's clock, unless a test has
// set one (FeedTestClock). Times are Unix milliseconds, 0 before 1970, and
// are stored as core::utc_text writes them ("YYYY-MM-DDTHH:MM:SS.mmmZ"), so
// text order is time order and no stored time comes from SQLite's clock.
#include <atomic>
#include <cstdint>
#include <string>

namespace ostrel::feed {

// The feed's clock now.
std::uint64_t now_millis();
// now_millis() as core::utc_text writes it.
std::string now_iso();
// The local calendar day of now_millis() as "YYYY-MM-DD" (SQLite's
// date(..., 'localtime') form).
std::string local_day_now();

// While alive, the feed's clock reads this value instead of core's clock;
// the previous clock comes back when it goes. Set it before the threads that
// read the clock start; set() and advance() may run beside them.
class FeedTestClock {
 public:
  explicit FeedTestClock(std::uint64_t millis);
  ~FeedTestClock();
  FeedTestClock(const FeedTestClock&) = delete;
  FeedTestClock& operator=(const FeedTestClock&) = delete;

  void set(std::uint64_t millis) { millis_.store(millis, std::memory_order_relaxed); }
  void advance(std::uint64_t millis) { millis_.fetch_add(millis, std::memory_order_relaxed); }
  std::uint64_t read() const { return millis_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> millis_;
  const FeedTestClock* previous_;
};

}  // namespace ostrel::feed
