// parallel_for: every index runs exactly once, chunks never exceed the
// grain, and worker numbers stay below the workers asked for.
#include "platform/core/parallel_for.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <vector>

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

}  // namespace
}  // namespace ostrel::core
