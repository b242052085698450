// Work begun ahead: the step that takes it gets the work's own result, once,
// whether the work has ended, still runs, or ran where it was made because
// the pool took no task.
#include "platform/webview/work_ahead.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace ostrel::webview {
namespace {

using namespace std::chrono_literals;

// A pool that takes no task, as one shutting down does.
class RefusingExecutor final : public Executor {
 public:
  bool post(std::function<void()>) override { return false; }
  bool post_stoppable(std::function<void(std::stop_token)>) override { return false; }
  void shutdown() override {}
};

TEST(WorkAhead, TheResultIsTakenOnceWhetherTheWorkHasEndedOrStillRuns) {
  auto pool = make_thread_pool();
  {
    WorkAhead<std::string> ended(*pool, [] { return std::string("done"); });
    pool->shutdown();
    EXPECT_EQ(ended.take(), "done");
    EXPECT_EQ(ended.take(), std::nullopt);
  }
  pool = make_thread_pool();
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::promise<std::thread::id> ran_on;
  WorkAhead<int> running(*pool, [released, &ran_on] {
    ran_on.set_value(std::this_thread::get_id());
    return released.wait_for(60s) == std::future_status::ready ? 7 : -1;
  });
  // Taken while the work waits: the taker waits for it, however long.
  auto taken = std::async(std::launch::async, [&] { return running.take(); });
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
  go.set_value();
  EXPECT_EQ(taken.get(), 7);
  EXPECT_EQ(running.take(), std::nullopt);
}

TEST(WorkAhead, APoolThatTakesNoTaskRunsTheWorkWhereItIsMade) {
  RefusingExecutor refusing;
  std::thread::id ran_on;
  WorkAhead<int> ahead(refusing, [&ran_on] {
    ran_on = std::this_thread::get_id();
    return 3;
  });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(ahead.take(), 3);
}

}  // namespace
}  // namespace ostrel::webview
