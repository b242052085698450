#include "platform/core/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace ostrel::core {
namespace {

TEST(Guarded, SerialisesAccess) {
  Guarded<int> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) ASSERT_TRUE(counter.with([](int& v) { ++v; }));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*counter.with([](int& v) { return v; }), 80000);
}

TEST(Guarded, HolderThatUnwindsPoisonsTheLock) {
  Guarded<std::vector<int>> g;
  try {
    auto lock = g.lock();
    ASSERT_TRUE(lock.has_value());
    (*lock)->push_back(1);
    throw std::runtime_error("torn update");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(g.poisoned());
  auto again = g.lock();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), kPoisonedLock);
}

TEST(Guarded, NormalReleaseDoesNotPoison) {
  Guarded<int> g(1);
  {
    auto lock = g.lock();
    **lock = 2;
  }
  EXPECT_FALSE(g.poisoned());
  EXPECT_EQ(*g.with([](int& v) { return v; }), 2);
}

}  // namespace
}  // namespace ostrel::core
