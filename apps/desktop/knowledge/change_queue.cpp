/*
 * Takes vault changes from the calling threads and applies them one at a time, in order of
 * arrival, on a worker thread that runs the callbacks with the mutex released. When too many wait,
 * they are dropped in favour of one overflow call.
 */
#include "apps/desktop/knowledge/change_queue.hpp"

#include <utility>

#include "platform/core/thread_name.hpp"

namespace ostrel::desktop::knowledge {

ChangeQueue::ChangeQueue(Apply apply, Overflow overflow, std::size_t limit)
    : apply_(std::move(apply)), overflow_(std::move(overflow)), limit_(limit) {
  // Started in the body, once the callbacks and limit that run() reads are set.
  thread_ = std::thread([this] { run(); });
}

ChangeQueue::~ChangeQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ChangeQueue::push(kb::VaultChangeEvent change) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // With a limit of 2, a third waiting change drops all three, itself included.
    if (queue_.size() >= limit_) {
      // Everything waiting is superseded by the rebuild.
      queue_.clear();
      overflowed_ = true;
    } else {
      queue_.push_back(std::move(change));
    }
  }
  changed_.notify_all();
}

void ChangeQueue::mark_overflow() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.clear();
    overflowed_ = true;
  }
  changed_.notify_all();
}

void ChangeQueue::wait_idle() {
  std::unique_lock lock(mutex_);
  // busy_ covers a change already taken off the queue but still being applied.
  changed_.wait(lock, [&] { return stopping_ || (queue_.empty() && !overflowed_ && !busy_); });
}

void ChangeQueue::run() {
  core::set_current_thread_name("ostrel-vaultidx");
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || overflowed_ || !queue_.empty(); });
    // Changes still queued at this point are not applied.
    if (stopping_) return;
    busy_ = true;
    if (overflowed_) {
      // Cleared before unlocking, so an overflow during the callback causes another call.
      overflowed_ = false;
      lock.unlock();
      try {
        if (overflow_) overflow_();
      } catch (...) {
      }
    } else {
      auto change = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        if (apply_) apply_(change);
      } catch (...) {
      }
    }
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace ostrel::desktop::knowledge
