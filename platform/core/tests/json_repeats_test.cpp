// The first repeated key of a text and the top-level member holding it.
#include "platform/core/json_repeats.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ostrel::core {
namespace {

TEST(JsonRepeats, TheFirstRepeatAndTheTopLevelMemberHoldingIt) {
  struct Case {
    std::string text;
    std::optional<std::string> key;
    std::optional<std::string> within;
  };
  // The repeat met first in reading order wins: in the third text k repeats inside cmd before the
  // second cmd is reached, and in the fourth cmd itself repeats before j does. Equal keys in
  // sibling objects are no repeat, a top-level array gives no member name, and a repeat under 200
  // open arrays goes unreported.
  const std::vector<Case> cases = {
      {R"({"a":1,"a":2})", "a", std::nullopt},
      {R"({"x":0,"cmd":{"k":1,"k":2}})", "k", "cmd"},
      {R"({"cmd":{"list":[{"k":1},{"k":1,"k":2}]},"cmd":1})", "k", "cmd"},
      {R"({"cmd":{"k":1},"cmd":{"j":1,"j":2}})", "cmd", std::nullopt},
      {R"([{"k":1,"k":2}])", "k", std::nullopt},
      {R"({"a":{"k":1},"b":{"k":1}})", std::nullopt, std::nullopt},
      {R"({"a":{"k":1,)", std::nullopt, std::nullopt},
      {std::string(200, '[') + R"({"k":1,"k":2})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = find_repeated_key(c.text);
    // Stopping here on a mismatch keeps *c.key below from reading an empty optional.
    ASSERT_EQ(found.has_value(), c.key.has_value()) << c.text;
    if (!found) continue;
    EXPECT_EQ(found->key, *c.key) << c.text;
    EXPECT_EQ(found->within, c.within) << c.text;
  }
}

}  // namespace
}  // namespace ostrel::core
