#include "platform/core/digest.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace ostrel::core {
namespace {

struct Vector {
  std::string input;
  std::string hex;
};

// FIPS 180-4 / NIST example vectors.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Digest, MatchesPublishedVectorsInEveryForm) {
  for (const auto& v : kVectors) {
    auto hex = digest(v.input);
    ASSERT_TRUE(hex.has_value());
    EXPECT_EQ(*hex, v.hex);
    EXPECT_EQ(content_hash(v.input), "sha256:" + v.hex);
    // Streaming in uneven chunks gives the same digest.
    Sha256 h;
    for (std::size_t i = 0; i < v.input.size(); i += 777) {
      h.update(std::string_view(v.input).substr(i, 777));
    }
    EXPECT_EQ(h.finish_hex(), v.hex);
  }
}

TEST(Digest, LengthLimitIsTwoToThe32) {
  EXPECT_TRUE(check_digest_length(kDigestInputLimit - 1).has_value());
  auto over = check_digest_length(kDigestInputLimit);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "resource_limit");
}

TEST(Digest, ContentHashShape) {
  EXPECT_TRUE(is_content_hash(content_hash("x")));
  EXPECT_FALSE(is_content_hash("sha256:" + std::string(63, 'a')));
  EXPECT_FALSE(is_content_hash("sha256:" + std::string(64, 'A')));
  EXPECT_FALSE(is_content_hash(std::string(64, 'a')));
  EXPECT_FALSE(is_content_hash("sha256:" + std::string(64, 'g')));
  // One character just outside a digit range, at the first, a middle and the
  // last digit of an otherwise valid hash, is refused wherever it stands.
  const std::string valid = content_hash("x");
  for (const char outside : {'/', ':', '`', 'g', 'A', 'F', ' ', '\0', '\x80', '\xff'}) {
    for (const std::size_t at : {std::size_t{7}, std::size_t{40}, std::size_t{70}}) {
      std::string bad = valid;
      bad[at] = outside;
      EXPECT_FALSE(is_content_hash(bad)) << static_cast<int>(outside) << " at " << at;
    }
  }
  EXPECT_TRUE(is_content_hash("sha256:" + std::string(32, '0') + std::string(16, '9') +
                              std::string(8, 'a') + std::string(8, 'f')));
}

// A handler registered before the library's first use runs after any exit
// clean-up the library registered itself: hashing there must still work.
TEST(DigestDeathTest, HashingStillWorksInAnExitHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] {
          const bool right = content_hash(std::string_view("abc")) == "sha256:" + kVectors[1].hex;
          std::_Exit(right ? 0 : 1);
        });
        (void)digest(std::string_view("first use"));
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ostrel::core
