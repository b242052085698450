// The captured note's path and text: names from titles (120 bytes at most,
// cut on a character boundary), and front matter that a YAML reader (python3-yaml) parses back to
// the very texts for feed titles holding every C0 and C1 control, DEL, U+2028, U+2029 and sixty
// four-byte letters.
#include <gtest/gtest.h>

#include <fstream>

#include "apps/desktop/feeds/capture_flow.hpp"
#include "apps/desktop/feeds/capture_format.hpp"
#include "apps/desktop/tests/support/feeds_support.hpp"
#include "platform/core/json.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop::feeds {
namespace {

using core::Json;

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Every C0 control, DEL, every C1 control, and the three YAML line breaks
// beyond line feed and carriage return.
std::string hostile_title() {
  std::string out = "T";
  for (char32_t c = 0; c < 0x20; ++c) core::append_utf8(out, c);
  core::append_utf8(out, 0x7F);
  for (char32_t c = 0x80; c < 0xA0; ++c) core::append_utf8(out, c);
  core::append_utf8(out, 0x2028);
  core::append_utf8(out, 0x2029);
  core::append_utf8(out, 0xFEFF);
  out += "\"quoted\" \\back\\ ";
  out += repeat("\xF0\x9D\x90\x80", 60);  // U+1D400, mathematical bold A
  return out;
}

// A capture is named by its title as a person reads it: what file systems
// refuse made spaces, at most 120 bytes, never a split character.
TEST(CaptureFormat, ANoteIsNamedByItsTitle) {
  const std::pair<std::string, std::string> names[] = {
      {"Spring tides reach the old quay", "Spring tides reach the old quay"},
      {"潮汐：A/B 的对比？", "潮汐：A B 的对比？"},
      {"  ..hidden\tname  ", "hidden name"},
      {"a\nb\r\"c\"|d*e<f>g", "a b c d e f g"},
      {"/// ???", "网页剪藏"},
      {"", "网页剪藏"},
      {repeat("a", 300), repeat("a", 120)},
      // Three-byte letters: 40 whole ones, never a split sequence.
      {repeat("你", 70), repeat("你", 40)},
      // Sixty four-byte letters would be 240 bytes: 30 remain.
      {repeat("\xF0\x9D\x90\x80", 60), repeat("\xF0\x9D\x90\x80", 30)},
  };
  for (const auto& [title, name] : names)
    EXPECT_EQ(format::note_rel_path(title), "Inbox/Feed/" + name + ".md") << title;
  const std::string leaf = format::note_rel_path(hostile_title());
  EXPECT_LE(leaf.size() - std::string("Inbox/Feed/").size(), 255u);
  EXPECT_TRUE(core::is_valid_utf8(leaf));
}

TEST(CaptureFormat, YamlScalarEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\\b\"c\nd\re\tf", "a\\\\b\\\"c\\nd\\re\\tf"},
      {std::string("\x00\x01\x1F\x7F", 4), "\\x00\\x01\\x1F\\x7F"},
      {"\xC2\x80\xC2\x85\xC2\x9F\xC2\xA0", "\\x80\\N\\x9F\xC2\xA0"},
      {"\xE2\x80\xA8\xE2\x80\xA9\xEF\xBB\xBF", "\\L\\P\\uFEFF"},
      {"\xEF\xBF\xBE", "\\uFFFE"},
      {"你好 \xF0\x9D\x90\x80", "你好 \xF0\x9D\x90\x80"},
      {"\xFF", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(format::yaml_scalar(c.in), c.out) << c.in;
}

TEST(CaptureFormat, NoteTextLinesAndBody) {
  const std::string note = format::build_raw_content({.title = "Line\none\rtwo",
                                                      .url = "https://example.org/a",
                                                      .author = "Ann \"A\" Lee",
                                                      .published_at = "2025-01-30T00:00:00Z",
                                                      .captured_at = "2025-01-31T08:05:09.042Z",
                                                      .content_hash = "sha256:00",
                                                      .feed_title = "Feed",
                                                      .body = "abc"});
  EXPECT_EQ(note,
            "---\nsource_url: \"https://example.org/a\"\nauthor: \"Ann \\\"A\\\" Lee\"\n"
            "published_at: \"2025-01-30T00:00:00Z\"\ncaptured_at: \"2025-01-31T08:05:09.042Z\"\n"
            "source_app: \"feed\"\ncontent_hash: \"sha256:00\"\nfeed_title: \"Feed\"\n---\n\n"
            "# Line one two\n\nabc\n");
  EXPECT_EQ(capture::signal_body(Json{{"content", "   "}, {"summary", "abc"}}), "abc");
  EXPECT_EQ(capture::signal_body(Json{{"content", " x "}, {"summary", "abc"}}), " x ");
  EXPECT_EQ(capture::signal_body(Json{{"content", 3}}), "");
  EXPECT_FALSE(capture::same_json(Json(1), Json(1.0)));
  EXPECT_FALSE(capture::same_json(Json(1), Json("1")));
  EXPECT_TRUE(capture::same_json(Json{{"a", {1, "b"}}}, Json{{"a", {1, "b"}}}));
}

// A clip's note says it is a clip and which site it came from.
TEST(CaptureFormat, AClipIsMarkedAsAClip) {
  const std::string note = format::build_clip_content({.title = "Spring tides",
                                                       .url = "https://example.org/a",
                                                       .author = "Ann",
                                                       .published_at = "",
                                                       .captured_at = "2025-01-31T08:05:09.042Z",
                                                       .content_hash = "sha256:00",
                                                       .feed_title = "Harbour Almanac",
                                                       .body = "# Spring tides\n\nThe tide."});
  EXPECT_EQ(note,
            "---\nsource_url: \"https://example.org/a\"\nauthor: \"Ann\"\n"
            "published_at: \"\"\ncaptured_at: \"2025-01-31T08:05:09.042Z\"\n"
            "source_app: \"web_clip\"\ncontent_hash: \"sha256:00\"\n"
            "site_name: \"Harbour Almanac\"\n---\n\n# Spring tides\n\nThe tide.\n");
}

TEST(CaptureFormat, FrontMatterParsesWithPythonYaml) {
  testing::TempDir dir;
  const std::string title = hostile_title();
  const std::string note = format::build_raw_content({.title = title,
                                                      .url = "https://example.org/\x01",
                                                      .author = title,
                                                      .published_at = "",
                                                      .captured_at = "2025-01-31T08:05:09.042Z",
                                                      .content_hash = "sha256:00",
                                                      .feed_title = title,
                                                      .body = "Body\n---\nnot: front"});
  const auto path = dir.path() / "note.md";
  std::ofstream(path, std::ios::binary) << note;
  const Json parsed = testing::front_matter(path);
  ASSERT_TRUE(parsed.is_object()) << note;
  // The reader gives back exactly the text that went in (the BOM included).
  EXPECT_EQ(parsed["feed_title"], title);
  EXPECT_EQ(parsed["author"], title);
  EXPECT_EQ(parsed["source_url"], "https://example.org/\x01");
  EXPECT_EQ(parsed["source_app"], "feed");
  EXPECT_EQ(parsed.size(), 7u);
}

TEST(CaptureFormat, KeptImagesAreNamedByTheirAssetIds) {
  const std::vector<format::AssetAddress> assets = {{"img-a", "https://x.example/a.png?w=1&h=2"},
                                                    {"img-b", "https://x.example/b.png"}};
  struct Case {
    const char* body;
    const char* expected;
  };
  const Case cases[] = {
      {R"(<img src="https://x.example/b.png" alt="b">)", R"(<img src="img-b" alt="b">)"},
      {R"(<img src="https://x.example/a.png?w=1&amp;h=2"><img src="https://x.example/a.png?w=1&h=2">)",
       R"(<img src="img-a"><img src="img-a">)"},
      // Not kept, or only a prefix of a kept address: unchanged.
      {R"(<img src="https://x.example/c.png">)", R"(<img src="https://x.example/c.png">)"},
      {R"(<img src="https://x.example/b.png.webp">)",
       R"(<img src="https://x.example/b.png.webp">)"},
      // A link to the same address is not an image.
      {R"(<a href="https://x.example/b.png">b</a>)", R"(<a href="https://x.example/b.png">b</a>)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format::reference_assets(c.body, assets), c.expected) << c.body;
  EXPECT_EQ(format::reference_assets("<img src=\"\">", {{"x", ""}}), "<img src=\"\">");
}

}  // namespace
}  // namespace ostrel::desktop::feeds
