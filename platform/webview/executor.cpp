#include "platform/webview/executor.hpp"

#include "platform/core/blocking_pool.hpp"

namespace ostrel::webview {
namespace {

// The core elastic pool behind the framework's executor interface.
class PoolExecutor final : public Executor {
 public:
  explicit PoolExecutor(std::size_t max_threads)
      : pool_(core::BlockingPool::Options{.max_threads = max_threads, .thread_name = "ostrel-pool"}) {}
  bool post(std::function<void()> task) override { return pool_.post(std::move(task)).has_value(); }
  void shutdown() override { pool_.shutdown(); }

 private:
  core::BlockingPool pool_;
};

}  // namespace

std::shared_ptr<Executor> make_thread_pool(std::size_t, std::size_t max_threads) {
  return std::make_shared<PoolExecutor>(max_threads);
}

}  // namespace ostrel::webview
