// The front-matter rewriter, against its rules and against readers no one
// here wrote: PyYAML (YAML 1.1), fy-tool (YAML 1.2) and pandoc.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "contexts/knowledge-base/properties/front_matter.hpp"
#include "contexts/knowledge-base/tests/test_support.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb::properties {
namespace {

using core::Json;

// Folds both outcomes into one string, so a table row can expect either a rewritten note or a
// refusal with the same comparison. An empty value asks for the key's removal.
std::string patched(std::string_view source, std::string_view key,
                    const std::optional<Json>& value) {
  auto out = patch_frontmatter(source, key, value);
  return out ? *out : "error: " + out.error().message();
}

TEST(FrontMatter, RewritesOneKeyByTheRules) {
  // One row is one call: the note before, the key, the value to set or nothing to remove it, and
  // the whole note or error text after.
  struct Case {
    const char* name;
    std::string source;
    const char* key;
    std::optional<Json> value;
    std::string expected;
  };
  // A key owns the lines that follow it up to the next key. In the row that sets tags, the two
  // indented items and the "# note" comment vanish with the old line, and the new line lands after
  // title. A comment above the first key has no owner and survives. Line ends follow the block,
  // not the body, and a block that mixes both kinds is refused.
  const std::vector<Case> cases = {
      {"no block", "body\n", "tags", Json::array({"a"}), "---\ntags: [\"a\"]\n---\nbody\n"},
      {"empty note", "", "title", "x", "---\ntitle: \"x\"\n---\n"},
      {"closing line last", "---\na: 1\n---", "b", 2, "---\na: 1\nb: 2\n---\n"},
      {"remove the only key", "---\ntitle: x\n---\nbody", "title", std::nullopt, "body"},
      {"set moves to the end, continuation goes",
       "---\ntags:\n  - a\n  - b\n# note\ntitle: t\n---\nx\n", "tags", Json::array({"c"}),
       "---\ntitle: t\ntags: [\"c\"]\n---\nx\n"},
      {"comment before the first key stays", "---\n# c\na: 1\n---\n", "a", std::nullopt,
       "---\n# c\n---\n"},
      {"crlf kept", "---\r\na: 1\r\n---\r\nbody\r\n", "b", true,
       "---\r\na: 1\r\nb: true\r\n---\r\nbody\r\n"},
      {"two marks become one",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "body",
       "a", 1, "\xEF\xBB\xBF---\na: 1\n---\nbody"},
      {"dots close", "---\na: 1\n...\nbody", "b", 2, "---\na: 1\nb: 2\n---\nbody"},
      {"line break escaped", "", "title", "a\nb", "---\ntitle: \"a\\nb\"\n---\n"},
      {"lf block in a note with crlf elsewhere", "---\na: 1\n---\nx\r\ny\r\n", "b", 2,
       "---\na: 1\nb: 2\n---\nx\r\ny\r\n"},
      {"crlf block with a lone lf line", "---\r\na: 1\nb: 2\r\n---\r\n", "a", std::nullopt,
       "error: complex frontmatter requires source edit"},
      {"lf block with a crlf line", "---\na: 1\r\nb: 2\n---\n", "a", std::nullopt,
       "error: complex frontmatter requires source edit"},
      {"not closed", "---\na: 1\n", "a", 1, "error: frontmatter not closed"},
      {"only the opening line", "---", "a", 1, "error: frontmatter not closed"},
      {"top-level list line", "---\n- x\n---\n", "a", 1,
       "error: complex frontmatter requires source edit"},
      {"un-indented list under a key", "---\ntags:\n- a\ntitle: t\n---\n", "tags", std::nullopt,
       "error: complex frontmatter requires source edit"},
      {"line without colon", "---\nplain words\n---\n", "a", 1,
       "error: complex frontmatter requires source edit"},
      {"quoted key", "---\n\"a\": 1\n---\n", "b", 1,
       "error: ambiguous frontmatter requires source edit"},
      {"same key twice", "---\na: 1\na: 2\n---\n", "b", 1,
       "error: ambiguous frontmatter requires source edit"},
      {"merge key", "---\n<<: {}\n---\n", "b", 1,
       "error: ambiguous frontmatter requires source edit"},
      {"reserved key", "", "ostrel_x", 1, "error: reserved frontmatter field"},
      {"key with a space", "", "a b", 1, "error: reserved frontmatter field"},
      {"key yaml reads as a boolean", "", "yes", 1, "error: reserved frontmatter field"},
      {"key yaml reads as a number", "", "12", 1, "error: reserved frontmatter field"},
      {"key yaml reads as a date", "", "2024-03-09", 1, "error: reserved frontmatter field"},
      {"list-item key", "", "-x", 1, "error: reserved frontmatter field"},
      {"foreign key of any script", "", "标签", 1, "---\n标签: 1\n---\n"},
  };
  for (const auto& c : cases) {
    // All rows share one assertion, so the row's name has to be put into the failure text here.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(patched(c.source, c.key, c.value), c.expected);
  }
}

TEST(FrontMatter, ScannerNamesTheKeys) {
  // The indented item and the comment must not count as keys, which leaves a and b.
  auto fm = scan_front_matter("---\na: 1\n  - x\n# c\nb:\n---\nrest");
  ASSERT_TRUE(fm);
  ASSERT_EQ(fm->keys.size(), 2u);
  EXPECT_EQ(fm->keys[0].key, "a");
  EXPECT_EQ(fm->keys[1].key, "b");
  // Line numbers count from zero inside the block, without the opening marker: a: 1 is 0, the item
  // 1, the comment 2 and b: 3.
  EXPECT_EQ(fm->keys[1].line, 3u);
  EXPECT_EQ(fm->rest, "rest");
  EXPECT_TRUE(is_md("Notes.MD"));
  EXPECT_TRUE(is_md("a.markdown"));
  // A bare extension without a name or dot is accepted as well, and case does not matter.
  EXPECT_TRUE(is_md("md"));
  EXPECT_FALSE(is_md("a.mdx"));
  EXPECT_FALSE(is_md("a.md."));
}

// Runs a command line and gives its standard output.
std::string run(const std::string& command) {
  // The shell parses the command, so quoting is the caller's job. If the pipe cannot be opened the
  // result is an empty string.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // Closed only after reading to the end, so the command is not cut off while it still writes. A
  // non-zero status fails the test, but the output read so far is still returned, since a fatal
  // assertion cannot be used in a function that returns a value.
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

// Text that does not parse is reported here and becomes a null value, so the caller's comparison
// runs on and fails too instead of reading an absent result.
Json parsed(const std::string& text) {
  auto j = core::parse_json(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// Numbers compare by value, whatever their JSON spelling.
bool same(const Json& a, const Json& b) {
  // This must come before the type check, because a reader may give 1e16 back as an integer where
  // a float was written. Both sides go through double, so integers above 2^53 are compared after
  // rounding.
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  // Equal sizes make the one-way walk over object keys below sufficient: if every key of a is in b
  // and the counts match, b has no extra key.
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      // The presence check comes first, so b is indexed only with a key it has.
      if (!b.contains(it.key()) || !same(it.value(), b[it.key()])) return false;
    }
    return true;
  }
  return a == b;
}

TEST(FrontMatter, OutsideReadersReadBackWhatWasWritten) {
  // Each value is one that a plain, unquoted spelling could change or break: text that looks like
  // a date or a boolean, line separators, control characters, and numbers at the 64-bit limits.
  // Some literals are split because a hex escape would swallow a following letter such as e. The
  // length 18 counts the control bytes too, and the smallest integer is written as a subtraction
  // because its positive half does not fit the type.
  const Json values = {
      {"title", "Hello 世界: a \"quoted\" 'word' # not a comment"},
      {"separators",
       "a\u2028b\u2029c\u0085d\x7f"
       "e\u00a0f"},
      {"controls", std::string("tab\tnul\x01 bell\x07 end", 18)},
      {"long", std::string(40'000, 'x') + "末"},
      {"dateLike", "2024-03-09"},
      {"yesLike", "yes"},
      {"numbers", Json::array({20240309, 1e-5, 1e16, 2.5e-7, -0.5, 123456789.125, 1e300,
                               18446744073709551615ull, -9223372036854775807ll - 1})},
      {"nested", Json{{"z", Json::array({nullptr, true, false})}, {"a", Json{{"b", "c: d"}}}}},
      {"emptyList", Json::array()},
      {"标签", Json::array({"中文", "日本語", "한국어"})},
  };
  // Four starting points: nothing, a body without a block, an LF block, and a CRLF block behind a
  // byte order mark.
  const std::vector<std::string> notes = {"", "body text\n", "---\nkeep: 1\n---\nbody\n",
                                          "\xEF\xBB\xBF---\r\nkeep: 1\r\n---\r\nbody\r\n"};
  testing::TempDir dir;
  for (std::size_t n = 0; n < notes.size(); ++n) {
    SCOPED_TRACE("note " + std::to_string(n));
    std::string text = notes[n];
    // Each result is the input of the next call, so a later key must leave all earlier ones
    // readable.
    for (auto it = values.begin(); it != values.end(); ++it) {
      auto next = patch_frontmatter(text, it.key(), it.value());
      ASSERT_TRUE(next) << it.key() << ": " << next.error().message();
      text = *next;
    }
    Json expected = values;
    // Only the last two notes begin with a key of their own, and it has to survive all the
    // patches.
    if (n >= 2) expected["keep"] = 1;
    // The block alone, as a YAML document.
    auto fm = scan_front_matter(text);
    ASSERT_TRUE(fm);
    std::string block;
    for (const auto& line : fm->lines) block += line + "\n";
    const std::string yaml_path = dir / ("block" + std::to_string(n) + ".yaml");
    const std::string note_path = dir / ("note" + std::to_string(n) + ".md");
    testing::write_file(yaml_path, block);
    testing::write_file(note_path, text);

    // The YAML 1.1 reader turns an unquoted 2024-03-09 into a date, which json.dumps refuses; the
    // script would then end with an error and run would report it.
    const Json by_pyyaml = parsed(
        run("/usr/bin/python3 -c 'import json,sys,yaml; "
            "print(json.dumps(yaml.safe_load(open(sys.argv[1],encoding=\"utf-8\").read())))' " +
            yaml_path));
    // The dump is cut because one value alone is over 40,000 characters long.
    EXPECT_TRUE(same(by_pyyaml, expected)) << by_pyyaml.dump().substr(0, 2000);
    const Json by_fy = parsed(run("fy-tool --mode=json " + yaml_path));
    EXPECT_TRUE(same(by_fy, expected)) << by_fy.dump().substr(0, 2000);

    // pandoc sees the same keys, and the same plain texts and lists.
    testing::write_file(dir / "meta.tpl", "$meta-json$\n");
    // The template prints nothing but the metadata as JSON, so the body does not get into the text
    // that is parsed.
    const Json by_pandoc = parsed(
        run("pandoc -f markdown -t plain --template=" + (dir / "meta.tpl") + " " + note_path));
    std::vector<std::string> keys, pandoc_keys;
    for (auto it = expected.begin(); it != expected.end(); ++it) keys.push_back(it.key());
    for (auto it = by_pandoc.begin(); it != by_pandoc.end(); ++it) pandoc_keys.push_back(it.key());
    EXPECT_EQ(pandoc_keys, keys);
    EXPECT_EQ(by_pandoc["dateLike"], "2024-03-09");
    EXPECT_EQ(by_pandoc["yesLike"], "yes");
    EXPECT_EQ(by_pandoc["标签"], expected["标签"]);
    EXPECT_EQ(by_pandoc["nested"]["a"]["b"], "c: d");
  }
}

TEST(FrontMatter, NotesPandocWritesWithListsAreComplex) {
  testing::TempDir dir;
  testing::write_file(dir / "in.md", "---\ntitle: T\ntags: [a, b]\n---\n\nbody\n");
  const std::string written = run("pandoc -f markdown -t markdown -s " + (dir / "in.md"));
  // Guards the premise: the refusals below mean something only if pandoc really writes list items
  // without indentation.
  ASSERT_NE(written.find("\n- a\n"), std::string::npos) << written;
  // The title line itself is simple, yet one un-indented item anywhere in the block makes every
  // edit of it refused.
  EXPECT_EQ(patched(written, "title", "x"), "error: complex frontmatter requires source edit");
  EXPECT_EQ(patched(written, "tags", std::nullopt),
            "error: complex frontmatter requires source edit");
}

}  // namespace
}  // namespace ostrel::kb::properties
