/*
 * Checks how a dataset name is trimmed and refused, and how a name already taken gets the first
 * free counter. Both functions under test return either a value or an error code, so each check
 * reads one side of the result.
 */
#include "contexts/dataset/names.hpp"

#include <gtest/gtest.h>

namespace ostrel::dataset::names {
namespace {

struct Case {
  std::string wanted;
  std::vector<std::string> existing;
  std::string expected;
};

TEST(UniqueName, AddsTheFirstFreeCounterIgnoringCaseAndSpaces) {
  std::string long_name(120, 'x');
  // This is 120 bytes long. Cutting it to 116 to make room for " (2)" leaves a trailing space,
  // which is dropped, so 115 y's remain.
  std::string spaced = std::string(115, 'y') + " zzzz";
  const Case cases[] = {
      {"Sales", {"sales"}, "Sales (2)"},
      {"Sales", {"Sales", "SALES (2)"}, "Sales (3)"},
      {"  Sales  ", {}, "Sales"},
      {"Sales", {"  sales "}, "Sales (2)"},
      {"Report (2)", {"Report (2)"}, "Report (2) (2)"},
      {"Ünïcode", {"üNÏCODE"}, "Ünïcode (2)"},
      {long_name, {long_name}, std::string(116, 'x') + " (2)"},
      {spaced, {spaced}, std::string(115, 'y') + " (2)"},
  };
  for (const Case& c : cases) {
    auto got = unique_name(c.wanted, c.existing);
    ASSERT_TRUE(got) << c.wanted;
    EXPECT_EQ(*got, c.expected) << c.wanted;
  }
  std::vector<std::string> taken{long_name};
  for (int k = 2; k <= 9; ++k)
    taken.push_back(std::string(116, 'x') + " (" + std::to_string(k) + ")");
  // Counters 2 to 9 are taken, and " (10)" needs 5 bytes, so 115 x's fit within 120.
  EXPECT_EQ(unique_name(long_name, taken).value(), std::string(115, 'x') + " (10)");
}

TEST(UniqueName, RefusesNamesThatFailTheCheck) {
  for (const std::string& bad :
       {std::string(""), std::string("   "), std::string("a\tb"), std::string("x\x7f"),
        std::string("a\xc2\x85y"), std::string(121, 'a')}) {
    EXPECT_EQ(unique_name(bad, std::vector<std::string>{}).error(), "DATASET_NAME_INVALID") << bad;
  }
  EXPECT_EQ(name(std::string(120, 'a') + "  ").value().size(), 120u);
  EXPECT_EQ(name("\u3000表格\u3000").value(), "表格");
}

}  // namespace
}  // namespace ostrel::dataset::names
