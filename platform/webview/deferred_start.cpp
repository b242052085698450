#include "platform/webview/deferred_start.hpp"

#include <utility>

namespace ostrel::webview {

void DeferredStart::defer(std::function<void()> work) {
  if (!work) return;
  {
    std::lock_guard lock(mutex_);
    if (!released_) {
      queued_.push_back(std::move(work));
      return;
    }
  }
  work();
}

void DeferredStart::release() {
  // Called after every line a driver writes: once released, only a load.
  if (released_.load(std::memory_order_acquire)) return;
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mutex_);
    if (released_) return;
    released_ = true;
    run.swap(queued_);
  }
  // Outside the lock: a piece may queue more, which then runs at once.
  for (auto& work : run) work();
}

bool DeferredStart::released() const { return released_.load(std::memory_order_acquire); }

}  // namespace ostrel::webview
