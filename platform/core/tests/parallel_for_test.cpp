// parallel_for: every index runs exactly once, chunks never exceed the
// grain, and worker numbers stay below the workers asked for.
#include "platform/core/parallel_for.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/core/thread_priority.hpp"

namespace ostrel::core {
namespace {

TEST(ParallelFor, EveryIndexOnceInChunksOfAtMostTheGrain) {
  struct Case {
    std::size_t count, grain, workers;
  };
  for (const Case& c : {Case{0, 4, 4}, Case{1, 4, 4}, Case{1000, 7, 4}, Case{1000, 1000, 8},
                        Case{64, 1, 1}, Case{999, 0, 3}}) {
    std::vector<std::atomic<int>> runs(c.count);
    std::atomic<bool> bad_chunk{false};
    std::atomic<bool> bad_worker{false};
    parallel_for(c.count, c.grain, c.workers,
                 [&](std::size_t begin, std::size_t end, std::size_t worker) {
                   if (end <= begin || end - begin > std::max<std::size_t>(c.grain, 1))
                     bad_chunk = true;
                   if (worker >= std::max<std::size_t>(c.workers, 1)) bad_worker = true;
                   for (std::size_t i = begin; i < end; ++i) ++runs[i];
                 });
    for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
    EXPECT_FALSE(bad_chunk);
    EXPECT_FALSE(bad_worker);
  }
  EXPECT_GE(parallel_workers(), 1u);
  EXPECT_LE(parallel_workers(), kParallelWorkersMax);
}

// A thread bound to fewer cores than the machine has sizes its loops by
// those: two threads for each, so that beside other work on them the loop
// still gets its turns.
TEST(ParallelFor, WorkersFollowTheCoresTheThreadMayRunOn) {
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &before)) allowed.push_back(cpu);
  }
  EXPECT_EQ(parallel_workers(),
            std::clamp<std::size_t>(2 * allowed.size(), 1, kParallelWorkersMax));
  for (std::size_t n : {std::size_t{1}, std::size_t{2}}) {
    if (allowed.size() < n) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t i = 0; i < n; ++i) CPU_SET(allowed[i], &some);
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(parallel_workers(), 2 * n);
    ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  }
}

// Loops inside loops and loops of several callers at once, on the threads
// kept between loops: every index of every loop runs once, and each call
// returns only after its own.
TEST(ParallelFor, NestedAndConcurrentLoopsEachRunEveryIndexOnce) {
  struct Case {
    std::size_t callers, outer, inner, grain, workers;
  };
  for (const Case& c : {Case{1, 16, 100, 3, 4}, Case{4, 8, 200, 7, 8}, Case{3, 40, 1, 1, 8},
                        Case{8, 5, 50, 1, 2}}) {
    std::vector<std::vector<std::atomic<int>>> runs(c.callers * c.outer);
    for (auto& r : runs) r = std::vector<std::atomic<int>>(c.inner);
    std::atomic<bool> early{false};
    auto call = [&](std::size_t caller) {
      parallel_for(c.outer, 1, c.workers, [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t o = begin; o < end; ++o) {
          auto& row = runs[caller * c.outer + o];
          parallel_for(c.inner, c.grain, c.workers, [&](std::size_t b, std::size_t e, std::size_t) {
            for (std::size_t i = b; i < e; ++i) ++row[i];
          });
          for (std::size_t i = 0; i < c.inner; ++i) {
            if (row[i].load() != 1) early = true;
          }
        }
      });
    };
    std::vector<std::thread> callers;
    for (std::size_t k = 1; k < c.callers; ++k) callers.emplace_back(call, k);
    call(0);
    for (auto& t : callers) t.join();
    EXPECT_FALSE(early);
    for (const auto& row : runs) {
      for (const auto& n : row) ASSERT_EQ(n.load(), 1);
    }
  }
}

namespace {

// Runs a loop whose first chunk waits (bounded only against a hang) until
// another thread has taken a chunk too; tells, of each chunk, whether its
// thread ran at the background priority, and how many threads took part.
std::pair<std::vector<bool>, std::size_t> loop_with_helpers() {
  constexpr std::size_t kChunks = 64;
  std::vector<bool> lowered(kChunks);
  std::mutex m;
  std::condition_variable cv;
  std::set<std::thread::id> threads;
  parallel_for(kChunks, 1, 4, [&](std::size_t begin, std::size_t, std::size_t) {
    std::unique_lock lock(m);
    lowered[begin] = current_thread_is_lowered();
    threads.insert(std::this_thread::get_id());
    cv.notify_all();
    if (begin == 0) cv.wait_for(lock, std::chrono::seconds(30), [&] { return threads.size() > 1; });
  });
  return {lowered, threads.size()};
}

}  // namespace

// A caller at the background priority has its chunks run at that priority
// only, and a caller at the normal one at the normal one only, whichever
// of the kept threads help.
TEST(ParallelFor, HelpersRunAtTheirCallersPriority) {
  auto normal_before = loop_with_helpers();
  std::pair<std::vector<bool>, std::size_t> background;
  bool lowered_caller = false;
  std::thread([&] {
    lowered_caller = static_cast<bool>(lower_current_thread_priority());
    background = loop_with_helpers();
  }).join();
  auto normal_after = loop_with_helpers();
  ASSERT_TRUE(lowered_caller);
  for (const auto* run : {&normal_before, &background, &normal_after}) EXPECT_GT(run->second, 1u);
  for (bool lowered : background.first) EXPECT_TRUE(lowered);
  for (bool lowered : normal_before.first) EXPECT_FALSE(lowered);
  for (bool lowered : normal_after.first) EXPECT_FALSE(lowered);
}

// A child forked after loops ran (the kept threads are not in it) runs its
// own loops, whole.
TEST(ParallelFor, AForkedChildRunsItsLoops) {
  ASSERT_GT(loop_with_helpers().second, 1u);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<std::atomic<int>> runs(1000);
    parallel_for(runs.size(), 3, 4, [&](std::size_t begin, std::size_t end, std::size_t) {
      for (std::size_t i = begin; i < end; ++i) ++runs[i];
    });
    bool whole = std::all_of(runs.begin(), runs.end(), [](const auto& n) { return n.load() == 1; });
    ::_exit(whole ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace ostrel::core
