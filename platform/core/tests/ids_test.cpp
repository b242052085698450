/*
 * Checks the text of random identifiers, the error returned when the random source cannot supply
 * enough bytes, and the length of random hex strings. The source can be given as a path, which
 * lets a test put a missing file or an empty device in its place.
 */
#include "platform/core/ids.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

namespace ostrel::core {
namespace {

TEST(Ids, UuidV4TextShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = new_uuid_v4();
    ASSERT_TRUE(id.has_value());
    const std::string& s = *id;
    ASSERT_EQ(s.size(), 36u);
    for (std::size_t k = 0; k < s.size(); ++k) {
      // Groups of 8, 4, 4, 4 and 12 digits put the dashes at these indexes.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(s[k], '-');
      } else {
        EXPECT_TRUE((s[k] >= '0' && s[k] <= '9') || (s[k] >= 'a' && s[k] <= 'f')) << s;
      }
    }
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Ids, UnreadableDeviceIsAnErrorNotAFallback) {
  auto missing = new_uuid_v4_from("/nonexistent/urandom");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "random_unavailable");
  // A device that yields fewer than 16 bytes.
  auto empty = new_uuid_v4_from("/dev/null");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "random_unavailable");
}

TEST(Ids, RandomHexLength) {
  auto h = random_hex(12);
  ASSERT_TRUE(h.has_value());
  // Two digits stand for each byte, so 12 bytes give 24 characters.
  EXPECT_EQ(h->size(), 24u);
  EXPECT_NE(*h, *random_hex(12));
}

}  // namespace
}  // namespace ostrel::core
