#include "platform/webview/executor.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace ostrel::webview {
namespace {

constexpr char kPoolThreadName[] = "ostrel-blocking";  // 15 bytes: the Linux limit
constexpr std::chrono::seconds kSurplusLinger{5};

// Shared with the worker threads, so it outlives the last of them even when
// the pool object is gone.
struct PoolState {
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable drained;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t idle_limit = 0;
  std::size_t max_threads = 0;
  bool stopping = false;
};

// The pool whose worker this thread is, so a pool released by one of its
// own tasks does not wait for that task's thread.
thread_local const PoolState* current_pool = nullptr;

void worker(std::shared_ptr<PoolState> state) {
  pthread_setname_np(pthread_self(), kPoolThreadName);
  current_pool = state.get();
  std::unique_lock lock(state->mutex);
  for (;;) {
    while (state->queue.empty() && !state->stopping) {
      // Threads beyond the idle allowance linger a while before ending, so
      // bursts do not pay for a thread start per task.
      const bool surplus = state->idle >= state->idle_limit;
      ++state->idle;
      bool woken = true;
      if (surplus) {
        woken = state->work.wait_for(lock, kSurplusLinger) == std::cv_status::no_timeout;
      } else {
        state->work.wait(lock);
      }
      --state->idle;
      if (!woken && state->queue.empty() && !state->stopping) {
        --state->threads;
        state->drained.notify_all();
        return;
      }
    }
    if (state->queue.empty()) break;  // stopping and drained
    auto task = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    // Tasks report their own failures; one that throws must not take the
    // pool thread (and the process) with it.
    try {
      task();
    } catch (...) {
    }
    task = nullptr;
    lock.lock();
  }
  --state->threads;
  state->drained.notify_all();
}

class ElasticPool final : public Executor {
 public:
  ElasticPool(std::size_t idle_threads, std::size_t max_threads)
      : state_(std::make_shared<PoolState>()) {
    state_->idle_limit = idle_threads;
    state_->max_threads = max_threads == 0 ? 1 : max_threads;
  }

  ~ElasticPool() override {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->work.notify_all();
    const std::size_t self = current_pool == state_.get() ? 1 : 0;
    state_->drained.wait(lock, [&] { return state_->threads == self; });
  }

  bool post(std::function<void()> task) override {
    std::unique_lock lock(state_->mutex);
    if (state_->stopping) return false;
    state_->queue.push_back(std::move(task));
    // A waiting thread per queued task, or a new thread.
    if (state_->queue.size() > state_->idle && state_->threads < state_->max_threads) {
      try {
        std::thread(worker, state_).detach();
        ++state_->threads;
      } catch (const std::system_error&) {
        if (state_->threads == 0) {
          state_->queue.pop_back();
          return false;
        }
      }
    }
    state_->work.notify_one();
    return true;
  }

 private:
  std::shared_ptr<PoolState> state_;
};

}  // namespace

std::shared_ptr<Executor> make_thread_pool(std::size_t idle_threads, std::size_t max_threads) {
  return std::make_shared<ElasticPool>(idle_threads, max_threads);
}

}  // namespace ostrel::webview
