#pragma once
// One vault's index updates from its watcher, applied one at a time in the
// order they were reported, on a thread of the queue's own: a removal must
// never overtake the later re-creation of the same path. Bounded: past the
// limit the waiting updates are dropped and `overflow` runs in their place
// (the index is then rebuilt from the vault at its next search).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "contexts/knowledge-base/watch/vault_change.hpp"

namespace ostrel::desktop::knowledge {

inline constexpr std::size_t kChangeQueueLimit = 16384;

class ChangeQueue {
 public:
  using Apply = std::function<void(const kb::VaultChangeEvent&)>;
  using Overflow = std::function<void()>;

  ChangeQueue(Apply apply, Overflow overflow, std::size_t limit = kChangeQueueLimit);
  // Finishes the update in progress, drops the rest, joins the thread.
  ~ChangeQueue();
  ChangeQueue(const ChangeQueue&) = delete;
  ChangeQueue& operator=(const ChangeQueue&) = delete;

  void push(kb::VaultChangeEvent change);
  // Runs `overflow` in order, after the updates queued before it.
  void mark_overflow();
  // Waits until everything queued so far has run.
  void wait_idle();

 private:
  void run();

  Apply apply_;
  Overflow overflow_;
  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<kb::VaultChangeEvent> queue_;
  bool overflowed_ = false;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ostrel::desktop::knowledge
