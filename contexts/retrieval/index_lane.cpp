/*
 * Runs changes on one worker thread, which start() creates when first needed. Each entry sits in
 * two queues at once: work() drains waiting_, claim() drains unclaimed_. One mutex guards both
 * queues and the entries' flags; the worker lets go of it while a change runs, then sets done and
 * wakes the claims.
 */
#include "contexts/retrieval/index_lane.hpp"

#include <algorithm>
#include <system_error>

namespace ostrel::retrieval {

IndexLane::~IndexLane() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool IndexLane::start(BegunChange change) {
  auto entry = std::make_shared<Entry>(Entry{std::move(change)});
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    if (!thread_.joinable()) {
      try {
        // Created before anything is queued, so a failure leaves no entry behind and the next
        // start() tries again.
        thread_ = std::thread([this] { work(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    waiting_.push_back(entry);
    unclaimed_.push_back(std::move(entry));
    ++started_;
  }
  queued_.notify_one();
  return true;
}

void IndexLane::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    queued_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    // Testing the queue rather than stopping_ lets changes still queued at shutdown run first.
    if (waiting_.empty()) return;
    auto entry = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    bool complete = false;
    // A run that throws counts as incomplete; done is still set, or its claim would wait forever.
    try {
      complete = run_(entry->change);
    } catch (...) {
    }
    lock.lock();
    entry->complete = complete;
    entry->done = true;
    finished_.notify_all();
  }
}

std::optional<bool> IndexLane::claim(const std::function<bool(const BegunChange&)>& is_it) {
  std::unique_lock lock(mutex_);
  if (unclaimed_.empty()) return std::nullopt;
  auto found = std::find_if(unclaimed_.begin(), unclaimed_.end(),
                            [&](const auto& entry) { return is_it(entry->change); });
  if (found == unclaimed_.end()) {
    // A shared copy, since another claim may erase the entry while the wait has released the lock.
    auto last = unclaimed_.back();
    finished_.wait(lock, [&] { return last->done; });
    // Those begun meanwhile stay for their own claims.
    if (auto at = std::find(unclaimed_.begin(), unclaimed_.end(), last); at != unclaimed_.end())
      unclaimed_.erase(unclaimed_.begin(), std::next(at));
    return std::nullopt;
  }
  auto entry = *found;
  unclaimed_.erase(unclaimed_.begin(), std::next(found));
  finished_.wait(lock, [&] { return entry->done; });
  return entry->complete;
}

std::uint64_t IndexLane::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

}  // namespace ostrel::retrieval
