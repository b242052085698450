#include "contexts/knowledge-base/store/registry_fold.hpp"
#include "platform/core/invariant.hpp"

#include <algorithm>
#include <atomic>

namespace ostrel::kb {
namespace {

std::atomic<std::int64_t> quiet_period_ms{kRegistryQuietPeriod.count()};

}  // namespace

void set_registry_quiet_period(std::chrono::milliseconds period) {
  quiet_period_ms.store(period.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds registry_quiet_period() {
  return std::chrono::milliseconds(quiet_period_ms.load(std::memory_order_relaxed));
}

void QuietFold::changed() {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  const auto now = Clock::now();
  const bool was_due = due_.has_value();
  if (!was_due) latest_ = now + period_ * kRegistryFoldMostPeriodsLate;
  due_ = now + period_;
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { run(); });
  } else if (!was_due) {
    // A thread waiting for an earlier time finds the new one ahead when it
    // wakes and waits on, as after `busy`: only one waiting for any change
    // is woken, not the thread on every change.
    wake_.notify_one();
  }
}

void QuietFold::busy(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!due_) return;
  // The thread wakes at the old time, finds the new one ahead and waits on.
  due_ = std::max(*due_, std::min(now + period_, latest_));
}

std::optional<QuietFold::Clock::time_point> QuietFold::due() {
  std::lock_guard lock(mutex_);
  return due_;
}

bool QuietFold::wait_settled(Clock::duration timeout) {
  std::unique_lock lock(mutex_);
  return settled_.wait_for(lock, timeout, [&] { return !due_ && !firing_; });
}

void QuietFold::stop() {
  std::thread ending;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    due_.reset();
    ending = std::move(thread_);
  }
  wake_.notify_all();
  // The fold's own thread never stops it: `fire` runs outside this object.
  OSTREL_ASSERT(!ending.joinable() || ending.get_id() != std::this_thread::get_id());
  if (ending.joinable()) ending.join();
  settled_.notify_all();
}

void QuietFold::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!due_) {
      wake_.wait(lock);
      continue;
    }
    if (Clock::now() < *due_) {
      wake_.wait_until(lock, *due_);
      continue;
    }
    due_.reset();
    firing_ = true;
    lock.unlock();
    fire_();
    lock.lock();
    firing_ = false;
    settled_.notify_all();
  }
}

}  // namespace ostrel::kb
