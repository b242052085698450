// The editor catalog over real vaults: the tag tokenizer and front-matter
// split, the walk's rules and budgets, relation documents and targets, the
// index kept between saves, and a generated 10,000-note vault checked
// against an independent scan (a regular expression for tags, PyYAML for
// front matter).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>

#include "contexts/knowledge-base/editors/editor_catalog.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/tests/test_support.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb::testing {
namespace {

namespace fs = std::filesystem;
namespace ec = editor_catalog;
using Tags = std::vector<std::string>;

// A failed open is recorded as a test failure and yields null, and the test itself keeps running.
// A caller that goes on to use the store should therefore assert on the pointer first.
std::unique_ptr<DocumentStore> open_or_die(const std::string& root) {
  auto store = DocumentStore::open(root);
  EXPECT_TRUE(store) << (store ? "" : store.error().message());
  return store ? std::move(*store) : nullptr;
}

// Writes straight to disk, past the store, so the note has no identity until something observes
// it. Parent folders are made first because write_file is handed the full path.
void put(const std::string& root, const std::string& rel, std::string_view text) {
  fs::create_directories(fs::path(root + "/" + rel).parent_path());
  write_file(root + "/" + rel, text);
}

// A tag may start in the middle of a word, but not right after another #, a slash or a backslash.
// Words made of digits alone are dropped, while #v2 and #2024年 stay because they hold a letter. A
// run of 100 characters is still a tag and one of 101 gives none, not a shortened one.
TEST(InlineTags, TokenizerCases) {
  struct Case {
    std::string text;
    // Expected tags are without duplicates and in byte order: 2024年 comes before v2, and v2 before
    // 日本語, because digits sort below Latin letters and those below multi-byte characters.
    Tags tags;
  };
  // A code span closes on a backtick run of its own length, so the single backtick inside a
  // double-backtick span ends nothing; a span left open hides the rest of its line and no more. A
  // fence closes on the same character, at least as long as the opener, with nothing but blanks
  // after it. That is why three backticks do not end a fence of four, and why a closer with
  // trailing words leaves #still hidden. An unclosed fence runs to the end of the text.
  const std::vector<Case> cases = {
      {"#tag at start", {"tag"}},
      {"text#tag mid-word", {"tag"}},
      {"#a/b-c_d", {"a/b-c_d"}},
      {"##double and /#slash and #123 and \\#escaped", {}},
      {"#a#b", {"a", "b"}},
      {"#日本語 and #v2 and #2024年", {"2024年", "v2", "日本語"}},
      {"#" + std::string(100, 'x'), {std::string(100, 'x')}},
      {"#" + std::string(101, 'x'), {}},
      {"`#code` #out", {"out"}},
      {"``a ` #inside`` #after", {"after"}},
      {"`never closed #hidden\n#next", {"next"}},
      {"````\n#in\n```\n#still\n````\n#out", {"out"}},
      {"~~~\n#in\n```\n#still\n~~~ \n#out", {"out"}},
      {"```js\n#in\n``` trailing\n#still\n```\n#out", {"out"}},
      {"  ```\n#in\n```", {}},
      {"```\n#unclosed", {}},
      {"#b\r\n#a\r\n#b", {"a", "b"}},
      {"# Heading\n#tag-", {"tag-"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ec::inline_tags(c.text), c.tags) << c.text;
}

TEST(FrontMatter, SplitCases) {
  struct Case {
    std::string text;
    std::optional<std::string> front;
    std::string body;
  };
  // Leading byte order marks are skipped, even two in a row, and a delimiter line is compared with
  // its surrounding blanks and carriage return removed. The block keeps its own line breaks, so
  // "a: 1\r\n" comes back unchanged. The opener must be the first line and the closer may be the
  // last line without a break. An unclosed block gives no front matter and the whole text as body.
  const std::vector<Case> cases = {
      {"---\na: 1\n---\nbody", "a: 1\n", "body"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF---\na: 1\n---\n#t", "a: 1\n", "#t"},
      {"  ---  \r\na: 1\r\n --- \r\nrest", "a: 1\r\n", "rest"},
      {"---\na: 1\n", std::nullopt, "---\na: 1\n"},
      {"---\n---\n", "", ""},
      {"---\na\n---", "a\n", ""},
      {"text\n---\na\n---\n", std::nullopt, "text\n---\na\n---\n"},
  };
  for (const auto& c : cases) {
    const auto split = ec::split_front_matter(c.text);
    // Rebuilt as an optional string so both sides have one type. An empty block ("") and an absent
    // one (nullopt) then stay different results, which the two-delimiter case relies on.
    EXPECT_EQ(split.front_matter ? std::optional<std::string>(*split.front_matter) : std::nullopt,
              c.front)
        << c.text;
    EXPECT_EQ(split.body, c.body) << c.text;
  }
  // An unclosed block leaves the tags of the whole text.
  auto row = ec::catalog_row("a.md", "a.md", "---\n#x\n");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->frontmatter, std::nullopt);
  EXPECT_EQ(row->inline_tags, Tags{"x"});
  // The budget counts the block's text with its last line break.
  EXPECT_FALSE(ec::catalog_row("a.md", "a.md", "---\n" + std::string(65536, 'a') + "\n---\n"));
  // 65,535 characters and the line break make 65,536, which still passes. One character more makes
  // 65,537 and the whole row is refused, not cut short.
  EXPECT_TRUE(ec::catalog_row("a.md", "a.md", "---\n" + std::string(65535, 'a') + "\n---\n"));
}

// Gives a test its own temporary folder but opens no store, so files can be laid out on disk
// before the store sees them.
class Catalog : public ::testing::Test {
 protected:
  // Keeps the order of the rows, so comparing its result checks the sorting as well as the set of
  // paths.
  std::vector<std::string> paths_of(const ec::EditorCatalogProjection& p) {
    std::vector<std::string> out;
    for (const auto& row : p.documents) out.push_back(row.rel_path);
    return out;
  }
  TempDir dir;
};

TEST_F(Catalog, WalkRulesAndFlags) {
  const auto& r = dir.path();
  put(r, "B.md", "---\nk: v\n---\n#upper");
  put(r, "a.md", "#lower");
  put(r, "x.markdown", "#md2");
  put(r, "paper.PDF", "%PDF");
  put(r, "notes.txt", "#no");
  // The mixed case shows that the skipped folder names are matched without regard to case.
  put(r, "Node_Modules/n.md", "#no");
  put(r, "target/t.md", "#no");
  put(r, ".git/g.md", "#no");
  put(r, "Attachments/at.md", "#att");
  put(r, "deep/er/d.md", "#deep");
  // The link points at a real note and ends in .md, yet it must not appear as a row: the walk does
  // not follow links.
  fs::create_symlink(r + "/a.md", r + "/link.md");
  auto store = open_or_die(r);
  ASSERT_TRUE(store);

  auto plain = ec::editor_catalog_options(*store, false, false).value();
  // Paths are in byte order, which puts the capitals of Attachments and B.md before a.md. The text
  // file, the link and the notes in skipped folders leave no row.
  EXPECT_EQ(paths_of(plain), (std::vector<std::string>{"Attachments/at.md", "B.md", "a.md",
                                                       "deep/er/d.md", "x.markdown"}));
  // Five rows and five scanned: entries the walk passes over do not raise this count.
  EXPECT_EQ(plain.scanned_documents, 5u);
  EXPECT_EQ(plain.unreadable_documents, 0u);
  EXPECT_FALSE(plain.truncated);
  EXPECT_EQ(plain.documents[1].frontmatter, "k: v\n");
  EXPECT_EQ(plain.documents[1].inline_tags, Tags{"upper"});
  EXPECT_EQ(plain.documents[2].frontmatter, std::nullopt);

  // The first flag narrows the walk to .md files outside Attachments, so x.markdown and
  // Attachments/at.md both drop out.
  auto md_only = ec::editor_catalog_options(*store, true, false).value();
  EXPECT_EQ(paths_of(md_only), (std::vector<std::string>{"B.md", "a.md", "deep/er/d.md"}));

  // The second flag adds PDFs to the list, and the extension matches in capitals too.
  auto reading = ec::editor_catalog_options(*store, false, true).value();
  EXPECT_EQ(paths_of(reading),
            (std::vector<std::string>{"Attachments/at.md", "B.md", "a.md", "deep/er/d.md",
                                      "paper.PDF", "x.markdown"}));
  EXPECT_EQ(reading.documents[4].frontmatter, std::nullopt);
  EXPECT_TRUE(reading.documents[4].inline_tags.empty());
  EXPECT_EQ(reading.documents[4].name, "paper.PDF");

  // A note that does not read counts, and the walk goes on.
  put(r, "bad.md", "\xff\xfe");
  auto counted = ec::editor_catalog_options(*store, false, false).value();
  // The bytes FF FE are not valid UTF-8, so the note cannot be read as text. It still counts as
  // scanned: the five from before and this one make six.
  EXPECT_EQ(counted.unreadable_documents, 1u);
  EXPECT_EQ(counted.scanned_documents, 6u);
  EXPECT_TRUE(counted.to_json().dump().starts_with(
      R"({"documents":[{"relPath":"Attachments/at.md","name":"at.md","frontmatter":null,)"));
}

TEST_F(Catalog, EntryBudgetTruncates) {
  const auto& r = dir.path();
  // 200 folders of 1,000 links (counted, never followed) come before the
  // note in the last folder.
  put(r, "a.md", "#first");
  // 200 folders of 1,000 links make 200,000 entries, enough to use up the walk's budget. Numbering
  // from 100 and from 1000 keeps the names at one width, so byte order equals numeric order and
  // d299 comes last.
  for (int f = 0; f < 200; ++f) {
    const std::string folder = r + "/d" + std::to_string(100 + f);
    fs::create_directory(folder);
    for (int i = 0; i < 1000; ++i) {
      fs::create_symlink("../a.md", folder + "/l" + std::to_string(1000 + i));
    }
  }
  // zz.md sorts behind the links of the last folder, so the walk would have to pass all of them to
  // reach it.
  put(r, "d299/zz.md", "#late");
  auto store = open_or_die(r);
  auto projection = ec::editor_catalog_options(*store, false, false).value();
  // Running out of budget is not an error: the rows found up to then are returned with the flag
  // set. The relation documents below report the same cut as complete being false.
  EXPECT_TRUE(projection.truncated);
  ASSERT_EQ(projection.documents.size(), 1u);
  EXPECT_EQ(projection.documents[0].rel_path, "a.md");
  auto relation = ec::editor_relation_documents(*store).value();
  EXPECT_FALSE(relation.complete);
}

TEST_F(Catalog, RelationDocumentsAndTargets) {
  const auto& r = dir.path();
  put(r, "a.md", "---\nk: v\n---\nA");
  put(r, "sub/b.md", "B");
  put(r, "doc.pdf", "%PDF-1.4");
  put(r, "plain.txt", "t");
  auto store = open_or_die(r);
  // Made through the store, this note gets an identity at once. The files written by put have none
  // yet, and the checks below depend on that difference.
  auto created = store->create_with_initial_identity("c.md", "C", true, std::nullopt, std::nullopt,
                                                     std::nullopt);
  ASSERT_TRUE(created);

  auto relation = ec::editor_relation_documents(*store).value();
  // The three are a.md, c.md and sub/b.md, in that order; the PDF and the text file are left out.
  ASSERT_EQ(relation.documents.size(), 3u);
  EXPECT_TRUE(relation.complete);
  EXPECT_EQ(relation.documents[0].rel_path, "a.md");
  EXPECT_EQ(relation.documents[0].text, "---\nk: v\n---\nA");
  // Listing relation documents does not issue an identity, so a note that has none comes back
  // without one.
  EXPECT_EQ(relation.documents[0].object_ref, std::nullopt);
  // The hash covers the full text, front matter included, not just the body.
  EXPECT_EQ(relation.documents[0].source_hash, content_hash(std::string_view("---\nk: v\n---\nA")));
  ASSERT_TRUE(relation.documents[1].object_ref);
  EXPECT_EQ(relation.documents[1].object_ref->stable_id, created->object_ref.stable_id);

  // The batch holds a missing file and a repeated one. The missing path is dropped without an
  // error, while the repeat keeps its own slot, so four paths give three targets and the first and
  // last share one identity.
  const std::vector<std::string> batch = {"doc.pdf", "missing.md", "sub/b.md", "doc.pdf"};
  auto targets = ec::observe_relation_targets(*store, batch).value();
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].rel_path, "doc.pdf");
  EXPECT_EQ(targets[1].rel_path, "sub/b.md");
  EXPECT_EQ(targets[2].object_ref.stable_id, targets[0].object_ref.stable_id);
  EXPECT_EQ(targets[1].source_hash, content_hash(std::string_view("B")));
  // The observation issued identities: relation documents now carry them.
  relation = ec::editor_relation_documents(*store).value();
  ASSERT_TRUE(relation.documents[2].object_ref);
  EXPECT_EQ(relation.documents[2].object_ref->stable_id, targets[1].object_ref.stable_id);

  struct Refusal {
    std::vector<std::string> paths;
    StoreErrorCode code;
    std::string message;
  };
  // Unlike a missing file, one path of these kinds fails the whole batch, even behind a valid
  // a.md. The offending path comes last in each row, which is why the failure text prints back().
  const std::vector<Refusal> refusals = {
      {{"a.md", "plain.txt"}, StoreErrorCode::ReadFailed, std::string(ec::kUnsupportedTarget)},
      {{"a.md", ".ostrel/x.md"},
       StoreErrorCode::Protected,
       "app-private data (.ostrel) is not writable in-app; remove it from the file manager"},
      {{"../a.md"}, StoreErrorCode::PathEscape, "resolved path escapes the vault root"},
  };
  for (const auto& refusal : refusals) {
    auto refused = ec::observe_relation_targets(*store, refusal.paths);
    ASSERT_FALSE(refused) << refusal.paths.back();
    EXPECT_EQ(refused.error().code(), refusal.code);
    EXPECT_EQ(refused.error().message(), refusal.message);
  }
}

TEST_F(Catalog, IndexFollowsSavesCreationsAndRemovals) {
  const auto& r = dir.path();
  for (int i = 0; i < 50; ++i) {
    put(r, "n/" + std::to_string(i) + ".md",
        "---\ni: " + std::to_string(i) + "\n---\n#t" + std::to_string(i));
  }
  auto store = open_or_die(r);
  auto created = store->create_with_initial_identity("n/saved.md", "#before", true, std::nullopt,
                                                     std::nullopt, std::nullopt);
  ASSERT_TRUE(created);
  // The index is built once and then told what changed. A fresh scan is the yardstick at each
  // stage, so any drift between the two ways of making a projection shows up.
  auto index = ec::CatalogIndex::build(*store, false, false).value();
  EXPECT_EQ(index.projection(), ec::editor_catalog_options(*store, false, false).value());

  ASSERT_TRUE(store->write(created->object_ref.stable_id, "#after #more", created->hash));
  put(r, "n/new.md", "#fresh");
  fs::remove(r + "/n/3.md");
  put(r, "node_modules/skip.md", "#no");
  // One path for each kind of change: a saved note, a new one, a removed one and one in a skipped
  // folder. The update is given just these paths, so a change left off the list would not be
  // looked for.
  const std::vector<std::string> touched = {"n/saved.md", "n/new.md", "n/3.md",
                                            "node_modules/skip.md"};
  ASSERT_TRUE(index.update(*store, touched));
  const auto fresh = ec::editor_catalog_options(*store, false, false).value();
  EXPECT_EQ(index.projection(), fresh);
  // 50 numbered notes and saved.md make 51; new.md adds one and removing 3.md takes one away.
  EXPECT_EQ(fresh.documents.size(), 51u);

  // A text the store handed on is taken as told: the file is not read.
  put(r, "n/saved.md", "#unread");
  // The text handed over differs from what is on disk at this moment, so an index that read the
  // file would hold the tag "unread".
  const std::map<std::string, std::string, std::less<>> told = {{"n/saved.md", "#told"}};
  ASSERT_TRUE(index.update(*store, std::vector<std::string>{"n/saved.md"}, told));
  // The disk now catches up with the told text, and a fresh scan can match the index only if the
  // update used that text.
  put(r, "n/saved.md", "#told");
  EXPECT_EQ(index.projection(), ec::editor_catalog_options(*store, false, false).value());
}

// The generated vault: 100 folders of 100 notes, front matter on most,
// tags in several scripts, headings, numbers-only words and some noise
// folders the walk must skip.
void generate_vault(const std::string& root, int notes) {
  // The fixed seed makes repeated runs build the same notes, so a note reported as a problem can
  // be generated again.
  std::mt19937 rng(7);
  // The list mixes scripts and the marks a tag may contain: slash, underscore and hyphen. "2024"
  // is there to make words of digits alone.
  const std::vector<std::string> words = {"alpha", "beta", "会议",      "road", "データ",
                                          "x_y",   "2024", "notes/sub", "a-b",  "z"};
  for (int i = 0; i < notes; ++i) {
    const std::string folder = "f" + std::to_string(i / 100);
    std::string text;
    // The steps of 7, 5, 11 and 3 share no factor, so the features meet in many combinations. Note
    // 77, for example, has a byte order mark, front matter and an opening delimiter with blanks
    // around it.
    if (i % 7 == 0) text += "\xEF\xBB\xBF";
    if (i % 5 != 0) {
      text += (i % 11 == 0 ? " --- \n" : "---\n");
      text += "title: \"Note " + std::to_string(i) + "\"\n";
      text += "count: " + std::to_string(i) + "\n";
      text += "tags: [" + words[i % words.size()] + ", t" + std::to_string(i % 13) + "]\n";
      if (i % 3 == 0) text += "nested:\n  key: value " + std::to_string(i) + "\n";
      text += "---\n";
    }
    // A # followed by a space is a heading and must not yield a tag.
    text += "# Heading " + std::to_string(i) + "\n";
    for (int line = 0; line < 8; ++line) {
      for (int w = 0; w < 6; ++w) {
        // Out of 20 picks, 0 to 3 write a tag, 4 a number behind #, 5 a tag in the middle of a
        // word, and the other 14 a plain word.
        const auto pick = rng() % 20;
        if (pick < 4) {
          // Not every word written here counts as a tag: "2024" with 7 appended gives #20247,
          // which is digits alone and must be dropped.
          text += "#" + words[rng() % words.size()] + std::to_string(rng() % 50) + " ";
        } else if (pick == 4) {
          text += "#" + std::to_string(rng() % 1000) + " ";
        } else if (pick == 5) {
          text += "word#" + words[rng() % words.size()] + " ";
        } else {
          text += words[rng() % words.size()] + " ";
        }
      }
      text += "\n";
    }
    put(root, folder + "/note-" + std::to_string(i) + ".md", text);
  }
  // These three must not be counted: two sit in skipped folders and the third, inside a walked
  // folder, has the wrong extension. The expected total therefore stays at the number of notes.
  put(root, "node_modules/pkg/readme.md", "#hidden");
  put(root, ".trash/old.md", "#hidden");
  put(root, "f0/readme.txt", "#hidden");
}

// A second implementation in Python, which reads the vault and the catalog's JSON and prints a
// small report. It knows nothing of backticks or code fences, so generate_vault must not write
// them, or the two would differ for no good reason. Front matter is compared after YAML parsing,
// so the last line break, which the catalog keeps and the script drops, makes no difference. All
// rows are compared, but at most five problem paths are printed.
constexpr const char* kOracle = R"PY(
import json, os, re, sys, unicodedata
import yaml
Loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
root, catalog_path = sys.argv[1], sys.argv[2]
TAG = re.compile(r"(?:^|(?<=[^#/]))#([\w/-]+)", re.M)
def split(text):
    text = text.lstrip("\ufeff")
    lines = text.split("\n")
    if len(lines) > 1 and lines[0].strip() == "---":
        for k in range(1, len(lines)):
            if lines[k].strip() == "---":
                return "\n".join(lines[1:k]), "\n".join(lines[k + 1:])
    return None, text
expected = {}
for folder, dirs, files in os.walk(root):
    dirs[:] = [d for d in dirs if not d.startswith(".") and d.lower() not in ("node_modules", "target")]
    for name in files:
        if not name.endswith(".md"):
            continue
        path = os.path.join(folder, name)
        rel = os.path.relpath(path, root)
        text = open(path, encoding="utf-8").read()
        front, body = split(text)
        tags = sorted({t for t in TAG.findall(body)
                       if len(t) <= 100 and not all(unicodedata.category(c) in ("Nd", "Nl", "No") for c in t)},
                      key=lambda t: t.encode())
        expected[rel] = (None if front is None else yaml.load(front, Loader=Loader), tags)
catalog = json.load(open(catalog_path, encoding="utf-8"))
rows = catalog["documents"]
problems = []
if [r["relPath"] for r in rows] != sorted(expected, key=lambda p: p.encode()):
    problems.append("paths differ")
for r in rows:
    want = expected.get(r["relPath"])
    if want is None:
        continue
    got_front = None if r["frontmatter"] is None else yaml.load(r["frontmatter"], Loader=Loader)
    if got_front != want[0] or r["inlineTags"] != want[1]:
        problems.append(r["relPath"])
print(json.dumps({"checked": len(rows), "expected": len(expected), "problems": problems[:5],
                  "scanned": catalog["scannedDocuments"]}))
)PY";

// Returns what the command writes to standard output. If the pipe cannot be opened the result is
// empty, which is not valid JSON, so the caller's parse check fails.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // The loop has drained the pipe by now, so the child cannot be stuck on a full one. A nonzero
  // status, for example from a Python exception, fails the test here with the command shown.
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

TEST_F(Catalog, GeneratedVaultAgreesWithIndependentScan) {
  constexpr int kNotes = 10'000;
  // The vault is a subfolder, so the script and the catalog file written beside it stay outside
  // the scanned root.
  const std::string root = dir.path() + "/vault";
  generate_vault(root, kNotes);
  auto store = open_or_die(root);
  ASSERT_TRUE(store);
  auto projection = ec::editor_catalog_options(*store, false, false);
  ASSERT_TRUE(projection) << projection.error().message();
  EXPECT_EQ(projection->documents.size(), static_cast<std::size_t>(kNotes));
  EXPECT_EQ(projection->unreadable_documents, 0u);
  EXPECT_FALSE(projection->truncated);
  // The script reads the serialized catalog, so the JSON form is under test along with the walk.
  write_file(dir.path() + "/catalog.json", core::dump_compact(projection->to_json()).value());
  write_file(dir.path() + "/oracle.py", kOracle);
  auto report = core::parse_json(run("/usr/bin/python3 " + dir.path() + "/oracle.py " + root + " " +
                                     dir.path() + "/catalog.json"));
  ASSERT_TRUE(report);
  // The counts are pinned as well as the problem list: with no rows on either side the script
  // would find no problems and prove nothing.
  EXPECT_EQ((*report)["checked"], kNotes);
  EXPECT_EQ((*report)["expected"], kNotes);
  EXPECT_EQ((*report)["scanned"], kNotes);
  EXPECT_EQ((*report)["problems"], core::Json::array()) << report->dump();
}

}  // namespace
}  // namespace ostrel::kb::testing
