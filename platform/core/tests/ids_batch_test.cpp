/*
 * Checks a batch of generated identifiers for its size, for repeats and for the version 4 text
 * form, with an empty batch for a count of zero.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/core/ids.hpp"

namespace ostrel::core {
namespace {

TEST(IdsBatch, EveryIdIsDistinctVersionFourText) {
  auto batch = new_uuid_v4_batch(300);
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), 300u);
  std::set<std::string> seen(batch->begin(), batch->end());
  EXPECT_EQ(seen.size(), 300u);
  for (const auto& id : *batch) {
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4') << id;
    // The variant digit has 10 as its top two bits, which leaves 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
  }
  EXPECT_TRUE(new_uuid_v4_batch(0)->empty());
}

}  // namespace
}  // namespace ostrel::core
