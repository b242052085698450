/*
 * Checks which callback give_way() runs when scopes are nested: each policy appends its name to a
 * shared list, and the list is compared once all scopes have closed.
 */
#include "platform/core/give_way.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::core {
namespace {

TEST(GiveWay, TheInnermostScopeOfTheThreadDecides) {
  std::mutex mutex;
  std::vector<std::string> calls;
  auto policy = [&](std::string name) {
    return [&calls, &mutex, name] {
      std::lock_guard lock(mutex);
      calls.push_back(name);
    };
  };
  give_way();
  {
    GiveWayScope outer(policy("outer"));
    give_way();
    {
      GiveWayScope inner(policy("inner"));
      give_way();
      // Another thread has none of this one's.
      std::thread([] { give_way(); }).join();
      {
        // A null policy hides the enclosing one, so this call adds nothing and "inner" is listed
        // twice, not three times.
        GiveWayScope none(nullptr);
        give_way();
      }
      give_way();
    }
    give_way();
  }
  give_way();
  EXPECT_EQ(calls, (std::vector<std::string>{"outer", "inner", "inner", "outer"}));
}

}  // namespace
}  // namespace ostrel::core
