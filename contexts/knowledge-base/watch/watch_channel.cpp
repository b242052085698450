/*
 * Collects changes under one mutex and releases them as settled bursts. Pushes and loss marks open
 * a burst or extend it, while next_burst sleeps until it is due, full or stopped.
 */
#include "contexts/knowledge-base/watch/watch_channel.hpp"

#include <algorithm>

namespace ostrel::kb {

void WatchChannel::open_burst(Clock::time_point now) {
  if (!open_) {
    open_ = true;
    first_ = now;
    ready_.notify_one();
  }
  last_ = now;
}

void WatchChannel::push(const std::vector<WatchEvent>& events) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  open_burst(Clock::now());
  for (const auto& event : events) {
    // With the default limit, the 65537th distinct path clears the 65536 waiting and then goes in
    // alone. A path already waiting adds nothing and never triggers this.
    if (pending_.size() >= limits_.max_pending_paths && !pending_.contains(event.rel_path)) {
      pending_.clear();
      lost_ = true;
    }
    pending_.try_emplace(event.rel_path, event.change);
  }
  if (pending_.size() >= limits_.max_burst_paths) ready_.notify_one();
}

void WatchChannel::mark_lost() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  open_burst(Clock::now());
  lost_ = true;
}

void WatchChannel::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  ready_.notify_all();
}

std::optional<WatchBurst> WatchChannel::next_burst() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return open_ || stopped_; });
  for (;;) {
    if (stopped_) return std::nullopt;
    const auto now = Clock::now();
    // The due time is worked out again after every wake, because later pushes move last_; first_
    // stays put and caps the wait.
    const auto due = std::min(last_ + limits_.quiet, first_ + limits_.max_wait);
    if (now >= due || pending_.size() >= limits_.max_burst_paths) break;
    ready_.wait_until(lock, due);
  }
  WatchBurst burst;
  burst.events.reserve(pending_.size());
  for (auto& [path, change] : pending_) burst.events.push_back(WatchEvent{path, change});
  burst.lost = lost_;
  pending_.clear();
  open_ = false;
  lost_ = false;
  return burst;
}

std::size_t WatchChannel::pending_paths() {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

}  // namespace ostrel::kb
