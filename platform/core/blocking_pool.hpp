#pragma once
// An elastic pool for work that blocks: files, databases, child processes,
// network exchanges, and bodies that wait on the user (dialogs) or on a peer
// for an hour. A job never waits for a thread while the pool is below its
// cap: when every thread is busy a new one starts. Threads idle for longer
// than the idle timeout retire, so the pool shrinks back after a burst.
// A job goes to the thread that went idle last, whose stack and allocator
// cache are still warm; the ones idle longest are left to retire.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"

namespace ostrel::core {

inline constexpr std::size_t kBlockingPoolMaxThreads = 512;
inline constexpr std::chrono::milliseconds kBlockingPoolIdleTimeout{10'000};
inline constexpr std::string_view kBlockingPoolThreadName = "ostrel-blocking";

inline constexpr std::string_view kBlockingPoolShutDown = "blocking pool is shut down";
inline constexpr std::string_view kBlockingPoolNoThread = "blocking pool cannot start a thread";

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  struct Options {
    // Beyond this many threads, jobs queue until a thread is free.
    std::size_t max_threads = kBlockingPoolMaxThreads;
    std::chrono::milliseconds idle_timeout = kBlockingPoolIdleTimeout;
    std::string thread_name = std::string(kBlockingPoolThreadName);  // at most 15 bytes kept
    // Each thread lowers its own priority when it starts
    // (thread_priority.hpp): for background work that should yield the CPU
    // to the window. With max_threads 1 the pool is a lane that runs its
    // jobs one at a time, in the order posted.
    bool low_priority = false;
  };

  BlockingPool() : BlockingPool(Options{}) {}
  explicit BlockingPool(Options options);
  // Shuts down: see shutdown().
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on a pool thread. An exception escaping a posted job is
  // swallowed so it cannot take the thread down; use spawn to observe it.
  // Errors: kBlockingPoolShutDown, kBlockingPoolNoThread.
  Status<> post(Job job);

  // Runs `fn` and hands its result (or exception) over through a future.
  template <class F>
  Result<std::future<std::invoke_result_t<std::decay_t<F>>>> spawn(F&& fn) {
    using R = std::invoke_result_t<std::decay_t<F>>;
    std::packaged_task<R()> task(std::forward<F>(fn));
    auto future = task.get_future();
    OSTREL_TRY_VOID(post([task = std::move(task)]() mutable { task(); }));
    return future;
  }

  // Runs `fn` and then `on_done(result)` (or `on_done()` for void) on the
  // same pool thread.
  template <class F, class Done>
  Status<> spawn_then(F&& fn, Done&& on_done) {
    return post([fn = std::forward<F>(fn), on_done = std::forward<Done>(on_done)]() mutable {
      if constexpr (std::is_void_v<std::invoke_result_t<std::decay_t<F>>>) {
        fn();
        on_done();
      } else {
        on_done(fn());
      }
    });
  }

  // Refuses new jobs, lets the queued and running ones finish and joins
  // every thread. Idempotent. Must not be called from a pool job.
  void shutdown();

  // Whether the calling thread is one of this pool's threads.
  bool on_pool_thread() const;

  std::size_t thread_count() const;
  std::size_t idle_count() const;
  std::size_t queued_count() const;

 private:
  // One per idle thread, so a post can wake a chosen one. Shared because
  // the waker signals it after letting the lock go.
  struct Waiter {
    std::condition_variable cv;
    bool chosen = false;  // taken off idle_stack_ by a post
  };

  void worker();
  void join_finished(std::unique_lock<std::mutex>& lock);

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable all_exited_;
  std::deque<Job> queue_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;  // retired, not yet joined
  std::size_t idle_ = 0;               // waiting threads, chosen or not
  // Idle threads not yet chosen, the most recently idle last.
  std::vector<std::shared_ptr<Waiter>> idle_stack_;
  bool stopping_ = false;
};

}  // namespace ostrel::core
