// The captured note's path and text: slugs (Unicode letters kept, 60
// characters and 120 bytes at most, cut on a character boundary), short
// ids, and front matter that a YAML reader (python3-yaml) parses back to the
// very texts for feed titles holding every C0 and C1 control, DEL, U+2028,
// U+2029 and sixty four-byte letters.
#include <gtest/gtest.h>

#include <fstream>

#include "apps/desktop/feeds/capture_flow.hpp"
#include "apps/desktop/feeds/capture_format.hpp"
#include "apps/desktop/feeds/tests/feeds_support.hpp"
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

TEST(CaptureFormat, SlugsAndPaths) {
  struct Case {
    std::string title;
    std::string slug;
  };
  const std::string hundred = repeat("a", 100);
  const std::string hyphen_at_60 = repeat("b", 59) + " " + repeat("c", 10);
  const Case cases[] = {
      {"Hello, World! 你好", "hello-world-你好"},
      {"!!! ...", ""},
      {hundred, repeat("a", 60)},
      {hyphen_at_60, repeat("b", 59)},
      {"  Ünïcode ÉTÉ  ", "ünïcode-été"},
      {"a\x01"
       "b\xE2\x80\xA8"
       "c",
       "a-b-c"},
      // Sixty four-byte letters would be 240 bytes: 30 remain.
      {repeat("\xF0\x9D\x90\x80", 60), core::to_lower_full(repeat("\xF0\x9D\x90\x80", 30))},
      // Two-byte letters: 60 fit in 120 bytes.
      {repeat("é", 70), repeat("é", 60)},
      // Three-byte letters: 40 whole ones, never a split sequence.
      {repeat("你", 70), repeat("你", 40)},
  };
  for (const auto& c : cases) {
    const std::string slug = format::slugify(c.title);
    EXPECT_EQ(slug, c.slug) << c.title;
    EXPECT_LE(slug.size(), format::kSlugMaxBytes);
    EXPECT_TRUE(core::is_valid_utf8(slug));
  }
  EXPECT_EQ(format::short_id("sig-12345-abc"), "sig12345");
  EXPECT_EQ(format::raw_rel_path("!!!", "2025-01-31T08:05:09.042Z", "sig-12345-abc"),
            "Inbox/Feed/-2025-01-31-sig12345.md");
  const std::string leaf =
      format::raw_rel_path(hostile_title(), "2025-01-31T08:05:09.042Z", "signal-0e1f2a3b-4c5d");
  EXPECT_LE(leaf.size() - std::string("Inbox/Feed/").size(), 255u);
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

// A clip is named by its page's title as a person reads it, and its note
// says it is a clip and which site it came from.
TEST(CaptureFormat, AClipIsNamedByItsTitleAndMarkedAsAClip) {
  const std::pair<const char*, const char*> names[] = {
      {"Spring tides reach the old quay", "Inbox/Feed/Spring tides reach the old quay.md"},
      {"潮汐：A/B 的对比？", "Inbox/Feed/潮汐：A B 的对比？.md"},
      {"  ..hidden\tname  ", "Inbox/Feed/hidden name.md"},
      {"a\nb\r\"c\"|d*e<f>g", "Inbox/Feed/a b c d e f g.md"},
      {"/// ???", "Inbox/Feed/网页剪藏.md"},
      {"", "Inbox/Feed/网页剪藏.md"},
  };
  for (const auto& [title, path] : names) EXPECT_EQ(format::clip_rel_path(title), path) << title;
  const std::string long_title(300, 'x');
  EXPECT_EQ(format::clip_rel_path(long_title), "Inbox/Feed/" + std::string(120, 'x') + ".md");
  const std::string cjk = "长" + std::string(200, 'a') + "标题";
  EXPECT_LE(format::clip_rel_path(std::string(50, '\xE9') + cjk).size(), 140u);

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
