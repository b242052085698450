#pragma once
// Start-up work that the first answers need not wait for (the runtime's
// hosts, opening ahead): setup queues it here, and the backend releases it
// once the program's first work is done. Until the release the work only
// waits in the queue; at the release it runs in the order queued, on the
// releasing thread, so each piece only starts what it needs (posts a task,
// starts a thread) and returns. Work queued after the release runs at once.
// Safe from any thread; releasing again does nothing.
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace ostrel::webview {

class DeferredStart {
 public:
  void defer(std::function<void()> work);
  void release();
  bool released() const;

 private:
  mutable std::mutex mutex_;
  std::atomic<bool> released_{false};
  std::vector<std::function<void()>> queued_;
};

}  // namespace ostrel::webview
