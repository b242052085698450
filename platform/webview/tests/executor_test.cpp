// The executor's lasting tasks: the owner's end (shutdown, or letting go of
// the last share) tells them to stop and returns only once they have ended.
#include "platform/webview/executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace ostrel::webview {
namespace {

using namespace std::chrono_literals;

TEST(Executor, AnEndStopsALastingTaskAndWaitsUntilItHasEnded) {
  enum class End { shutdown, last_share };
  for (End end : {End::shutdown, End::last_share}) {
    SCOPED_TRACE(end == End::shutdown ? "shutdown" : "last share");
    auto executor = make_thread_pool();
    std::promise<void> running;
    std::atomic<bool> ended{false};
    ASSERT_TRUE(executor->post_stoppable([&](const std::stop_token& stop) {
      running.set_value();
      std::mutex mutex;
      std::condition_variable_any woken;
      std::unique_lock lock(mutex);
      (void)woken.wait(lock, stop, [] { return false; });
      ended = true;
    }));
    ASSERT_EQ(running.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(ended);
    if (end == End::shutdown) {
      executor->shutdown();
    } else {
      executor.reset();
    }
    EXPECT_TRUE(ended);
  }
}

TEST(Executor, NoLastingTaskStartsAfterShutdown) {
  auto executor = make_thread_pool();
  executor->shutdown();
  bool ran = false;
  EXPECT_FALSE(executor->post_stoppable([&](const std::stop_token&) { ran = true; }));
  EXPECT_FALSE(executor->post([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace ostrel::webview
