#include "platform/core/invariant.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ostrel::core {
namespace {

int element(const std::vector<int>& v, std::size_t i) {
  OSTREL_ASSERT(i < v.size());
  return v[i];
}

TEST(Invariant, HoldingConditionsLetTheProgramGoOn) {
  const std::vector<int> v{4, 5, 6};
  EXPECT_EQ(element(v, 2), 6);
}

TEST(InvariantDeathTest, BrokenConditionStopsTheProgramNamingIt) {
  // The suite's builds check invariants; a build without the checks has
  // nothing to stop.
  if (!invariants::checked()) GTEST_SKIP() << "built without invariant checks";
  const std::vector<int> v{4, 5, 6};
  EXPECT_DEATH((void)element(v, 3),
               "invariant broken at .*invariant_test.cpp:[0-9]+: i < v.size\\(\\)");
}

}  // namespace
}  // namespace ostrel::core
