/*
 * Exercises a value held behind a lock, reached either by a callback given to with() or through
 * the guard that lock() returns. The first tests cover mutual exclusion and poisoning, where an
 * exception that passes a live guard makes later locks fail with an error. The rest give locks a
 * rank of family, level and name, and check which orders of taking them pass and which end the
 * process.
 */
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
  // Eight threads with 10000 increments each give 80000; a lost update would leave less.
  EXPECT_EQ(*counter.with([](int& v) { return v; }), 80000);
}

TEST(Guarded, HolderThatUnwindsPoisonsTheLock) {
  Guarded<std::vector<int>> g;
  try {
    auto lock = g.lock();
    ASSERT_TRUE(lock.has_value());
    (*lock)->push_back(1);
    // The throw has to happen while the guard is alive, because it is the release during unwinding
    // that poisons the lock.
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

// Two orders: a → b → c, and x alone.
constexpr LockRank kA{"test order", 1, "a"};
constexpr LockRank kB{"test order", 2, "b"};
constexpr LockRank kC{"test order", 3, "c"};
constexpr LockRank kX{"other order", 1, "x"};

struct Ranked {
  // b and b2 share one rank, so holding both is a clash of equal levels although they are separate
  // locks.
  Guarded<int> a{kA}, b{kB}, b2{kB}, c{kC}, x{kX};
};

TEST(GuardedLockRanks, OrdersTakenAsDocumentedPass) {
  Ranked r;
  {
    auto a = r.a.lock();
    auto c = r.c.lock();  // a level may be skipped
    auto x = r.x.lock();  // another family is not compared
  }
  {
    auto b = r.b.lock();
    auto a = r.a.try_lock();  // a try cannot deadlock
    ASSERT_TRUE(a && a->has_value());
  }
  {
    // Given up out of order: only c is still held, so b may follow a again.
    auto a = r.a.lock();
    auto c = r.c.lock();
    { auto gone = std::move(a); }
    auto x = r.x.lock();
  }
  auto a = r.a.lock();  // nothing of the order is held any more
  EXPECT_TRUE(a.has_value());
}

TEST(GuardedLockRanks, AnInversionStopsTheProgramNamingBothLocks) {
  if (!lock_ranks::checked()) GTEST_SKIP() << "this build does not check lock orders";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    void (*take)(Ranked&);
    // A regular expression matched against what the dying process prints to standard error, hence
    // the escaped brackets.
    const char* message;
  };
  const Case cases[] = {
      {"lower level under a higher one",
       [](Ranked& r) {
         auto c = r.c.lock();
         auto a = r.a.lock();
       },
       "taking \"a\" \\(level 1\\) while holding \"c\" \\(level 3\\)"},
      {"two locks of one level",
       [](Ranked& r) {
         auto b = r.b.lock();
         auto b2 = r.b2.lock();
       },
       "taking \"b\" \\(level 2\\) while holding \"b\""},
      {"under a lock taken by a try",
       [](Ranked& r) {
         auto c = r.c.try_lock();
         auto a = r.a.lock();
       },
       "while holding \"c\""},
      {"the same lock again",
       [](Ranked& r) {
         auto a = r.a.lock();
         auto again = r.a.with([](int&) {});
       },
       "lock order broken in \"test order\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The locks are built inside the statement, so they are taken and lost in the child process
    // and the parent holds none.
    EXPECT_DEATH(
        {
          Ranked r;
          c.take(r);
        },
        c.message);
  }
}

}  // namespace
}  // namespace ostrel::core
