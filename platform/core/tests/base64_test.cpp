/*
 * Checks the codec both ways against fixed vectors and one binary round trip, then checks that
 * near misses of valid text are refused.
 */
#include "platform/core/base64.hpp"

#include <gtest/gtest.h>

namespace ostrel::core {
namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), encoded);
    auto back = base64_decode(encoded);
    ASSERT_TRUE(back.has_value()) << encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  // 256 is 3 * 85 + 1, so this input covers each byte value and also ends in a padded group.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(*base64_decode(base64_encode(all)), all);
}

TEST(Base64, RefusesEverythingButTheCanonicalText) {
  // "Zh==" and "Zm9=" have correct padding but set bits that the decoded bytes would drop: 'h' is
  // 33, or 100001, where "Zg==" has 100000.
  const char* bad[] = {"Zg",   "Zg=",  "Zh==",     "Zm9=", "Zm 9v", "Zm9v\n",
                       "Z===", "=Zg=", "Zg==Zg==", "Zm-_", "****"};
  for (const char* text : bad) EXPECT_FALSE(base64_decode(text).has_value()) << text;
}

}  // namespace
}  // namespace ostrel::core
