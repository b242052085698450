#include "platform/core/parallel_for.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/core/invariant.hpp"
#include "platform/core/thread_priority.hpp"

namespace ostrel::core {

std::size_t parallel_workers() {
  // Two threads for each core this process may run on: where other work
  // keeps those cores busy, each runnable thread gets its turn, so the loop
  // gets more of them than one thread a core would; on idle cores the
  // extra threads cost their start and even out the chunks' ends.
  cpu_set_t set;
  CPU_ZERO(&set);
  const std::size_t cores = ::sched_getaffinity(0, sizeof set, &set) == 0
                                ? static_cast<std::size_t>(CPU_COUNT(&set))
                                : std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(2 * cores, 1, kParallelWorkersMax);
}

namespace {

// One call's loop, on its caller's stack: a helper reaches it only between
// joining it and leaving it, both under the helpers' lock, and the caller
// returns only once no helper can join and none is left inside.
struct Loop {
  std::size_t count = 0;
  std::size_t grain = 0;
  std::size_t chunks = 0;
  std::size_t workers = 0;
  const std::function<void(std::size_t, std::size_t, std::size_t)>* body = nullptr;
  std::atomic<std::size_t> next{0};
  // Under the helpers' lock: workers numbered so far (the caller is 0),
  // and the helpers inside.
  std::size_t joined = 1;
  std::size_t inside = 0;
};

void run_chunks(Loop& loop, std::size_t worker) {
  // Bodies index per-worker state by this number.
  OSTREL_ASSERT(worker < loop.workers);
  while (true) {
    const std::size_t chunk = loop.next.fetch_add(1, std::memory_order_relaxed);
    if (chunk >= loop.chunks) return;
    const std::size_t begin = chunk * loop.grain;
    (*loop.body)(begin, std::min(loop.count, begin + loop.grain), worker);
  }
}

// Threads kept for the loops' chunks once they are started: a new thread
// costs the process's memory map lock (its stack), and on a busy machine
// it waits its turn before it first runs, where a woken one runs at once.
// The callers at the background priority have helpers of their own, so
// their loops stay behind as they did.
class Helpers {
 public:
  explicit Helpers(bool lowered) : lowered_(lowered) {}

  static Helpers& for_caller() {
    static std::once_flag forks;
    std::call_once(forks, [] { (void)::pthread_atfork(lock_all, unlock_all, forget_all); });
    return current_thread_is_lowered() ? *lowered_helpers() : *normal_helpers();
  }

  // Offers `loop` to up to `wanted` helpers, starting those that are missing.
  void offer(Loop& loop, std::size_t wanted) {
    std::lock_guard lock(mutex_);
    loops_.push_back(&loop);
    // A helper still starting takes the loop when it first looks.
    const std::size_t waiting = std::min(idle_, wanted);
    for (std::size_t i = std::min(idle_ + starting_, wanted); i < wanted && threads_ < kMaxHelpers;
         ++i) {
      try {
        owned_.emplace_back([this] { serve(); });
        ++threads_;
        ++starting_;
      } catch (const std::system_error&) {
        break;
      }
    }
    for (std::size_t i = 0; i < waiting; ++i) work_.notify_one();
  }

  // After the caller found no chunk left: no helper joins from now on, and
  // this returns once every helper that joined has left.
  void withdraw(Loop& loop) {
    std::unique_lock lock(mutex_);
    std::erase(loops_, &loop);
    left_.wait(lock, [&] { return loop.inside == 0; });
  }

 private:
  static constexpr std::size_t kMaxHelpers = 4 * kParallelWorkersMax;

  static Helpers* normal_helpers() {
    static Helpers* h = new Helpers(false);
    return h;
  }
  static Helpers* lowered_helpers() {
    static Helpers* h = new Helpers(true);
    return h;
  }
  // Across a fork the lock is held, so the child's copy is consistent. The
  // child has none of the threads: it starts afresh, with a lock and
  // conditions that no thread of its own waits on.
  static void lock_all() {
    normal_helpers()->mutex_.lock();
    lowered_helpers()->mutex_.lock();
  }
  static void unlock_all() {
    lowered_helpers()->mutex_.unlock();
    normal_helpers()->mutex_.unlock();
  }
  static void forget_all() {
    for (Helpers* h : {normal_helpers(), lowered_helpers()}) {
      new (&h->mutex_) std::mutex;
      new (&h->work_) std::condition_variable;
      new (&h->left_) std::condition_variable;
      // The parent's threads are not here: their handles are let go of
      // without being touched.
      (void)new (&h->owned_) std::vector<std::thread>;
      h->threads_ = h->idle_ = h->starting_ = 0;
      h->loops_.clear();
    }
  }

  void serve() {
    if (lowered_) (void)lower_current_thread_priority();
    std::unique_lock lock(mutex_);
    OSTREL_ASSERT(starting_ > 0);
    --starting_;
    while (true) {
      ++idle_;
      work_.wait(lock, [&] { return !loops_.empty(); });
      --idle_;
      Loop* loop = loops_.front();
      // A loop leaves the queue once its last worker is numbered.
      OSTREL_ASSERT(loop->joined < loop->workers);
      const std::size_t worker = loop->joined++;
      if (loop->joined >= loop->workers) loops_.pop_front();
      ++loop->inside;
      lock.unlock();
      run_chunks(*loop, worker);
      lock.lock();
      OSTREL_ASSERT(loop->inside > 0);
      if (--loop->inside == 0) left_.notify_all();
    }
  }

  const bool lowered_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable left_;
  std::deque<Loop*> loops_;
  // The helpers serve until the process ends, as the helpers' table does
  // (it is never destroyed): held here, never joined.
  std::vector<std::thread> owned_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  // Started but not yet waiting: offered loops wait for them too.
  std::size_t starting_ = 0;
};

}  // namespace

void parallel_for(std::size_t count, std::size_t grain, std::size_t workers,
                  const std::function<void(std::size_t, std::size_t, std::size_t)>& body) {
  if (count == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  const std::size_t chunks = (count + grain - 1) / grain;
  workers = std::clamp<std::size_t>(workers, 1, std::min(chunks, kParallelWorkersMax));
  if (workers == 1) {
    for (std::size_t begin = 0; begin < count; begin += grain) {
      body(begin, std::min(count, begin + grain), 0);
    }
    return;
  }
  Loop loop;
  loop.count = count;
  loop.grain = grain;
  loop.chunks = chunks;
  loop.workers = workers;
  loop.body = &body;
  Helpers& helpers = Helpers::for_caller();
  helpers.offer(loop, workers - 1);
  run_chunks(loop, 0);
  // Every chunk is taken; those the helpers took are done once they left.
  helpers.withdraw(loop);
}

}  // namespace ostrel::core
