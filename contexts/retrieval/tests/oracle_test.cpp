// The index against a brute-force scan: on a vault of the text files that
// Debian packages ship under /usr/share/doc, plus CJK, emoji and
// mixed-script fixtures, every query's answer equals matching every
// document of the vault directly, in the same order.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <map>
#include <memory>

#include "contexts/retrieval/document_match.hpp"
#include "contexts/retrieval/match_text_file.hpp"
#include "contexts/retrieval/tests/retrieval_test_support.hpp"
#include "platform/core/text.hpp"

namespace ostrel::retrieval {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxCorpusFiles = 4000;

class Scan;

struct OracleVault {
  testing::Vault vault;
  std::size_t files = 0;
  std::shared_ptr<Scan> scan;  // of the notes as the last test found them

  OracleVault() {
    std::error_code ec;
    fs::recursive_directory_iterator it("/usr/share/doc",
                                        fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator() && files < kMaxCorpusFiles;
         it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      auto rel = fs::relative(it->path(), "/usr/share/doc", ec).string();
      if (ec || it->path().extension() == ".gz" || it->file_size(ec) > 2'000'000) continue;
      // Every file becomes a Markdown note; files the store cannot read as
      // text are left out by the index and by the scan alike.
      auto name = rel.ends_with(".md") ? rel : rel + ".md";
      vault.put(name, testing::read_file(it->path()));
      ++files;
    }
    const std::pair<const char*, const char*> fixtures[] = {
        {"多语言/日本語のノート.md",
         "日本語のテキストと漢字。東京都の天気は晴れ。\n中文文本：搜索引擎测试。\n한국어 텍스트"},
        {"emoji/😀 smile.md",
         "Emoji 😀😀 and 👩‍👩‍👧 family, flags 🇩🇪🇫🇷, keycap 1️⃣."},
        {"greek/ΟΔΟΣ.md",
         "ΟΔΟΣ in capitals, οδος with final sigma, οδοσ with plain sigma. Σίσυφος"},
        {"turkish/İstanbul.md", "İSTANBUL İstanbul istanbul ıIiİ DİYARBAKIR"},
        {"mixed/Straße.md", "Straße STRASSE strasse ǅemal Ǆ ǆ ﬁle ﬁ ΐ ΰ"},
        {"mixed/combining.md", "e\xcc\x81 é Å A\xcc\x8a café CAFÉ"},
        {"Projects/Alpha/NOTES.md", "alpha notes\nnote taking\n\n  indented note line  \n"},
        {"target/skipped.md", "alpha skipped"},
        {"a/Node_Modules/skipped.md", "alpha skipped"},
        {"target.md", "the target note"},
    };
    for (const auto& [rel, text] : fixtures) vault.put(rel, text);
  }
};

OracleVault& corpus() {
  static OracleVault* shared = new OracleVault();
  return *shared;
}

// Every Markdown file of the vault the store reads as text, found by a walk
// of our own over every folder the index may enter.
std::vector<IndexedDocument> all_notes(VaultSource& source) {
  std::vector<IndexedDocument> out;
  std::deque<std::optional<std::string>> queue{std::nullopt};
  while (!queue.empty()) {
    auto folder = queue.front();
    queue.pop_front();
    auto rows = source.list(folder ? std::optional<std::string_view>(*folder) : std::nullopt,
                            [](std::string_view) { return true; });
    if (!rows) continue;
    for (const auto& row : *rows) {
      if (row.directory) {
        if (!is_excluded_folder_name(row.name)) queue.push_back(row.rel_path);
        continue;
      }
      if (row.symlink || !is_markdown_name(row.name)) continue;
      auto text = source.read_text_at(row.rel_path);
      if (!text) continue;
      out.push_back(IndexedDocument{"", row.rel_path, row.name, std::move(*text)});
    }
  }
  return out;
}

std::vector<SearchDocument> brute_force(const std::vector<IndexedDocument>& notes,
                                        std::string_view query) {
  std::vector<SearchDocument> out;
  for (const auto& note : notes) {
    auto matched = collect_document(note, query);
    if (matched) out.push_back(std::move(*matched));
  }
  rank_documents(out);
  return out;
}

// The brute-force answers over one set of notes, each worked out once: the
// tests ask the same queries many times, and the scan is most of their time.
class Scan {
 public:
  explicit Scan(std::vector<IndexedDocument> notes) : notes_(std::move(notes)) {}
  const std::vector<IndexedDocument>& notes() const { return notes_; }
  const std::vector<SearchDocument>& answer(const std::string& query) {
    auto it = answers_.find(query);
    if (it == answers_.end()) it = answers_.emplace(query, brute_force(notes_, query)).first;
    return it->second;
  }

 private:
  std::vector<IndexedDocument> notes_;
  std::map<std::string, std::vector<SearchDocument>> answers_;
};

// The scan of the vault as it is now; an earlier test's answers are kept
// while the notes it read are the same.
std::shared_ptr<Scan> scan_now(OracleVault& c) {
  auto notes = all_notes(*c.vault.source);
  if (!c.scan || c.scan->notes() != notes) c.scan = std::make_shared<Scan>(std::move(notes));
  return c.scan;
}

const char* const kQueries[] = {
    "the",
    "license",
    "Copyright (C)",
    "GNU General Public",
    "debian",
    "http://",
    "2.0",
    "README",
    "usr/share",
    "doc",
    "zlib",
    "permission is hereby",
    "a b",
    ". ",
    "()",
    "--",
    "\"",
    "it's",
    "日本",
    "本語の",
    "漢字。",
    "搜索",
    "한국어",
    "😀",
    "😀😀",
    "👩‍👩‍👧",
    "🇩🇪",
    "ΟΔΟΣ",
    "οδοσ",
    "οδος",
    "σίσυφος",
    "İstanbul",
    "istanbul",
    "i̇s",
    "ıi",
    "straße",
    "STRASSE",
    "ǆ",
    "ﬁle",
    "café",
    "é",
    "note",
    "Alpha",
    "alpha/notes",
    "indented note",
    "target",
    "x",
    "Ab",
    "zz",
    "NEWS",
    "changelog",
    "bug",
    "✓",
    "©",
    "—",
};

// The index's answer to `q` equals the brute-force scan.
void expect_brute_force_answer(SearchIndex& index, testing::Vault& vault, Scan& scan,
                               std::string_view q) {
  {
    std::string query(core::trim_white_space(q));
    auto answer = index.search(*vault.source, q, 100, testing::always());
    ASSERT_TRUE(answer && *answer) << q;
    static const std::vector<SearchDocument> kNone;
    const auto& expected =
        query.size() > 0 && core::scalar_count(query) >= 2 ? scan.answer(query) : kNone;
    const auto& got = **answer;
    ASSERT_EQ(got.matched_documents, expected.size()) << q;
    std::uint64_t total = 0;
    for (const auto& d : expected) total += d.total_matches;
    EXPECT_EQ(got.total_matches, total) << q;
    ASSERT_EQ(got.documents.size(), std::min<std::size_t>(expected.size(), 100)) << q;
    for (std::size_t i = 0; i < got.documents.size(); ++i) {
      auto g = got.documents[i];
      g.stable_id.clear();
      ASSERT_EQ(g, expected[i]) << q << " at " << i << ": " << got.documents[i].rel_path;
    }
  }
}

// Every query of kQueries answered by the index equals the brute-force scan.
void expect_brute_force_answers(SearchIndex& index, testing::Vault& vault, Scan& scan) {
  for (const char* q : kQueries) {
    expect_brute_force_answer(index, vault, scan, q);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(SearchOracle, IndexAnswersEqualABruteForceScan) {
  auto& c = corpus();
  ASSERT_GT(c.files, 1000u);
  SearchIndex index(c.vault.index_dir());
  auto scan = scan_now(c);
  expect_brute_force_answers(index, c.vault, *scan);
  // Every document was matched in memory.
  ASSERT_NE(index.ready(), nullptr);
  EXPECT_EQ(index.ready()->matches->size(), scan->notes().size());
}

// With no room to keep the documents in memory, candidates come from the
// engine's grams and are fetched batch by batch: the answers are the same.
TEST(SearchOracle, AnswersThroughTheEnginesCandidatesEqualTheScan) {
  auto& c = corpus();
  SearchIndex index(c.vault.index_dir());
  auto scan = scan_now(c);
  ASSERT_TRUE(index.search(*c.vault.source, "warm", 100, testing::always()));
  ASSERT_NE(index.ready(), nullptr);
  index.ready()->matches = std::make_unique<MatchCache>(0);
  expect_brute_force_answers(index, c.vault, *scan);
  EXPECT_EQ(index.ready()->matches->size(), 0u);
  // Taken a few at a time, the candidates give the same answers.
  index.set_candidate_batch(97);
  expect_brute_force_answers(index, c.vault, *scan);
}

// Typed a character at a time, with the last ones taken back and typed
// again, each answer equals the scan: a query answered among what the
// previous one matched misses nothing, also where lower-casing the longer
// query changes an earlier character (a final sigma) or a save came between.
TEST(SearchOracle, TypedPrefixesEqualTheScan) {
  auto& c = corpus();
  SearchIndex index(c.vault.index_dir());
  auto scan = scan_now(c);
  auto type = [&](std::string_view phrase) {
    std::vector<std::size_t> ends;
    for (std::size_t pos = 0; pos < phrase.size();) {
      pos += core::decode_utf8_at(phrase, pos).length;
      ends.push_back(pos);
    }
    for (std::size_t end : ends) {
      expect_brute_force_answer(index, c.vault, *scan, phrase.substr(0, end));
      if (::testing::Test::HasFatalFailure()) return;
    }
    // Backspace twice, then type the whole phrase again.
    for (std::size_t back = 2; back <= 3 && back <= ends.size(); ++back) {
      expect_brute_force_answer(index, c.vault, *scan, phrase.substr(0, ends[ends.size() - back]));
    }
    expect_brute_force_answer(index, c.vault, *scan, phrase);
  };
  for (std::string_view phrase : {"permission is hereby", "ΟΔΟΣ in", "οδος with", "日本語のテ",
                                  "Copyright (C)", "istanbul"}) {
    type(phrase);
    if (HasFatalFailure()) return;
  }
  // A note saved between two keystrokes is found by the next one.
  expect_brute_force_answer(index, c.vault, *scan, "permission is h");
  c.vault.put("typed/late.md", "permission is hereby late");
  index.upsert_after_mutation(*c.vault.source, "typed/late.md");
  scan = scan_now(c);
  expect_brute_force_answer(index, c.vault, *scan, "permission is he");
  std::filesystem::remove(c.vault.root / "typed/late.md");
  index.remove_after_mutation("typed/late.md");
  scan = scan_now(c);
  expect_brute_force_answer(index, c.vault, *scan, "permission is her");
}

// After a restart of a large index the first search takes the engine's
// candidates while the documents are read in the background, and the next
// waits for that read and scans memory: both answers equal the scan.
TEST(SearchOracle, AnswersAroundABackgroundReadEqualTheScan) {
  auto& c = corpus();
  auto scan = scan_now(c);
  for (const char* q : kQueries) {
    // Without the match texts an earlier read saved, so that each reads.
    fs::remove(c.vault.index_dir() / kMatchTextFile);
    SearchIndex index(c.vault.index_dir());
    index.set_background_fill_from(1);
    expect_brute_force_answer(index, c.vault, *scan, q);
    if (HasFatalFailure()) return;
    expect_brute_force_answer(index, c.vault, *scan, q);
    if (HasFatalFailure()) return;
    ASSERT_NE(index.ready(), nullptr);
    EXPECT_EQ(index.ready()->matches->size(), scan->notes().size()) << q;
  }
}

// After a restart the match texts a background read saved are mapped: the
// first search already answers from them, and every answer equals the scan.
TEST(SearchOracle, AnswersThroughSavedMatchTextsEqualTheScan) {
  auto& c = corpus();
  auto scan = scan_now(c);
  {
    SearchIndex index(c.vault.index_dir());
    index.set_background_fill_from(1);
    ASSERT_TRUE(index.search(*c.vault.source, "warm", 100, testing::always()));
    index.wait_for_background_fill();
  }
  ASSERT_TRUE(fs::exists(c.vault.index_dir() / kMatchTextFile));
  for (const char* q : kQueries) {
    SearchIndex index(c.vault.index_dir());
    index.set_background_fill_from(1);
    expect_brute_force_answer(index, c.vault, *scan, q);
    if (HasFatalFailure()) return;
    ASSERT_NE(index.ready(), nullptr);
    EXPECT_FALSE(index.filling_in_background()) << q;
    EXPECT_EQ(index.ready()->matches->size(), scan->notes().size()) << q;
    expect_brute_force_answer(index, c.vault, *scan, q);
    if (HasFatalFailure()) return;
  }
}

TEST(SearchOracle, KnownAnswersOnTheFixtures) {
  auto& c = corpus();
  SearchIndex index(c.vault.index_dir());
  auto names = [&](std::string_view q) {
    std::vector<std::string> out;
    auto answer = index.search(*c.vault.source, q, 100, testing::always());
    if (answer && *answer) {
      for (const auto& d : (*answer)->documents) out.push_back(d.rel_path);
    }
    return out;
  };
  EXPECT_EQ(names("天気"), (std::vector<std::string>{"多语言/日本語のノート.md"}));
  EXPECT_EQ(names("👩‍👩‍👧"), (std::vector<std::string>{"emoji/😀 smile.md"}));
  // The capital word with its final sigma in the query finds only the
  // text holding the final form; the folder name's Σ lower-cases plainly.
  EXPECT_EQ(names("ΟΔΟΣ in"), (std::vector<std::string>{}));
  EXPECT_EQ(names("οδος with"), (std::vector<std::string>{"greek/ΟΔΟΣ.md"}));
  auto alpha = names("alpha skipped");
  EXPECT_TRUE(alpha.empty());
  EXPECT_EQ(names("the target note"), (std::vector<std::string>{"target.md"}));
}

}  // namespace
}  // namespace ostrel::retrieval
