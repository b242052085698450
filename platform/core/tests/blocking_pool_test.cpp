#include "platform/core/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/core/thread_name.hpp"
#include "platform/core/thread_priority.hpp"

namespace ostrel::core {
namespace {

using namespace std::chrono_literals;

// Waits for a condition that other threads bring about, bounded so a fault
// fails the test instead of hanging it.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(BlockingPool, SpawnReturnsValuesAndExceptions) {
  BlockingPool pool;
  auto value = pool.spawn([] { return 42; });
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->get(), 42);
  auto thrown = pool.spawn([]() -> int { throw std::runtime_error("boom"); });
  ASSERT_TRUE(thrown.has_value());
  EXPECT_THROW(thrown->get(), std::runtime_error);
  // A posted job that throws leaves the pool working.
  ASSERT_TRUE(pool.post([] { throw std::runtime_error("ignored"); }).has_value());
  EXPECT_EQ(pool.spawn([] { return std::string("still up"); })->get(), "still up");
}

TEST(BlockingPool, GrowsWhileEveryThreadIsBlocked) {
  // Forty bodies that each wait for all forty to start: a fixed pool
  // smaller than forty would deadlock here.
  constexpr int kBodies = 40;
  BlockingPool pool;
  std::latch all_started(kBodies);
  std::vector<std::future<void>> futures;
  for (int i = 0; i < kBodies; ++i) {
    auto f = pool.spawn([&] { all_started.arrive_and_wait(); });
    ASSERT_TRUE(f.has_value());
    futures.push_back(std::move(*f));
  }
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  }
  EXPECT_GE(pool.thread_count(), static_cast<std::size_t>(kBodies) - 1);
}

TEST(BlockingPool, ReusesIdleThreads) {
  BlockingPool pool;
  auto first = pool.spawn([] { return std::this_thread::get_id(); })->get();
  for (int i = 0; i < 20; ++i) {
    // Once the thread is back waiting, the next job goes to it.
    ASSERT_TRUE(eventually([&] { return pool.idle_count() == 1; }));
    EXPECT_EQ(pool.spawn([] { return std::this_thread::get_id(); })->get(), first);
    EXPECT_EQ(pool.thread_count(), 1u);
  }
}

TEST(BlockingPool, AJobGoesToTheMostRecentlyIdleThread) {
  // A thread that has just run a job has its stack and allocator cache
  // warm; one that has waited longest is the one that should retire.
  constexpr std::size_t kThreads = 4;
  BlockingPool pool;
  std::latch all_started(kThreads);
  std::vector<std::promise<void>> gates(kThreads);
  std::vector<std::future<std::thread::id>> ids;
  for (auto& gate : gates) {
    ids.push_back(*pool.spawn([&all_started, opened = gate.get_future()] {
      all_started.arrive_and_wait();
      opened.wait();
      return std::this_thread::get_id();
    }));
  }
  // Released one by one, so the threads go idle in a known order.
  std::thread::id last_idle;
  std::size_t idle = 0;
  for (std::size_t i : {2u, 0u, 3u, 1u}) {
    gates[i].set_value();
    last_idle = ids[i].get();
    ++idle;
    ASSERT_TRUE(eventually([&] { return pool.idle_count() == idle; }));
  }
  ASSERT_EQ(pool.thread_count(), kThreads);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(pool.spawn([] { return std::this_thread::get_id(); })->get(), last_idle);
    ASSERT_TRUE(eventually([&] { return pool.idle_count() == kThreads; }));
  }
  EXPECT_EQ(pool.thread_count(), kThreads);
}

TEST(BlockingPool, CapQueuesTheRest) {
  BlockingPool pool({.max_threads = 2});
  std::atomic<int> running = 0, peak = 0;
  std::vector<std::future<void>> futures;
  for (int i = 0; i < 10; ++i) {
    futures.push_back(*pool.spawn([&] {
      int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(5ms);
      --running;
    }));
  }
  for (auto& f : futures) f.get();
  EXPECT_EQ(peak.load(), 2);
  EXPECT_LE(pool.thread_count(), 2u);
}

TEST(BlockingPool, IdleThreadsRetire) {
  BlockingPool pool({.idle_timeout = 50ms});
  std::latch gate(3);
  std::vector<std::future<void>> futures;
  for (int i = 0; i < 3; ++i) futures.push_back(*pool.spawn([&] { gate.arrive_and_wait(); }));
  for (auto& f : futures) f.get();
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
  // Retired threads are replaced on demand.
  EXPECT_EQ(pool.spawn([] { return 7; })->get(), 7);
}

TEST(BlockingPool, ShutdownRunsQueuedJobsJoinsAndRefusesNewOnes) {
  std::atomic<int> done = 0;
  BlockingPool pool({.max_threads = 1});
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool.post([&] {
                      std::this_thread::sleep_for(1ms);
                      ++done;
                    })
                    .has_value());
  }
  pool.shutdown();
  EXPECT_EQ(done.load(), 20);
  EXPECT_EQ(pool.thread_count(), 0u);
  auto refused = pool.post([] {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kBlockingPoolShutDown);
  EXPECT_FALSE(pool.spawn([] { return 1; }).has_value());
  pool.shutdown();  // idempotent
}

TEST(BlockingPool, SpawnThenRunsTheCompletionWithTheResult) {
  BlockingPool pool;
  std::promise<int> got;
  ASSERT_TRUE(pool.spawn_then([] { return 5; }, [&](int v) { got.set_value(v * 2); }).has_value());
  EXPECT_EQ(got.get_future().get(), 10);
  std::promise<void> done;
  ASSERT_TRUE(pool.spawn_then([] {}, [&] { done.set_value(); }).has_value());
  EXPECT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
}

TEST(BlockingPool, ThreadsAreNamed) {
  BlockingPool pool;
  EXPECT_EQ(pool.spawn([] { return current_thread_name(); })->get(), "ostrel-blocking");
  BlockingPool custom({.thread_name = "ostrel-vault-watch"});
  EXPECT_EQ(custom.spawn([] { return current_thread_name(); })->get(), "ostrel-vault-wa");
}

TEST(BlockingPool, ALowPriorityLaneRunsOneJobAtATimeInTheOrderPosted) {
  BlockingPool lane({.max_threads = 1, .thread_name = "ostrel-lane", .low_priority = true});
  std::mutex mutex;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  };
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> lowered{false};
  ASSERT_TRUE(lane.post([&, opened] {
    lowered = current_thread_is_lowered();
    note("slow starts");
    opened.wait();
    note("slow ends");
  }));
  ASSERT_TRUE(lane.post([&] { note("fast"); }));
  std::promise<void> last;
  ASSERT_TRUE(lane.post([&] {
    note("last");
    last.set_value();
  }));
  // While the first job runs, the others wait for it rather than for a
  // thread of their own.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !order.empty();
  }));
  EXPECT_EQ(lane.queued_count(), 2u);
  EXPECT_EQ(lane.thread_count(), 1u);
  gate.set_value();
  ASSERT_EQ(last.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::string>{"slow starts", "slow ends", "fast", "last"}));
  EXPECT_TRUE(lowered);
  // Only the lane's own thread moved; the poster and an ordinary pool keep
  // their priority.
  EXPECT_FALSE(current_thread_is_lowered());
  BlockingPool pool;
  EXPECT_FALSE(pool.spawn([] { return current_thread_is_lowered(); })->get());
}

TEST(ThreadName, FitsFifteenBytesOnScalarBoundaries) {
  EXPECT_EQ(fit_thread_name("short"), "short");
  EXPECT_EQ(fit_thread_name("exactly-15-byte"), "exactly-15-byte");
  EXPECT_EQ(fit_thread_name("sixteen-bytes-xx"), "sixteen-bytes-x");
  // "é" at bytes 14..15 would be split: dropped whole.
  EXPECT_EQ(fit_thread_name("abcdefghijklmn\u00e9"), "abcdefghijklmn");
}

}  // namespace
}  // namespace ostrel::core
