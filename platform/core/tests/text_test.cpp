#include "platform/core/text.hpp"

#include <gtest/gtest.h>

namespace ostrel::core {
namespace {

// Expected outputs from Python's bytes.decode("utf-8", "replace"), which
// replaces maximal subparts as Rust's from_utf8_lossy does.
TEST(Text, LossyDecodingReplacesMaximalSubparts) {
  struct Case {
    std::string_view input;
    std::string_view output;
    std::size_t scalars;
  };
  const Case cases[] = {
      {"abc", "abc", 3},
      {"", "", 0},
      {"\xe2\x82", "\xef\xbf\xbd", 1},
      {"\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd", 2},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 3},
      {"\xf0\x9f\x98", "\xef\xbf\xbd", 1},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", 1},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b",
       3},
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 4},
      {"\xe2\x82\xacx\x80", "\xe2\x82\xacx\xef\xbf\xbd", 3},
      {"\xf0\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 3},
      {"\xe0\x80", "\xef\xbf\xbd\xef\xbf\xbd", 2},
      {"\xc3", "\xef\xbf\xbd", 1},
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3), 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.input), c.output);
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.output);
    EXPECT_EQ(scalar_count(c.input), c.scalars);
    EXPECT_EQ(scalar_count(c.output), c.scalars);
    EXPECT_TRUE(is_valid_utf8(c.output));
  }
}

TEST(Text, WhiteSpaceTrimFollowsTheUnicodeProperty) {
  EXPECT_EQ(trim_white_space(" \t\r\n x y \v\f"), "x y");
  // NBSP, ideographic space, next line and paragraph separator are white
  // space; the zero-width space is not.
  EXPECT_EQ(trim_white_space("\u00a0\u3000x\u200by\u2029\u0085"), "x\u200by");
  EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");
  EXPECT_EQ(trim_white_space("\u2000\u200a\u202f\u205f\u1680"), "");
  EXPECT_EQ(trim_white_space_start("  a  "), "a  ");
  EXPECT_EQ(trim_white_space_end("  a  "), "  a");
  // An ill-formed byte is not white space, and trimming stops there.
  EXPECT_EQ(trim_white_space(" \xa0 "), "\xa0");
  EXPECT_EQ(trim_white_space(" \xc2"), "\xc2");
  EXPECT_TRUE(is_white_space(0x85));
  EXPECT_FALSE(is_white_space(0x200B));
}

TEST(Text, FullLowerCase) {
  struct Case {
    std::string_view input;
    std::string_view output;
  };
  const Case cases[] = {
      {"ABC", "abc"},
      {"\u0130", "i\u0307"},                                     // İ maps to two scalars
      {"\u1e9e", "\u00df"},                                      // ẞ
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // final sigma
      {"\u03a3A", "\u03c3a"},
      {"\u023a", "\u2c65"},  // grows from 2 to 3 bytes
      {"\u00c9COLE", "\u00e9cole"},
      {"\xff"
       "A",
       "\xef\xbf\xbd"
       "a"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.input), c.output) << c.input;
  std::string grown(1000, 'X');
  for (int i = 0; i < 500; ++i) grown += "\u023a";
  EXPECT_EQ(scalar_count(to_lower_full(grown)), 1500u);
}

TEST(Text, EncodesScalars) {
  std::string out;
  for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) append_utf8(out, c);
  EXPECT_EQ(out, "a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(scalar_count(out), 4u);
}

// The ASCII run is skipped a word at a time: a fault anywhere after it, in
// or past the first word, at the end or just past a word's edge, still fails.
TEST(Text, ValidationAfterLongAsciiRuns) {
  for (std::size_t run : {0u, 7u, 8u, 9u, 15u, 16u, 17u, 64u}) {
    const std::string ascii(run, 'a');
    EXPECT_TRUE(is_valid_utf8(ascii)) << run;
    EXPECT_TRUE(is_valid_utf8(ascii + "\xe2\x82\xac" + ascii)) << run;
    EXPECT_FALSE(is_valid_utf8(ascii + "\xe2\x82")) << run;
    EXPECT_FALSE(is_valid_utf8(ascii + "\x80" + ascii)) << run;
    EXPECT_FALSE(is_valid_utf8(ascii + "\xc0\x80" + ascii)) << run;
  }
}

TEST(Text, FloorBoundaryNeverSplitsASequence) {
  const std::string_view text = "a\u00e9\u20ac\U0001F600";  // 1 + 2 + 3 + 4 bytes
  const std::size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10, 10};
  for (std::size_t pos = 0; pos < std::size(expected); ++pos)
    EXPECT_EQ(utf8_floor_boundary(text, pos), expected[pos]) << pos;
  // Continuation bytes up to the start fall back to it.
  EXPECT_EQ(utf8_floor_boundary("\x80\x80x", 1), 0u);
  EXPECT_TRUE(is_utf8_continuation('\x80'));
  EXPECT_FALSE(is_utf8_continuation('\xc3'));
  EXPECT_FALSE(is_utf8_continuation('a'));
}

}  // namespace
}  // namespace ostrel::core
