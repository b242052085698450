#pragma once
// Work a start-up step needs, begun on the pool while the application is
// still being assembled, so that it runs beside the assembly and the steps
// before its own; the step takes the result, once. Only work whose result
// depends on nothing the steps before it do belongs here: the step sees
// the same value it would have made itself, only sooner.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/webview/executor.hpp"

namespace ostrel::webview {

template <class T>
class WorkAhead {
 public:
  // How long take looks before it sleeps.
  static constexpr std::chrono::milliseconds kLookBound{3};

  // Runs `work` here when the pool takes no task.
  WorkAhead(Executor& pool, std::function<T()> work) {
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(work));
    result_ = task->get_future();
    if (!pool.post([task] { (*task)(); })) (*task)();
  }

  // The result, waited for, the first time; none after that. The wait
  // looks again and again for a short while before it sleeps: the step
  // waits on start-up's path, and a thread put to sleep there runs again
  // only when the scheduler comes back to it, which on a busy machine
  // costs more than the looking. Between looks the processor is offered
  // to any other thread that wants it.
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    if (!result_.valid()) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + kLookBound;
    while (result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    return result_.get();
  }

 private:
  std::mutex mutex_;
  std::future<T> result_;
};

}  // namespace ostrel::webview
