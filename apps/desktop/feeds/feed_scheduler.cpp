/*
 * Refreshes due subscriptions on a thread of its own and lets other threads stop it or ask for a
 * tick at once. Each round locks the bridge, marks a tick as started, refreshes under a permit,
 * marks the tick as ended and sleeps. Callers and the thread meet in SchedulerControl: atomics
 * carry the stop and end state, and the mutex guards the wake mark and the tick results that
 * tick_now waits for.
 */
#include "apps/desktop/feeds/feed_scheduler.hpp"

#include <system_error>

#include "apps/desktop/feeds/feed_bridge.hpp"
#include "contexts/feed/application/service.hpp"
#include "platform/core/json.hpp"
#include "platform/core/thread_name.hpp"

namespace ostrel::desktop::feeds {

void SchedulerControl::request_stop() {
  stop_.store(true, std::memory_order_release);
  // Taking the mutex closes the gap between a sleeper's look at stop_ and its wait; a notify
  // falling in that gap would be lost until the step ran out.
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

void SchedulerControl::tick_started() {
  std::lock_guard lock(mutex_);
  ++started_;
  // This tick answers a wake asked for before it: leaving the mark would
  // run a second tick straight after it.
  wake_ = false;
}

void SchedulerControl::tick_ended(bool changed) {
  std::lock_guard lock(mutex_);
  ++ended_;
  last_changed_ = changed;
  changed_.notify_all();
}

void SchedulerControl::ended(bool failed) {
  // Stored before finished_, so whoever sees finished() true also reads the final failed().
  failed_.store(failed, std::memory_order_release);
  finished_.store(true, std::memory_order_release);
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

void SchedulerControl::sleep_between_ticks() {
  std::unique_lock lock(mutex_);
  // 60,000 ms gives 600 steps; an interval below 100 ms gives none, and the next tick follows
  // without a sleep.
  const auto steps = interval_ / kSchedulerSleepStep;
  for (std::int64_t step = 0; step < steps; ++step) {
    if (stop_requested()) return;
    if (wake_) {
      wake_ = false;
      return;
    }
    changed_.wait_for(lock, kSchedulerSleepStep);
  }
}

core::Result<SchedulerControl::TickReport> SchedulerControl::tick_now(
    std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  // A tick running now began before the wake: the one after it counts.
  const std::uint64_t target = started_ + 1;
  wake_ = true;
  changed_.notify_all();
  const bool done =
      changed_.wait_for(lock, deadline, [&] { return ended_ >= target || finished(); });
  // With tick 5 running, target is 6, so the end of tick 5 does not count. ended_ is compared
  // again because a finished thread also ends the wait.
  if (!done || ended_ < target) return core::fail(std::string("feed_scheduler_unavailable"));
  return TickReport{ended_, last_changed_};
}

void run_scheduler(std::shared_ptr<SchedulerControl> control, std::weak_ptr<FeedBridge> weak) {
  const core::OrderedJson payload{{"source", "feed-owner"}};
  try {
    while (true) {
      if (control->stop_requested()) break;
      {
        // The strong reference lasts for this block only, so the sleep does not keep the bridge
        // alive.
        auto bridge = weak.lock();
        if (!bridge) break;
        if (bridge->gate().blocked()) break;
        control->tick_started();
        bool changed = false;
        if (auto permit = bridge->gate().permit()) {
          if (auto service = bridge->service(*permit)) {
            auto refreshed = (*service)->refresh_due(*permit);
            if (refreshed && *refreshed) {
              changed = true;
              if (const auto& emit = bridge->app().emit) {
                emit("ostrel-feed-signals-changed", payload);
                emit("ostrel-feed-subscriptions-changed", payload);
              }
            }
          }
        }
        // Also reached when the permit, the service or the refresh failed, so a waiting tick_now
        // still gets its report.
        control->tick_ended(changed);
      }
      control->sleep_between_ticks();
    }
  } catch (...) {
    // A tick that threw never reached tick_ended; this call releases whoever waits for it.
    control->ended(true);
    return;
  }
  control->ended(false);
}

core::Result<Scheduler> start_scheduler_thread(std::weak_ptr<FeedBridge> bridge,
                                               std::chrono::milliseconds interval) {
  Scheduler scheduler;
  scheduler.control = std::make_shared<SchedulerControl>(interval);
  try {
    scheduler.handle = std::thread([control = scheduler.control, bridge = std::move(bridge)] {
      core::set_current_thread_name("ostrel-feed-sch");
      run_scheduler(control, bridge);
    });
  } catch (const std::system_error&) {
    return core::fail(std::string("feed_scheduler_unavailable"));
  }
  // The handle must be joined or detached before it is destroyed, or std::thread ends the program.
  return scheduler;
}

}  // namespace ostrel::desktop::feeds
