#pragma once
// Many HTTPS exchanges at once on one thread: a curl multi handle driven by
// a small event loop with posted tasks and timers. Every handler, task and
// timer runs on the loop thread; transfers are started, resumed and aborted
// there only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/core/result.hpp"
#include "platform/network/https_client.hpp"

namespace ostrel::network {

enum class StreamVerdict {
  go,     // the bytes are taken
  pause,  // not taken: they come again after resume()
  stop,   // ends the transfer (on_done sees "stopped")
};

struct StreamHandler {
  std::function<bool(const HttpsHead&)> on_head;  // false ends the transfer
  std::function<StreamVerdict(std::span<const char>)> on_body;
  // Once, when the transfer ends on its own (never after abort()).
  std::function<void(core::Status<HttpsError>)> on_done;
};

class HttpsLoop {
 public:
  using Task = std::move_only_function<void()>;
  using TimerId = std::uint64_t;
  using TransferId = std::uint64_t;

  // Starts the loop thread. An error text when it cannot be made.
  static core::Result<std::unique_ptr<HttpsLoop>> start(std::string thread_name);
  // Stops the thread; running transfers are dropped without on_done.
  ~HttpsLoop();
  // Any thread but the loop's: stops and joins the thread; queued tasks and
  // timers never run. Idempotent; the destructor calls it.
  void stop();
  HttpsLoop(const HttpsLoop&) = delete;
  HttpsLoop& operator=(const HttpsLoop&) = delete;

  // Any thread: runs the task on the loop thread soon, in posting order.
  void post(Task task);
  // Any thread: runs the task on the loop thread once `when` has come.
  TimerId at(std::chrono::steady_clock::time_point when, Task task);
  // Any thread: the timer's task will not run (if it has not yet).
  void cancel_timer(TimerId id);

  // Loop thread only, outside handlers.
  core::Result<TransferId, HttpsError> start_transfer(HttpsClientHandle client,
                                                      HttpsRequest request, StreamHandler handler);
  void resume(TransferId id);
  void abort(TransferId id);
  std::size_t transfers() const;

  struct Impl;

 private:
  explicit HttpsLoop(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::network
