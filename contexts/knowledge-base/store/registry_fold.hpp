#pragma once
// The quiet-period fold of a store's identity registry: appends to the
// registry's log keep saves cheap, and once no identity has changed for a
// quiet period the log is folded into the live file, so a vault at rest
// holds its identities in the live file alone (for another build, a backup
// or sync of that file, a cross-vault move reading it).
//
// One thread per store, started on the first change and waiting on a
// deadline; `fire` runs on it, outside this object's mutex.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace ostrel::kb {

// About two seconds without an identity change.
inline constexpr std::chrono::milliseconds kRegistryQuietPeriod{2000};
// Work on the store (a walk of listings) puts a due fold off, by at most
// this many periods after the first change it folds.
inline constexpr int kRegistryFoldMostPeriodsLate = 10;

// The quiet period stores opened from now on use (tests shorten it).
void set_registry_quiet_period(std::chrono::milliseconds period);
std::chrono::milliseconds registry_quiet_period();

class QuietFold {
 public:
  using Clock = std::chrono::steady_clock;
  explicit QuietFold(std::function<void()> fire, std::chrono::milliseconds period)
      : fire_(std::move(fire)), period_(period) {}
  ~QuietFold() { stop(); }
  QuietFold(const QuietFold&) = delete;
  QuietFold& operator=(const QuietFold&) = delete;

  // A change: `fire` runs once a full period passes without another.
  void changed();
  // Store work at `now` that changed no identity: a fold due sooner waits
  // a period after it, so that it does not hold the store's lock in the
  // middle of a walk, but never past kRegistryFoldMostPeriodsLate periods
  // after the first change it folds.
  void busy(Clock::time_point now = Clock::now());
  // When the next fold is due, if one is.
  std::optional<Clock::time_point> due();
  // Until no fold is due or running; false when `timeout` passed first.
  bool wait_settled(Clock::duration timeout);
  // Ends the thread; a fold still due is dropped (the caller folds).
  void stop();

 private:
  void run();

  std::function<void()> fire_;
  const std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable settled_;
  std::optional<Clock::time_point> due_;
  // The latest a busy store may put the due fold off to.
  Clock::time_point latest_{};
  bool firing_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ostrel::kb
