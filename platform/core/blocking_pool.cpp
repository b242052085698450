#include "platform/core/blocking_pool.hpp"

#include <algorithm>
#include <system_error>

#include "platform/core/invariant.hpp"
#include "platform/core/thread_name.hpp"
#include "platform/core/thread_priority.hpp"

namespace ostrel::core {

BlockingPool::BlockingPool(Options options) : options_(std::move(options)) {}

BlockingPool::~BlockingPool() { shutdown(); }

Status<> BlockingPool::post(Job job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return fail(std::string(kBlockingPoolShutDown));
  join_finished(lock);
  if (stopping_) return fail(std::string(kBlockingPoolShutDown));
  queue_.push_back(std::move(job));
  // Every queued job needs an idle thread of its own; otherwise start one.
  if (queue_.size() > idle_ && threads_.size() < options_.max_threads) {
    try {
      std::thread thread([this] { worker(); });
      auto id = thread.get_id();
      threads_.emplace(id, std::move(thread));
    } catch (const std::system_error&) {
      if (threads_.empty()) {
        queue_.pop_back();
        return fail(std::string(kBlockingPoolNoThread));
      }
      // Running threads will take the job when they are free.
    }
  }
  std::shared_ptr<Waiter> chosen;
  if (!idle_stack_.empty()) {
    chosen = std::move(idle_stack_.back());
    idle_stack_.pop_back();
    chosen->chosen = true;
  }
  // Woken after the lock is let go, a waiting thread takes the job at once
  // instead of waking only to wait for the lock again.
  lock.unlock();
  if (chosen) chosen->cv.notify_one();
  return {};
}

void BlockingPool::worker() {
  set_current_thread_name(options_.thread_name);
  // Refused (a kernel without the class): the jobs still run, at the
  // ordinary priority.
  if (options_.low_priority) (void)lower_current_thread_priority();
  auto self = std::make_shared<Waiter>();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A posted job has nobody to report to; the thread lives on.
      }
      job = nullptr;  // captured state is released outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    self->chosen = false;
    idle_stack_.push_back(self);
    auto deadline = std::chrono::steady_clock::now() + options_.idle_timeout;
    bool timed_out = false;
    while (!self->chosen && !stopping_ && !timed_out) {
      timed_out = self->cv.wait_until(lock, deadline) == std::cv_status::timeout;
    }
    if (!self->chosen) std::erase(idle_stack_, self);
    --idle_;
    // Idle too long with nothing to do: retire. A job that came as the
    // wait ran out is still taken.
    if (timed_out && !self->chosen && queue_.empty()) break;
  }
  auto node = threads_.extract(std::this_thread::get_id());
  OSTREL_ASSERT(!node.empty());
  finished_.push_back(std::move(node.mapped()));
  if (threads_.empty()) all_exited_.notify_all();
}

void BlockingPool::join_finished(std::unique_lock<std::mutex>& lock) {
  OSTREL_ASSERT(lock.owns_lock());
  if (finished_.empty()) return;
  std::vector<std::thread> done = std::move(finished_);
  finished_.clear();
  lock.unlock();
  // Each of these has left its loop and holds no lock: joins are short.
  for (auto& thread : done) thread.join();
  lock.lock();
}

void BlockingPool::shutdown() {
  std::unique_lock lock(mutex_);
  // A pool's own thread would wait for itself here forever.
  OSTREL_ASSERT(!threads_.contains(std::this_thread::get_id()));
  stopping_ = true;
  // Under the lock: a waiter stays in idle_stack_ until it has woken.
  for (auto& waiter : idle_stack_) waiter->cv.notify_one();
  all_exited_.wait(lock, [this] { return threads_.empty(); });
  join_finished(lock);
}

bool BlockingPool::on_pool_thread() const {
  std::lock_guard lock(mutex_);
  return threads_.contains(std::this_thread::get_id());
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

std::size_t BlockingPool::queued_count() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace ostrel::core
