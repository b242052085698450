// parallel_for: every index runs exactly once, chunks never exceed the
// grain, and worker numbers stay below the workers asked for.
#include "platform/core/parallel_for.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ostrel::core
