#pragma once
// The owner of threads that outlive the call that starts them. Every such
// thread belongs to a `ThreadOwner`, which joins it: ended threads are
// joined as new ones start, and the owner's destructor waits for the rest.
// The owner's user tells its threads to stop (a flag, a closed queue, a
// stopped child) before the owner goes; the owner only waits.
//
// The wait is bounded. A thread blocked on an outside party (a resolver, the
// desktop's settings service, a host that stopped answering) must not hold
// up the shutdown of everything above it, so after `bound` the threads still
// running are given up: they keep their own shares of what they use and end
// on their own. An unbounded owner (`kJoinAll`) waits for every one.
//
// A thread that ends up running the destructor of its own owner (it dropped
// the last reference to the object holding it) cannot wait for itself: its
// own entry is given up, and the thread ends as the call returns.
//
// `adopt` takes a thread started elsewhere that cannot be joined where it
// is (its holder is being destroyed on that very thread); the process's
// owner, `ThreadOwner::process()`, joins it once it ends.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

namespace ostrel::core {

class ThreadOwner {
 public:
  static constexpr std::chrono::milliseconds kJoinAll = std::chrono::milliseconds::max();

  explicit ThreadOwner(std::string_view what, std::chrono::milliseconds bound = kJoinAll);
  ~ThreadOwner();
  ThreadOwner(const ThreadOwner&) = delete;
  ThreadOwner& operator=(const ThreadOwner&) = delete;

  // Runs `body` on a new thread of this owner; false when the system has no
  // thread to give (the body does not run).
  bool start(std::move_only_function<void()> body);

  // Joins `thread` once it ends, on the process owner's reaper.
  static void adopt(std::thread thread);

  // The owner of the process's own long-lived threads (the reaper among
  // them). It lives until the process ends.
  static ThreadOwner& process();

  // Threads started and not yet ended.
  std::size_t running() const;

  // Waits up to `bound` for every thread started so far to end; true when
  // they all did.
  bool wait_for_all(std::chrono::milliseconds bound) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::chrono::milliseconds bound_;
};

}  // namespace ostrel::core
