/*
 * Checks the Secret buffer, which keeps a fixed capacity, is wiped in place and leaves its source
 * empty when moved, and core::is_valid_utf8, run over a table of byte strings on both sides of the
 * limits.
 */
#include "platform/credentials/secret.hpp"
#include "platform/core/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::credentials {
namespace {

TEST(SecretTest, FixedCapacityNeverGrows) {
  Secret secret = Secret::with_capacity(4);
  EXPECT_TRUE(secret.append("ab"));
  // An append that does not fit is refused whole: 2 + 3 bytes exceed 4, so nothing of cde is
  // copied and the two free bytes can still take cd.
  EXPECT_FALSE(secret.append("cde"));
  EXPECT_EQ(secret.view(), "ab");
  EXPECT_TRUE(secret.append("cd"));
  EXPECT_FALSE(secret.push_back('e'));
  EXPECT_EQ(secret.view(), "abcd");
  // Taken before clear and read after it, which is valid because clear keeps the storage.
  const char* before = secret.view().data();
  secret.clear();
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(secret.capacity(), 4u);
  // Cleared in place: the same storage now holds zeros.
  EXPECT_EQ(std::string(before, 4), std::string(4, '\0'));
}

TEST(SecretTest, MoveLeavesTheSourceEmpty) {
  // The explicit length keeps the NUL inside: 3 + 1 + 5 = 9 bytes, where a plain literal would
  // stop after key.
  Secret a(std::string_view("key\0bytes", 9));
  Secret b(std::move(a));
  EXPECT_EQ(b.view(), std::string_view("key\0bytes", 9));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.capacity(), 0u);
  Secret c;
  c = std::move(b);
  EXPECT_EQ(c.size(), 9u);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(Utf8Test, WellFormedOnly) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {std::string("\0", 1), true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x94\x91", true},
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\xed\x9f\xbf", true},      // U+D7FF
      {"\xff", false},
      {"\x80", false},
      {"\xc3", false},              // truncated
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xf0\x80\x80\xaf", false},  // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xe2\x82", false},
      {"a\xe2\x28\xa1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace ostrel::credentials
