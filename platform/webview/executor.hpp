#pragma once
// Where asynchronous command bodies and other blocking work run. One
// interface so the pool behind it can be swapped in one place.
#include <cstddef>
#include <functional>
#include <memory>

namespace ostrel::webview {

class Executor {
 public:
  virtual ~Executor() = default;
  // Queues task; false when the executor is shutting down (task not run).
  virtual bool post(std::function<void()> task) = 0;
};

// An elastic pool: keeps up to `idle_threads` idle threads (more linger a few
// seconds after a burst), starts a new one whenever every thread is busy (up
// to max_threads), so bodies that block for long (dialogs, host exchanges)
// do not starve short ones. Destruction runs
// the queued tasks, then joins.
std::shared_ptr<Executor> make_thread_pool(std::size_t idle_threads = 4,
                                           std::size_t max_threads = 256);

}  // namespace ostrel::webview
