#include "platform/webview/executor.hpp"

#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/core/blocking_pool.hpp"
#include "platform/core/thread_owner.hpp"

namespace ostrel::webview {
namespace {

// The core elastic pool behind the framework's executor interface.
class PoolExecutor final : public Executor {
 public:
  explicit PoolExecutor(core::BlockingPool::Options options)
      : pool_(std::make_unique<core::BlockingPool>(std::move(options))) {}
  ~PoolExecutor() override {
    stop_.request_stop();
    // A task can hold the last reference (an invocation keeps the app that
    // keeps its dispatcher and this executor). A pool cannot join the thread
    // it runs on, so its shutdown moves to a thread of the process's owner,
    // and the pool outlives the task that let go of it.
    if (pool_->on_pool_thread()) {
      auto handed = std::make_shared<std::unique_ptr<core::BlockingPool>>(std::move(pool_));
      if (!core::ThreadOwner::process().start([handed] { handed->reset(); })) {
        // No thread to hand over to: keep the pool rather than deadlock.
        (void)handed->release();
      }
    }
  }
  bool post(std::function<void()> task) override {
    return pool_->post(std::move(task)).has_value();
  }
  bool post_stoppable(std::function<void(std::stop_token)> task) override {
    return post([task = std::move(task), token = stop_.get_token()] { task(token); });
  }
  void shutdown() override {
    stop_.request_stop();
    pool_->shutdown();
  }

 private:
  std::unique_ptr<core::BlockingPool> pool_;
  std::stop_source stop_;
};

}  // namespace

std::shared_ptr<Executor> make_thread_pool(std::size_t, std::size_t max_threads) {
  return std::make_shared<PoolExecutor>(
      core::BlockingPool::Options{.max_threads = max_threads, .thread_name = "ostrel-pool"});
}

std::shared_ptr<Executor> make_background_lane(std::string_view thread_name) {
  return std::make_shared<PoolExecutor>(core::BlockingPool::Options{
      .max_threads = 1, .thread_name = std::string(thread_name), .low_priority = true});
}

}  // namespace ostrel::webview
