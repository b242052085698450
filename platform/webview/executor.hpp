#pragma once
// Where asynchronous command bodies and other blocking work run. One
// interface so the pool behind it can be swapped in one place.
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

namespace ostrel::webview {

class Executor {
 public:
  virtual ~Executor() = default;
  // Queues task; false when the executor is shutting down (task not run).
  virtual bool post(std::function<void()> task) = 0;
  // Queues work that goes on until it is told to stop (a loop that ticks for
  // the program's life): shutdown, and destruction, request the token's
  // stop before they wait for the tasks, so the owner's end waits for it
  // instead of leaving it running into the process's exit. False when the
  // executor is shutting down (task not run).
  virtual bool post_stoppable(std::function<void(std::stop_token)> task) = 0;
  // Runs what is queued, joins every thread; later posts fail. For owners
  // that must know no task still runs (a task may hold the last reference,
  // so destruction alone can happen on a worker). Not from inside a task.
  virtual void shutdown() = 0;
};

// The elastic blocking pool: starts a new thread whenever every thread is
// busy (up to max_threads) and retires idle ones, so bodies that block for
// long (dialogs, host exchanges) do not starve short ones. Destruction runs
// the queued tasks, then joins. `idle_threads` is kept for callers; the
// pool retires idle threads on its own timeout.
std::shared_ptr<Executor> make_thread_pool(std::size_t idle_threads = 4,
                                           std::size_t max_threads = 256);

// One thread of lowered priority that runs its tasks one at a
// time, in the order posted, so each finishes (and answers) before the
// next starts: for background work the window must never wait on for the
// CPU. The thread starts with the first task and retires when idle.
std::shared_ptr<Executor> make_background_lane(std::string_view thread_name);

}  // namespace ostrel::webview
