#pragma once
// The GLib main loop owns every GTK and WebKit call. Other threads hand work
// to it here: post_to_main queues, call_on_main waits for the result.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include "platform/core/result.hpp"

namespace ostrel::webview::gtk {

inline constexpr std::string_view kLoopStoppedText = "the application is not running";

// True on the thread that runs the application's main loop.
bool on_main_thread();

// Marks the main loop as running on the calling thread (or stopped), so that
// waiting callers fail instead of hanging once the loop is gone.
void set_main_loop_running(bool running);
bool main_loop_running();

// Queues fn on the default main context; false when the loop is not running.
bool post_to_main(std::function<void()> fn);

// Runs fn on the main loop and returns its result; runs it at once when
// called on the main thread.
template <class F>
auto call_on_main(F fn) -> core::Result<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if (on_main_thread()) {
    if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return fn();
    }
  }
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  bool posted = post_to_main([promise, fn = std::move(fn)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      promise->set_value();
    } else {
      promise->set_value(fn());
    }
  });
  if (!posted) return core::fail(std::string(kLoopStoppedText));
  while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (!main_loop_running()) return core::fail(std::string(kLoopStoppedText));
  }
  if constexpr (std::is_void_v<R>) {
    future.get();
    return {};
  } else {
    return future.get();
  }
}

}  // namespace ostrel::webview::gtk
