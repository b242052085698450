#pragma once
// The feed scheduler: one background thread per activation that refreshes
// the subscriptions that are due, at once on start and then an interval (60
// seconds; tests may set another) after the end of each tick, and tells the
// UI when something changed. It holds the bridge only weakly, ends when the
// bridge is gone, when the gate is blocked (suspended, lapsed) or when asked
// to stop; a stop is seen within one 100 ms sleep step. Errors of a tick (no
// permit, a store that will not open, a failed refresh) skip the tick
// silently; the next one tries again.
//
// The sleep waits on a condition rather than sleeping blindly, so a test can
// cut it short: `tick_now` wakes the thread, which runs its next tick at
// once, and waits until a tick begun after the wake has ended. A tick that
// begins after a wake answers it, so a wake before the first tick adds no
// second one.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/core/result.hpp"

namespace ostrel::desktop::feeds {

class FeedBridge;

inline constexpr std::chrono::milliseconds kSchedulerInterval{60'000};
inline constexpr std::chrono::milliseconds kSchedulerSleepStep{100};

// Shared by the thread and the bridge's `Scheduler` record.
class SchedulerControl {
 public:
  explicit SchedulerControl(std::chrono::milliseconds interval) : interval_(interval) {}
  void request_stop();
  bool stop_requested() const { return stop_.load(std::memory_order_acquire); }
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  struct TickReport {
    std::uint64_t tick = 0;  // ticks ended so far
    bool changed = false;    // whether that tick told the UI of changes
  };
  // Wakes a sleeping thread and waits until a tick begun after the wake
  // has ended; "feed_scheduler_unavailable" when the thread ends first or
  // the deadline passes.
  core::Result<TickReport> tick_now(std::chrono::milliseconds deadline);

 private:
  friend void run_scheduler(std::shared_ptr<SchedulerControl> control,
                            std::weak_ptr<FeedBridge> bridge);
  void tick_started();
  void tick_ended(bool changed);
  void ended(bool failed);
  // One sleep of the interval in 100 ms steps; returns early on a stop or a
  // wake.
  void sleep_between_ticks();

  const std::chrono::milliseconds interval_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool wake_ = false;
  std::uint64_t started_ = 0;
  std::uint64_t ended_ = 0;
  bool last_changed_ = false;
};

// The bridge's record of the running thread.
struct Scheduler {
  std::shared_ptr<SchedulerControl> control;
  std::thread handle;
};

// Starts the thread; it owns `control` together with the caller.
core::Result<Scheduler> start_scheduler_thread(std::weak_ptr<FeedBridge> bridge,
                                               std::chrono::milliseconds interval);

// The thread's body (public for the thread start only).
void run_scheduler(std::shared_ptr<SchedulerControl> control, std::weak_ptr<FeedBridge> bridge);

}  // namespace ostrel::desktop::feeds
