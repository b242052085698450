// The index of a real vault through its real store: rebuild and reopen,
// searches, incremental maintenance, extraction jobs and results.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "contexts/knowledge-base/vault_fs/sys_port.hpp"
#include "contexts/retrieval/document_match.hpp"
#include "contexts/retrieval/extraction_cache.hpp"
#include "contexts/retrieval/extraction_results.hpp"
#include "contexts/retrieval/fts5_engine.hpp"
#include "contexts/retrieval/index_metadata.hpp"
#include "contexts/retrieval/match_cache_fill.hpp"
#include "contexts/retrieval/match_text_file.hpp"
#include "contexts/retrieval/ngram.hpp"
#include "contexts/retrieval/tests/retrieval_test_support.hpp"
#include "platform/core/give_way.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::retrieval {
namespace {

using testing::always;
using testing::Vault;

std::vector<std::string> paths(const SearchResponse& r) {
  std::vector<std::string> out;
  for (const auto& d : r.documents) out.push_back(d.rel_path);
  return out;
}

struct Indexed : ::testing::Test {
  Vault vault;
  std::optional<SearchIndex> index;
  void SetUp() override { index.emplace(vault.index_dir()); }
  SearchResponse search(std::string_view q, std::optional<std::uint64_t> limit = std::nullopt) {
    auto r = index->search(*vault.source, q, limit, always());
    EXPECT_TRUE(r) << (r ? "" : r.error().to_json_text());
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : SearchResponse{};
  }
  std::string stable_id(std::string_view rel) {
    std::string path(rel);
    auto ids = vault.source->observe_paths(std::span<const std::string>(&path, 1));
    return ids && !ids->empty() ? ids->front() : std::string();
  }
};

TEST_F(Indexed, RebuildsThenReopensWhileTheVaultIsUnchanged) {
  vault.put("b.md", "beta body");
  vault.put("A/a.md", "alpha body");
  vault.put("Target/t.md", "alpha hidden");
  vault.put("x/NODE_MODULES/y.md", "alpha hidden");
  vault.put("target.md", "alpha visible");
  vault.put("notes.txt", "alpha in text");
  vault.put("big.md", std::string(17 * 1024 * 1024, 'a'));
  vault.put("bad.md", "alpha \xff");
  ::symlink((vault.root / "A/a.md").c_str(), (vault.root / "link.md").c_str());

  auto r = search("alpha");
  EXPECT_EQ(paths(r), (std::vector<std::string>{"A/a.md", "target.md"}));
  EXPECT_EQ(r.indexed_documents, 3u);
  EXPECT_EQ(r.index_state, "indexing");  // notes.txt waits for extraction
  ASSERT_EQ(r.index_issues.size(), 1u);
  EXPECT_EQ(r.index_issues[0], (IndexIssue{"notes.txt", "pending", "等待正文索引"}));
  EXPECT_EQ(r.documents[0].matches[0].match_kind, MatchKind::Content);

  auto metadata = parse_metadata(testing::read_file(vault.index_dir() / "ostrel-index.json"));
  ASSERT_TRUE(metadata);
  ASSERT_EQ(metadata->source_snapshot.size(), 3u);
  EXPECT_EQ(metadata->source_snapshot[0].rel_path, "A/a.md");
  EXPECT_EQ(metadata->vault_instance_id, vault.source->vault_instance_id());

  // A new handle (a restart) reopens the stored index: a marker document
  // added behind the metadata's back survives only if nothing is rebuilt.
  {
    auto ready = open_existing(*make_fts5_engine(), vault.index_dir(),
                               vault.source->vault_instance_id(), metadata->source_snapshot);
    ASSERT_TRUE(ready);
    auto w = ready->index->writer();
    ASSERT_TRUE(w);
    ASSERT_TRUE(
        (*w)->add(index_document(ready->fields, "marker", "zz/marker.md", "marker.md", "alpha")));
    ASSERT_TRUE((*w)->commit());
  }
  index.emplace(vault.index_dir());
  EXPECT_EQ(paths(search("alpha")),
            (std::vector<std::string>{"A/a.md", "target.md", "zz/marker.md"}));

  // Any change of a Markdown file makes the next handle rebuild.
  vault.put("b.md", "beta body changed");
  index.emplace(vault.index_dir());
  EXPECT_EQ(paths(search("alpha")), (std::vector<std::string>{"A/a.md", "target.md"}));
}

TEST_F(Indexed, MetadataMatchingRules) {
  vault.put("a.md", "x");
  ASSERT_TRUE(index->rebuild(*vault.source, always()));
  auto snapshot = scan_source_snapshot(*vault.source, always());
  ASSERT_TRUE(snapshot && *snapshot);
  auto engine = make_fts5_engine();
  auto id = vault.source->vault_instance_id();
  EXPECT_TRUE(open_existing(*engine, vault.index_dir(), id, **snapshot));
  auto other = open_existing(*engine, vault.index_dir(), id + "x", **snapshot);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "search index metadata does not match this Vault");
  auto more = **snapshot;
  more.push_back(more.front());
  EXPECT_FALSE(open_existing(*engine, vault.index_dir(), id, more));
  auto no_size = **snapshot;
  no_size[0].byte_size.reset();
  EXPECT_FALSE(open_existing(*engine, vault.index_dir(), id, no_size));

  auto path = vault.index_dir() / "ostrel-index.json";
  auto text = testing::read_file(path);
  testing::write_file(path, text.substr(0, text.size() - 1) + R"(,"extra":1})");
  EXPECT_TRUE(open_existing(*engine, vault.index_dir(), id, **snapshot));
  testing::write_file(path,
                      R"({"version":2,"vaultInstanceId":")" + id + R"(","sourceSnapshot":[]})");
  EXPECT_FALSE(open_existing(*engine, vault.index_dir(), id, {}));
  testing::write_file(path, R"({"version":3,"vaultInstanceId":")" + id +
                                R"(","sourceSnapshot":[{"relPath":"a.md"}]})");
  EXPECT_EQ(open_existing(*engine, vault.index_dir(), id, {}).error().kind,
            EngineError::Kind::InvalidArgument);
  testing::write_file(path,
                      R"({"version":3,"version":3,"vaultInstanceId":"","sourceSnapshot":[]})");
  EXPECT_FALSE(open_existing(*engine, vault.index_dir(), "", {}));
  std::filesystem::remove(path);
  EXPECT_EQ(open_existing(*engine, vault.index_dir(), id, **snapshot).error().kind,
            EngineError::Kind::Io);
}

TEST_F(Indexed, EmptyVaultAndShortQueries) {
  auto r = search("  ");
  EXPECT_TRUE(r.documents.empty());
  EXPECT_EQ(r.indexed_documents, 0u);
  EXPECT_EQ(r.index_state, "ready");
  EXPECT_NE(
      testing::read_file(vault.index_dir() / "ostrel-index.json").find("\"sourceSnapshot\":[]"),
      std::string::npos);
  ASSERT_TRUE(index->ready());
  auto all = indexed_documents(*index->ready());
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  vault.put("ab.md", "ab");
  index->upsert_after_mutation(*vault.source, "ab.md");
  EXPECT_TRUE(search("a").documents.empty());
  EXPECT_EQ(search("a").indexed_documents, 1u);
  EXPECT_EQ(paths(search(" ab ")), (std::vector<std::string>{"ab.md"}));
  EXPECT_EQ(search(" ab ").query, "ab");
}

TEST_F(Indexed, AWrittenDocumentIsIndexedFromWhatTheSaveSaid) {
  vault.put("n/w.md", "saved words");
  // Before the first search the hook only asks for a rebuild.
  index->written_after_mutation("told-id", "n/w.md", "saved words");
  EXPECT_TRUE(index->needs_rebuild());
  EXPECT_EQ(paths(search("saved")), (std::vector<std::string>{"n/w.md"}));

  // The identity and the text come from the save: neither the store's
  // identity of the file nor its bytes are asked for.
  vault.put("n/w.md", "saved words again");
  index->written_after_mutation("told-id", "n/w.md", "saved words again");
  EXPECT_FALSE(index->needs_rebuild());
  ASSERT_TRUE(index->ready());
  auto found = index->search_ready("again", std::nullopt, always());
  ASSERT_TRUE(found && *found);
  ASSERT_EQ(paths(**found), (std::vector<std::string>{"n/w.md"}));
  EXPECT_EQ((*found)->documents.front().stable_id, "told-id");
  EXPECT_NE(stable_id("n/w.md"), "told-id");

  // Paths whose text the index keeps not: taken out.
  for (const char* kept_not : {"x/node_modules/w.md", "n/w.txt"}) {
    vault.put(kept_not, "saved words elsewhere");
    index->written_after_mutation("other", kept_not, "saved words elsewhere");
  }
  EXPECT_EQ(paths(search("elsewhere")), std::vector<std::string>{});
}

TEST_F(Indexed, LimitsAndTotals) {
  for (int i = 0; i < 120; ++i) vault.put(fmt::format("n{:03}.md", i), "common word\ncommon");
  auto r = search("common");
  EXPECT_EQ(r.documents.size(), 50u);
  EXPECT_EQ(r.matched_documents, 120u);
  EXPECT_EQ(r.total_matches, 240u);
  EXPECT_EQ(r.total_content_matches, 240u);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(search("common", 0).documents.size(), 1u);
  EXPECT_EQ(search("common", 500).documents.size(), 100u);
  EXPECT_FALSE(search("n00", 100).truncated);
  EXPECT_EQ(search("n00", 100).total_content_matches, 0u);
}

// Beyond what the match cache keeps, the engine's candidates are fetched a
// batch at a time and only the listed head is kept: however many documents
// match, a query holds a bounded number of texts, and answers as a query
// over a cache that holds everything does.
TEST_F(Indexed, AQueryBeyondTheCacheHoldsABoundedNumberOfTexts) {
  constexpr int kNotes = 400;
  for (int i = 0; i < kNotes; ++i) {
    // Written in reverse, so that the engine proposes them out of rank order.
    const int n = kNotes - 1 - i;
    vault.put(fmt::format("d{}/n{:03}.md", n % 7, n),
              fmt::format("common {}\n{}", std::string(static_cast<std::size_t>(n % 13), 'x'),
                          n % 3 ? "common" : "rare"));
  }
  const std::uint64_t kLimit = 5;
  constexpr std::size_t kBatch = 10;
  const char* const queries[] = {"common", "rare", "n00", "d3/n"};
  std::vector<SearchResponse> in_memory;
  for (const char* q : queries) in_memory.push_back(search(q, kLimit));
  ASSERT_NE(index->ready(), nullptr);
  ASSERT_EQ(index->ready()->matches->size(), static_cast<std::size_t>(kNotes));
  EXPECT_EQ(index->fetched_texts_held(), 0u);
  const auto& whole = in_memory.front();
  ASSERT_EQ(whole.matched_documents, static_cast<std::uint64_t>(kNotes));
  ASSERT_EQ(whole.documents.size(), kLimit);
  EXPECT_EQ(whole.documents.front().rel_path, "d0/n000.md");
  EXPECT_TRUE(whole.truncated);

  index->set_candidate_batch(kBatch);
  const std::uint64_t one = MatchCache::footprint(*index->ready()->matches->find(1));
  // No room at all, then room for about half of the documents.
  for (std::uint64_t budget : {std::uint64_t{0}, one * kNotes / 2}) {
    for (std::size_t i = 0; i < std::size(queries); ++i) {
      index->ready()->matches = std::make_unique<MatchCache>(budget);
      const auto r = search(queries[i], kLimit);
      const auto& expected = in_memory[i];
      EXPECT_EQ(r.documents, expected.documents) << queries[i] << " " << budget;
      EXPECT_EQ(r.matched_documents, expected.matched_documents) << queries[i];
      EXPECT_EQ(r.total_matches, expected.total_matches) << queries[i];
      EXPECT_EQ(r.total_content_matches, expected.total_content_matches) << queries[i];
      EXPECT_EQ(r.truncated, expected.truncated) << queries[i];
      if (i == 0) {
        // A batch of texts, and copies of the listed ones while the head
        // changes: never the matched documents as a whole.
        EXPECT_GT(index->fetched_texts_held(), 0u) << budget;
        EXPECT_LE(index->fetched_texts_held(), 2 * kBatch + 2 * kLimit) << budget;
      }
    }
  }
}

TEST_F(Indexed, HooksKeepTheIndexCurrent) {
  vault.put("notes/a.md", "old text");
  vault.put("docs/a.md", "gone soon");
  vault.put("docs/sub/b.md", "gone soon");
  vault.put("docs2/c.md", "gone soon");
  // Before the first search: the hook only asks for a rebuild.
  index->upsert_after_mutation(*vault.source, "notes/a.md");
  EXPECT_TRUE(index->needs_rebuild());
  search("text");
  EXPECT_FALSE(index->needs_rebuild());

  vault.put("notes/a.md", "new words");
  index->upsert_after_mutation(*vault.source, "notes/a.md");
  EXPECT_FALSE(index->needs_rebuild());
  EXPECT_EQ(paths(search("new words")), (std::vector<std::string>{"notes/a.md"}));
  EXPECT_TRUE(search("old text").documents.empty());

  for (const char* excluded : {"src/Target/readme.md", "x/NODE_MODULES/y.md"}) {
    vault.put(excluded, "excluded words");
    index->upsert_after_mutation(*vault.source, excluded);
  }
  vault.put("a.MD", "suffix words");
  vault.put("b.Markdown", "suffix words");
  vault.put("c.mdx", "suffix words");
  for (const char* p : {"a.MD", "b.Markdown", "c.mdx"})
    index->upsert_after_mutation(*vault.source, p);
  EXPECT_TRUE(search("excluded").documents.empty());
  EXPECT_EQ(paths(search("suffix")), (std::vector<std::string>{"a.MD", "b.Markdown"}));

  index->remove_subtree_after_mutation("docs");
  EXPECT_EQ(paths(search("gone soon")), (std::vector<std::string>{"docs2/c.md"}));

  // The watcher reports a file already gone: removed, no rebuild asked.
  std::filesystem::remove(vault.root / "notes/a.md");
  index->apply_change(*vault.source, VaultChange{"notes/a.md", "modified"});
  EXPECT_FALSE(index->needs_rebuild());
  EXPECT_TRUE(search("new words").documents.empty());

  // A file that can no longer be read stays searchable until the rebuild.
  vault.put("keep.md", "kept words");
  index->upsert_after_mutation(*vault.source, "keep.md");
  vault.put("keep.md", "kept words \xff");
  index->upsert_after_mutation(*vault.source, "keep.md");
  EXPECT_TRUE(index->needs_rebuild());
  ASSERT_TRUE(index->ready());
  auto before = index->search_ready("kept", std::nullopt, always());
  ASSERT_TRUE(before && *before);
  EXPECT_EQ(paths(**before), (std::vector<std::string>{"keep.md"}));
  EXPECT_TRUE(search("kept").documents.empty());
  EXPECT_FALSE(index->needs_rebuild());

  // Moves: documents and folders re-keyed at once from the rows the index
  // holds, with their identities; nothing under a moved folder is read.
  vault.put("m/one.md", "moving words");
  vault.put("m/sub/three.md", "moving words deeper");
  vault.put("m2/four.md", "moving words beside");
  for (const char* p : {"m/one.md", "m/sub/three.md", "m2/four.md"})
    index->upsert_after_mutation(*vault.source, p);
  std::filesystem::rename(vault.root / "m/one.md", vault.root / "m/two.md");
  index->move_after_mutation(*vault.source, "m/one.md", "m/two.md", true);
  EXPECT_FALSE(index->needs_rebuild());
  EXPECT_EQ(paths(search("moving words deeper")), (std::vector<std::string>{"m/sub/three.md"}));
  const std::string deeper_id = stable_id("m/sub/three.md");
  std::filesystem::rename(vault.root / "m", vault.root / "n");
  // Changed behind the index's back: the text moved is the one it held.
  vault.put("n/two.md", "unread words");
  index->move_after_mutation(*vault.source, "m", "n", false);
  EXPECT_FALSE(index->needs_rebuild());
  auto moved = paths(search("moving"));
  std::sort(moved.begin(), moved.end());
  EXPECT_EQ(moved, (std::vector<std::string>{"m2/four.md", "n/sub/three.md", "n/two.md"}));
  EXPECT_TRUE(search("unread").documents.empty());
  ASSERT_TRUE(index->ready());
  auto deeper = index->search_ready("deeper", std::nullopt, always());
  ASSERT_TRUE(deeper && *deeper && !(*deeper)->documents.empty());
  EXPECT_EQ((*deeper)->documents.front().stable_id, deeper_id);
  // Into an excluded folder: out of the index.
  std::filesystem::create_directories(vault.root / "x/node_modules");
  std::filesystem::rename(vault.root / "n", vault.root / "x/node_modules/n");
  index->move_after_mutation(*vault.source, "n", "x/node_modules/n", false);
  EXPECT_FALSE(index->needs_rebuild());
  EXPECT_EQ(paths(search("moving")), (std::vector<std::string>{"m2/four.md"}));

  // Duplicated and restored folders: only their Markdown documents.
  vault.put("copy/b.md", "copied words");
  vault.put("copy/node_modules/x.md", "copied words");
  vault.put("copy/scan.pdf", "copied words");
  index->upsert_subtree_after_mutation(*vault.source, "copy");
  EXPECT_EQ(paths(search("copied")), (std::vector<std::string>{"copy/b.md"}));
  vault.put("target/r/c.md", "restored words");
  index->restore_after_mutation(*vault.source, "target/r");
  EXPECT_FALSE(index->needs_rebuild());
  EXPECT_EQ(paths(search("restored")), (std::vector<std::string>{"target/r/c.md"}));
  index->restore_after_mutation(*vault.source, "missing/x.md");
  EXPECT_TRUE(index->needs_rebuild());
  search("restored");

  // A folder's copies are indexed from the texts the duplicate wrote; only
  // a copy it could not hand on is read.
  vault.put("dup/x.md", "on disk only");
  vault.put("dup/node_modules/y.md", "told words");
  vault.put("dup/z.md", "unheld told words");
  const std::vector<DocumentText> told = {{"id-x", "dup/x.md", "told words"},
                                          {"id-y", "dup/node_modules/y.md", "told words"}};
  const std::vector<std::string> unheld = {"dup/z.md"};
  index->copied_after_mutation(*vault.source, "dup", told, unheld);
  EXPECT_FALSE(index->needs_rebuild());
  auto copied = paths(search("told"));
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(copied, (std::vector<std::string>{"dup/x.md", "dup/z.md"}));
  EXPECT_TRUE(search("on disk only").documents.empty());

  // A restore's texts likewise, for a folder and for one document; the
  // disk holds other words, which only a read would find.
  vault.put("back/x.md", "disk words");
  vault.put("back/node_modules/y.md", "disk words");
  vault.put("back/z.md", "unheld handed words");
  vault.put("one.md", "disk words");
  const std::vector<DocumentText> back = {{"id-bx", "back/x.md", "handed words"},
                                          {"id-by", "back/node_modules/y.md", "handed words"}};
  const std::vector<std::string> back_unheld = {"back/z.md"};
  index->restored_after_mutation(*vault.source, "back", back, back_unheld);
  const std::vector<DocumentText> single = {{"id-one", "one.md", "handed words"}};
  index->restored_after_mutation(*vault.source, "one.md", single, {});
  EXPECT_FALSE(index->needs_rebuild());
  auto restored = paths(search("handed"));
  std::sort(restored.begin(), restored.end());
  EXPECT_EQ(restored, (std::vector<std::string>{"back/x.md", "back/z.md", "one.md"}));
  EXPECT_TRUE(search("disk words").documents.empty());
}

TEST_F(Indexed, SupersededSearchesLeaveNoAnswer) {
  vault.put("a.md", "text");
  int calls = 0;
  auto first_walk = index->search(*vault.source, "text", std::nullopt, [&] { return ++calls < 2; });
  ASSERT_TRUE(first_walk);
  EXPECT_FALSE(*first_walk);
  EXPECT_FALSE(index->ready());
  EXPECT_FALSE(std::filesystem::exists(vault.index_dir()));
  EXPECT_EQ(paths(search("text")), (std::vector<std::string>{"a.md"}));

  // A rebuild superseded while adding rolls back and asks for another.
  index->set_needs_rebuild();
  vault.put("b.md", "text");
  int left = 1000;
  int checks = 0;
  auto counting = [&] { return ++checks < left; };
  ASSERT_TRUE(index->rebuild(*vault.source, counting));
  left = checks - 1;
  checks = 0;
  auto stopped = index->rebuild(*vault.source, counting);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);
  EXPECT_TRUE(index->needs_rebuild());
  EXPECT_FALSE(std::filesystem::exists(vault.index_dir() / "ostrel-index.json"));
  EXPECT_EQ(paths(search("text")), (std::vector<std::string>{"a.md", "b.md"}));
}

TEST_F(Indexed, EngineFailuresAskForARebuild) {
  vault.put("a.md", "first");
  bool fail_commit = false;
  index.emplace(vault.index_dir(), make_fts5_engine([&](std::string_view step) -> EngineStatus {
                  if (fail_commit && step == "commit") {
                    return core::fail(EngineError{EngineError::Kind::Internal, "disk full"});
                  }
                  return {};
                }));
  search("first");
  fail_commit = true;
  vault.put("a.md", "second");
  auto failed = index->upsert_path(*vault.source, "a.md");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_json_text(),
            R"({"code":"internal","message":"search index unavailable: disk full"})");
  index->upsert_after_mutation(*vault.source, "a.md");
  EXPECT_TRUE(index->needs_rebuild());
  // Nothing of the failed transaction reached the index.
  auto old = index->search_ready("first", std::nullopt, always());
  ASSERT_TRUE(old && *old);
  EXPECT_EQ(paths(**old), (std::vector<std::string>{"a.md"}));
  fail_commit = false;
  EXPECT_EQ(paths(search("second")), (std::vector<std::string>{"a.md"}));
}

// A job of megabytes is written as its reply in steps that give way between
// them (the walk itself holds the vault and the index, so it runs whole);
// the reply is the same as written in one go.
TEST_F(Indexed, AJobOfMegabytesIsWrittenInStepsThatGiveWay) {
  std::string large(std::size_t{4} << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  vault.put("large.pdf", large);
  auto job = index->next_extraction(*vault.source, false);
  ASSERT_TRUE(job && *job);
  EXPECT_EQ((*job)->bytes, std::vector<std::uint8_t>(large.begin(), large.end()));
  std::size_t steps = 0;
  std::string reply;
  {
    core::GiveWayScope counting([&] { ++steps; });
    reply = job_json(**job);
  }
  // 64 steps of 64 Ki elements, giving way between them.
  EXPECT_EQ(steps, 63u);
  std::string numbers = "[";
  for (std::size_t i = 0; i < large.size(); ++i) {
    if (i) numbers.push_back(',');
    numbers += std::to_string(static_cast<unsigned char>(large[i]));
  }
  EXPECT_TRUE(reply.ends_with(R"(","bytes":)" + numbers + "]}")) << reply.substr(0, 200);
  EXPECT_EQ(reply, job_json(**job));
}

TEST_F(Indexed, ExtractionJobsResultsAndSearchLocations) {
  vault.put("report.pdf", "%PDF fake bytes");
  vault.put("sub/a.csv", "x,y");
  vault.put("node_modules/skip.pdf", "skip");
  vault.put("empty.txt", "");
  auto job = index->next_extraction(*vault.source, false);
  ASSERT_TRUE(job);
  ASSERT_TRUE(*job);
  EXPECT_EQ((*job)->rel_path, "empty.txt");
  EXPECT_TRUE((*job)->bytes.empty());
  EXPECT_EQ((*job)->source_hash, extraction::hash({}));
  EXPECT_EQ(job_json(**job), R"({"relPath":"empty.txt","stableId":")" + (*job)->stable_id +
                                 R"(","sourceHash":")" + (*job)->source_hash + R"(","bytes":[]})");
  EXPECT_EQ(index->issues().size(), 3u);

  auto pdf_id = stable_id("report.pdf");
  auto pdf_hash = extraction::hash(std::vector<std::uint8_t>{'%', 'P', 'D', 'F', ' ', 'f', 'a', 'k',
                                                             'e', ' ', 'b', 'y', 't', 'e', 's'});
  ExtractionResult pdf{{SearchSegment{"first page", PdfLocation{1, "q1", 0}},
                        SearchSegment{"quarterly revenue grew\nrevenue", PdfLocation{2, "q2", 0}}},
                       {"font missing"},
                       std::nullopt};
  auto stale =
      index->complete_extraction(*vault.source, "report.pdf", pdf_id, std::string(64, '0'), pdf);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);
  auto refused = index->complete_extraction(
      *vault.source, "report.pdf", pdf_id, pdf_hash,
      ExtractionResult{{SearchSegment{"t", TextLocation{1, 1}}}, {}, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), extraction::invalid());
  auto stored = index->complete_extraction(*vault.source, "report.pdf", pdf_id, pdf_hash, pdf);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored);
  EXPECT_TRUE(std::filesystem::exists(extraction::cache_path(vault.index_dir())));

  auto r = search("revenue");
  ASSERT_EQ(paths(r), (std::vector<std::string>{"report.pdf"}));
  EXPECT_EQ(r.total_matches, 2u);
  EXPECT_EQ(r.total_content_matches, 2u);
  auto named = search("report");
  ASSERT_EQ(paths(named), (std::vector<std::string>{"report.pdf"}));
  EXPECT_EQ(named.total_matches, 1u);
  EXPECT_EQ(named.total_content_matches, 0u);
  const auto& d = r.documents[0];
  EXPECT_EQ(d.total_matches, 2u);
  ASSERT_EQ(d.matches.size(), 2u);
  EXPECT_EQ(d.matches[0].location, SearchLocation(PdfLocation{2, "q2", 0}));
  EXPECT_EQ(d.matches[1].location, SearchLocation(PdfLocation{2, "q2", 1}));
  EXPECT_EQ(d.matches[0].highlight, (HighlightRange{HighlightTarget::Snippet, 10, 17}));
  EXPECT_EQ(r.index_state, "indexing");
  bool partial = false;
  for (const auto& issue : r.index_issues) {
    partial = partial || issue == IndexIssue{"report.pdf", "partial", "font missing"};
  }
  EXPECT_TRUE(partial);

  // The cache outlives a rebuild and the handle.
  index.emplace(vault.index_dir());
  index->set_needs_rebuild();
  EXPECT_EQ(paths(search("revenue")), (std::vector<std::string>{"report.pdf"}));

  // With retry, the result with a warning is discarded and handed out again.
  auto again = index->next_extraction(*vault.source, true);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->rel_path, "empty.txt");
  EXPECT_TRUE(search("revenue").documents.empty());
  EXPECT_FALSE(index->extractions().contains("report.pdf"));

  // A changed file: entry and document gone, the file is pending again.
  ASSERT_TRUE(*index->complete_extraction(
      *vault.source, "report.pdf", pdf_id, pdf_hash,
      ExtractionResult{{SearchSegment{"quarterly", PdfLocation{1, "", 0}}}, {}, std::nullopt}));
  EXPECT_EQ(paths(search("quarterly")), (std::vector<std::string>{"report.pdf"}));
  vault.put("report.pdf", "%PDF edited");
  EXPECT_TRUE(search("quarterly").documents.empty());
  EXPECT_FALSE(index->extractions().contains("report.pdf"));

  // An update hook drops an extractable file's entry and document.
  auto csv_id = stable_id("sub/a.csv");
  ASSERT_TRUE(*index->complete_extraction(
      *vault.source, "sub/a.csv", csv_id,
      extraction::hash(std::vector<std::uint8_t>{'x', ',', 'y'}),
      ExtractionResult{{SearchSegment{"cellvalue", CsvLocation{1, 1, "", 0}}}, {}, std::nullopt}));
  EXPECT_EQ(paths(search("cellvalue")), (std::vector<std::string>{"sub/a.csv"}));
  index->upsert_after_mutation(*vault.source, "sub/a.csv");
  EXPECT_FALSE(index->extractions().contains("sub/a.csv"));
  ASSERT_TRUE(index->ready());
  auto after = index->search_ready("cellvalue", std::nullopt, always());
  ASSERT_TRUE(after && *after);
  EXPECT_TRUE((*after)->documents.empty());
}

TEST_F(Indexed, ExtractionWalkIssuesAndBudgets) {
  vault.put("z.pdf", "z");
  vault.put("Aa/b.pdf", "b");
  // One byte over the 8 MiB extraction budget, and exactly at it.
  vault.put("big.pdf", std::string(8'388'609, 'x'));   // NOLINT(bugprone-string-constructor)
  vault.put("edge.pdf", std::string(8'388'608, 'x'));  // NOLINT(bugprone-string-constructor)
  auto job = index->next_extraction(*vault.source, false);
  ASSERT_TRUE(job && *job);
  EXPECT_EQ((*job)->rel_path.find('/'), std::string::npos);  // root files before subfolders
  std::map<std::string, std::string> states;
  for (const auto& issue : index->issues())
    states[issue.rel_path] = issue.state + ":" + issue.message;
  EXPECT_EQ(states["big.pdf"], "failed:无法读取或文件超过 8 MiB；正文未索引");
  EXPECT_EQ(states["edge.pdf"], "pending:等待正文索引");
  EXPECT_EQ(states["Aa/b.pdf"], "pending:等待正文索引");

  // An error and two warnings: one failed, two partial, no job for it.
  auto id = stable_id("z.pdf");
  ASSERT_TRUE(*index->complete_extraction(*vault.source, "z.pdf", id,
                                          extraction::hash(std::vector<std::uint8_t>{'z'}),
                                          ExtractionResult{{}, {"w1", "w2"}, "broken"}));
  ASSERT_TRUE(index->next_extraction(*vault.source, false));
  std::vector<IndexIssue> z;
  for (const auto& issue : index->issues()) {
    if (issue.rel_path == "z.pdf") z.push_back(issue);
  }
  EXPECT_EQ(z, (std::vector<IndexIssue>{{"z.pdf", "failed", "broken"},
                                        {"z.pdf", "partial", "w1"},
                                        {"z.pdf", "partial", "w2"}}));

  // A stored result that pushes the cache over its budget keeps the budget error.
  std::filesystem::remove(vault.root / "big.pdf");
  ExtractionResult huge{{}, {}, std::nullopt};
  for (int i = 0; i < 4096; ++i)
    huge.segments.push_back(SearchSegment{std::string(256, '\x01'), PdfLocation{1, "", 0}});
  for (int i = 0; i < 7; ++i) {
    vault.put(fmt::format("h{}.pdf", i), fmt::format("h{}", i));
    std::string rel = fmt::format("h{}.pdf", i);
    std::string text = fmt::format("h{}", i);
    ASSERT_TRUE(*index->complete_extraction(
        *vault.source, rel, stable_id(rel),
        extraction::hash(std::vector<std::uint8_t>(text.begin(), text.end())), huge));
  }
  EXPECT_LE(cache_byte_count(index->extractions()), extraction::kCacheBudget + 7'000'000);
  bool budget = false;
  for (const auto& [rel, entry] : index->extractions()) {
    budget = budget || entry.result.error == std::string(extraction::kBudgetMessage);
  }
  EXPECT_TRUE(budget);
  ASSERT_TRUE(index->next_extraction(*vault.source, false));
  bool reported = false;
  for (const auto& issue : index->issues()) {
    reported = reported || (issue.state == "failed" && issue.message == extraction::kBudgetMessage);
  }
  EXPECT_TRUE(reported);
}

// Saving the document added last gives its new row the old row's id: the
// cached text of that id must not outlive the save.
// The budget is checked at the byte count of the whole cache's text: a
// result that brings the file to exactly the budget is kept, one byte more
// is replaced by the budget error.
TEST_F(Indexed, TheCacheBudgetIsReachedAtTheWholeFilesByteCount) {
  auto complete = [&](const std::string& rel, ExtractionResult result) {
    return index->complete_extraction(
        *vault.source, rel, stable_id(rel),
        extraction::hash(std::vector<std::uint8_t>(rel.begin(), rel.end())), std::move(result));
  };
  ExtractionResult full;
  for (int i = 0; i < 4; ++i)
    full.segments.push_back(SearchSegment{std::string(262'144, 'a'), PdfLocation{1, "", 0}});
  for (int i = 0; i < 31; ++i) {
    std::string rel = fmt::format("f{:02}.pdf", i);
    vault.put(rel, rel);
    ASSERT_TRUE(*complete(rel, full));
  }
  vault.put("z.pdf", "z.pdf");
  auto with_text = [&](std::size_t size) {
    return ExtractionResult{{SearchSegment{std::string(size, 'a'), PdfLocation{1, "", 0}}}, {}, {}};
  };
  ExtractionCache probe = index->extractions();
  probe["z.pdf"] = CachedExtraction{
      4, stable_id("z.pdf"), extraction::hash(std::vector<std::uint8_t>{'z', '.', 'p', 'd', 'f'}),
      with_text(0)};
  auto base = cache_byte_count(probe);
  ASSERT_LT(base, extraction::kCacheBudget);
  std::size_t room = extraction::kCacheBudget - base;
  ASSERT_LE(room, 1'048'576u);

  ASSERT_TRUE(*complete("z.pdf", with_text(room)));
  EXPECT_EQ(index->extractions().at("z.pdf").result, with_text(room));
  auto file = testing::read_file(extraction::cache_path(vault.index_dir()));
  EXPECT_EQ(file.size(), extraction::kCacheBudget);
  EXPECT_EQ(file, cache_json(index->extractions()));

  ASSERT_TRUE(*complete("z.pdf", with_text(room + 1)));
  EXPECT_EQ(index->extractions().at("z.pdf").result.error, std::string(extraction::kBudgetMessage));
  EXPECT_EQ(testing::read_file(extraction::cache_path(vault.index_dir())),
            cache_json(index->extractions()));
}

// Every way an entry changes (stored, replaced, dropped by a hook or a walk,
// reopened) leaves a save writing the whole cache's text.
TEST_F(Indexed, ASaveAfterAnyChangeWritesTheWholeCache) {
  auto complete = [&](const std::string& rel, std::string text) {
    return index->complete_extraction(
        *vault.source, rel, stable_id(rel),
        extraction::hash(std::vector<std::uint8_t>(rel.begin(), rel.end())),
        ExtractionResult{{SearchSegment{std::move(text), PdfLocation{1, "", 0}}}, {}, {}});
  };
  auto saved_is_whole = [&] {
    if (!index->save_extractions()) return false;
    return testing::read_file(extraction::cache_path(vault.index_dir())) ==
           cache_json(index->extractions());
  };
  for (std::string rel : {"a.pdf", "b.pdf", "c.pdf", "d.pdf"}) vault.put(rel, rel);
  ASSERT_TRUE(search("anything").documents.empty());
  for (std::string rel : {"a.pdf", "b.pdf", "c.pdf", "d.pdf"})
    ASSERT_TRUE(*complete(rel, "first " + rel));
  EXPECT_TRUE(saved_is_whole());
  ASSERT_TRUE(*complete("b.pdf", "second text, longer than the first"));
  EXPECT_TRUE(saved_is_whole());
  index->upsert_after_mutation(*vault.source, "a.pdf");
  EXPECT_FALSE(index->extractions().contains("a.pdf"));
  EXPECT_TRUE(saved_is_whole());
  std::filesystem::remove(vault.root / "c.pdf");
  ASSERT_TRUE(index->next_extraction(*vault.source, false));
  EXPECT_FALSE(index->extractions().contains("c.pdf"));
  EXPECT_TRUE(saved_is_whole());
  vault.put("d.pdf", "changed");
  ASSERT_TRUE(index->next_extraction(*vault.source, false));
  EXPECT_FALSE(index->extractions().contains("d.pdf"));
  EXPECT_TRUE(saved_is_whole());
  index.emplace(vault.index_dir());
  EXPECT_EQ(index->extractions().size(), 1u);
  ASSERT_TRUE(*complete("b.pdf", "third"));
  EXPECT_TRUE(saved_is_whole());
}

TEST_F(Indexed, CachedTextFollowsEverySaveMoveAndRemoval) {
  vault.put("a.md", "apple one");
  vault.put("b.md", "apple two apple");
  auto first = search("apple");
  EXPECT_EQ(paths(first), (std::vector<std::string>{"a.md", "b.md"}));
  EXPECT_EQ(first.total_matches, 3u);
  auto ids_before = index->ready()->index->all_documents(10);
  ASSERT_TRUE(ids_before);

  vault.put("b.md", "banana now");
  index->upsert_after_mutation(*vault.source, "b.md");
  auto ids_after = index->ready()->index->all_documents(10);
  ASSERT_TRUE(ids_after);
  EXPECT_EQ(*ids_after, *ids_before);  // the id came back
  auto apple = search("apple");
  EXPECT_EQ(paths(apple), (std::vector<std::string>{"a.md"}));
  EXPECT_EQ(apple.total_matches, 1u);
  auto banana = search("banana");
  ASSERT_EQ(paths(banana), (std::vector<std::string>{"b.md"}));
  EXPECT_EQ(banana.documents[0].matches[0].snippet, "banana now");

  std::filesystem::create_directories(vault.root / "cc");
  std::filesystem::rename(vault.root / "b.md", vault.root / "cc/b2.md");
  index->move_after_mutation(*vault.source, "b.md", "cc/b2.md", true);
  auto moved = search("banana");
  ASSERT_EQ(paths(moved), (std::vector<std::string>{"cc/b2.md"}));
  EXPECT_EQ(moved.documents[0].parent_path, "cc");
  EXPECT_EQ(paths(search("cc")), (std::vector<std::string>{"cc/b2.md"}));

  std::filesystem::remove(vault.root / "a.md");
  index->remove_after_mutation("a.md");
  EXPECT_TRUE(search("apple").documents.empty());
  vault.put("d.md", "apple again");
  index->upsert_after_mutation(*vault.source, "d.md");
  EXPECT_EQ(paths(search("apple")), (std::vector<std::string>{"d.md"}));
  EXPECT_FALSE(index->needs_rebuild());
}

// Forwards to the real source and counts the work a walk asks of it. A
// walk calls it from several threads at once.
struct CountingSource final : VaultSource {
  explicit CountingSource(VaultSource& wrapped) : inner(wrapped) {}
  VaultSource& inner;
  std::atomic<int> lists = 0;
  std::atomic<int> observed = 0;
  std::atomic<int> reads = 0;
  std::atomic<int> texts = 0;
  void reset() { lists = observed = reads = texts = 0; }
  std::string vault_instance_id() override { return inner.vault_instance_id(); }
  RetrievalResult<std::vector<ListedEntry>> list(
      std::optional<std::string_view> folder,
      const std::function<bool(std::string_view)>& filter) override {
    ++lists;
    // The stamps a listing carries are aged like those of `stamp`.
    auto rows = inner.list(folder, filter);
    if (rows) {
      for (auto& row : *rows) row.stamp = testing::aged(row.stamp, age_ns);
    }
    return rows;
  }
  RetrievalResult<std::string> read_text_at(std::string_view rel_path) override {
    ++texts;
    return inner.read_text_at(rel_path);
  }
  RetrievalResult<std::vector<std::string>> observe_paths(std::span<const std::string> p) override {
    observed += static_cast<int>(p.size());
    return inner.observe_paths(p);
  }
  RetrievalResult<std::optional<std::vector<std::string>>> observe_paths_cancellable(
      std::span<const std::string> p, const IsCurrent& is_current) override {
    observed += static_cast<int>(p.size());
    return inner.observe_paths_cancellable(p, is_current);
  }
  RetrievalResult<FileBytes> read_bytes_bounded(std::string_view id,
                                                std::uint64_t budget) override {
    ++reads;
    return inner.read_bytes_bounded(id, budget);
  }
  std::optional<EntryStamp> stamp(std::string_view rel_path) override {
    if (auto it = pinned.find(rel_path); it != pinned.end()) return it->second;
    return testing::aged(inner.stamp(rel_path), age_ns);
  }
  std::string listing_context() override { return inner.listing_context(); }
  // Shifts every stamp's times back, so that fresh files count as settled.
  std::int64_t age_ns = 0;
  // Stamps reported whatever the path holds: a change they do not show.
  std::map<std::string, std::optional<EntryStamp>, std::less<>> pinned;
};

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

ExtractionResult text_result(std::string text) {
  return ExtractionResult{
      {SearchSegment{std::move(text), PdfLocation{1, "", 0}}}, {}, std::nullopt};
}

// Waits until a file written now gets a change time after `path`'s: file
// times tick coarsely, and a change in the same tick would not show.
void wait_for_a_later_tick(const std::filesystem::path& path) {
  struct stat before {};
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);
  const auto probe = path.parent_path() / ".tick-probe";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    testing::write_file(probe, "tick");
    struct stat now {};
    ASSERT_EQ(::lstat(probe.c_str(), &now), 0);
    if (now.st_ctim.tv_sec != before.st_ctim.tv_sec ||
        now.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
      break;
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
  }
  std::filesystem::remove(probe);
}

// Handing out a job reads that file alone: every other extractable file is
// known by its unchanged stamp. The job carries the file's bytes and their
// hash, which its completion is checked against.
TEST_F(Indexed, AJobWalkReadsOnlyTheFileItHandsOut) {
  const std::vector<std::string> files = {"a.pdf", "b.pdf", "docs/c.pdf", "docs/deep/d.pdf"};
  for (const auto& rel : files) vault.put(rel, rel + " bytes");
  CountingSource counting(*vault.source);
  counting.age_ns = 10 * kStampSettleNs;
  auto job = index->next_extraction(counting, false);
  EXPECT_EQ(counting.reads, 4);
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    ASSERT_TRUE(job && *job);
    const ExtractionJob handed = **job;
    EXPECT_EQ(handed.rel_path, files[i]);
    EXPECT_EQ(handed.stable_id, stable_id(files[i]));
    EXPECT_EQ(handed.bytes, bytes_of(files[i] + " bytes"));
    EXPECT_EQ(handed.source_hash, extraction::hash(handed.bytes));
    ASSERT_TRUE(*index->complete_extraction(counting, handed.rel_path, handed.stable_id,
                                            handed.source_hash,
                                            text_result(fmt::format("word{}", i))));
    counting.reset();
    job = index->next_extraction(counting, false);
    ASSERT_TRUE(job);
    EXPECT_EQ(counting.reads, i + 1 < files.size() ? 1 : 0);
    EXPECT_EQ(counting.observed, 0);
  }
  EXPECT_FALSE(*job);
  EXPECT_TRUE(index->issues().empty());
  auto found = index->search(counting, "word3", std::nullopt, always());
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(paths(**found), (std::vector<std::string>{"docs/deep/d.pdf"}));
}

// A change of an extracted file that its stamp shows, however it was made,
// drops its text and hands it out again with the new bytes; the other files
// are not read.
TEST_F(Indexed, AJobWalkSeesEveryChangeTheStampShows) {
  auto old_mtime = [](const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mtim;
  };
  auto keep_mtime = [](const std::filesystem::path& path, timespec mtime) {
    const timespec times[2] = {{0, UTIME_OMIT}, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  struct Case {
    const char* rel_path;
    const char* changed_to;
    std::function<void(const std::filesystem::path&, const char*)> change;
  };
  const Case cases[] = {
      {"in-place.pdf", "edited in place, and longer",
       [](const std::filesystem::path& path, const char* text) {
         testing::write_file(path, text);
       }},
      // The same size and modification time: only the change time shows it.
      {"same-size.pdf", "SAME-SIZE.PDF bytes",
       [&](const std::filesystem::path& path, const char* text) {
         auto mtime = old_mtime(path);
         int fd = ::open(path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, text, std::strlen(text), 0),
                   static_cast<ssize_t>(std::strlen(text)));
         ::close(fd);
         keep_mtime(path, mtime);
       }},
      // A new file of the same size and time renamed over the old one.
      {"renamed.pdf", "RENAMED.PDF bytes",
       [&](const std::filesystem::path& path, const char* text) {
         auto next = path.parent_path() / "next.tmp";
         testing::write_file(next, text);
         keep_mtime(next, old_mtime(path));
         std::filesystem::rename(next, path);
       }},
  };
  for (const auto& c : cases) vault.put(c.rel_path, std::string(c.rel_path) + " bytes");
  CountingSource counting(*vault.source);
  counting.age_ns = 10 * kStampSettleNs;
  for (auto job = index->next_extraction(counting, false); job && *job;
       job = index->next_extraction(counting, false)) {
    ASSERT_TRUE(*index->complete_extraction(counting, (*job)->rel_path, (*job)->stable_id,
                                            (*job)->source_hash, text_result("oldword")));
  }
  ASSERT_TRUE(index->issues().empty());
  for (const auto& c : cases) wait_for_a_later_tick(vault.root / c.rel_path);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel_path);
    c.change(vault.root / c.rel_path, c.changed_to);
    counting.reset();
    auto job = index->next_extraction(counting, false);
    ASSERT_TRUE(job && *job);
    EXPECT_EQ((*job)->rel_path, c.rel_path);
    EXPECT_EQ((*job)->bytes, bytes_of(c.changed_to));
    EXPECT_EQ((*job)->source_hash, extraction::hash((*job)->bytes));
    EXPECT_EQ(counting.reads, 1);
    EXPECT_FALSE(index->extractions().contains(c.rel_path));
    ASSERT_TRUE(*index->complete_extraction(counting, (*job)->rel_path, (*job)->stable_id,
                                            (*job)->source_hash, text_result("newword")));
    counting.reset();
    auto none = index->next_extraction(counting, false);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(counting.reads, 0);
  }
  auto found = index->search(counting, "newword", std::nullopt, always());
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(paths(**found).size(), std::size(cases));
}

// The job's hash is of the bytes it carries even where the file changed
// without its stamp showing it: its completion then checks against them.
TEST_F(Indexed, AJobsHashIsOfTheBytesItCarries) {
  vault.put("p.pdf", "first bytes");
  CountingSource counting(*vault.source);
  counting.age_ns = 10 * kStampSettleNs;
  auto first = index->next_extraction(counting, false);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->source_hash, extraction::hash(bytes_of("first bytes")));
  counting.pinned.emplace("p.pdf", counting.stamp("p.pdf"));
  vault.put("p.pdf", "second bytes, longer");
  auto second = index->next_extraction(counting, false);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->bytes, bytes_of("second bytes, longer"));
  EXPECT_EQ((*second)->source_hash, extraction::hash((*second)->bytes));
  auto stored = index->complete_extraction(counting, "p.pdf", (*second)->stable_id,
                                           (*second)->source_hash, text_result("pepper"));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored);
}

TEST_F(Indexed, UnchangedFilesAreNotReadAgainButEveryChangeIsSeen) {
  vault.put("n.md", "note");
  vault.put("s.pdf", "s bytes");
  vault.put("docs/r.pdf", "r bytes");
  vault.put("docs/deep/q.csv", "q");
  search("note");
  std::this_thread::sleep_for(std::chrono::nanoseconds(kStampSettleNs) +
                              std::chrono::milliseconds(300));
  CountingSource counting(*vault.source);
  ASSERT_TRUE(index->reconcile_extractions(counting));
  EXPECT_EQ(counting.reads, 3);
  auto full_walk_issues = index->issues();
  EXPECT_EQ(full_walk_issues.size(), 3u);

  // Nothing changed: no folder listed, no file observed or read, same issues.
  counting.reset();
  ASSERT_TRUE(index->reconcile_extractions(counting));
  EXPECT_EQ(counting.lists, 0);
  EXPECT_EQ(counting.observed, 0);
  EXPECT_EQ(counting.reads, 0);
  EXPECT_EQ(index->issues(), full_walk_issues);

  // A stored result is projected by the next walk although no file changed.
  std::string s_bytes = "s bytes";
  ASSERT_TRUE(*index->complete_extraction(
      *vault.source, "s.pdf", stable_id("s.pdf"),
      extraction::hash(std::vector<std::uint8_t>(s_bytes.begin(), s_bytes.end())),
      ExtractionResult{{SearchSegment{"sesame", PdfLocation{1, "", 0}}}, {}, std::nullopt}));
  counting.reset();
  auto found = index->search(counting, "sesame", std::nullopt, always());
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(paths(**found), (std::vector<std::string>{"s.pdf"}));
  EXPECT_EQ(counting.reads, 0);
  EXPECT_EQ((*found)->index_issues.size(), 2u);

  // Changed bytes, a new file, a new folder and a removed file all show.
  vault.put("s.pdf", "s bytes, edited");
  vault.put("docs/t.txt", "t");
  vault.put("docs/deep/new/u.docx", "u");
  std::filesystem::remove(vault.root / "docs/deep/q.csv");
  counting.reset();
  auto after = index->search(counting, "sesame", std::nullopt, always());
  ASSERT_TRUE(after && *after);
  EXPECT_TRUE((*after)->documents.empty());
  EXPECT_FALSE(index->extractions().contains("s.pdf"));
  EXPECT_EQ(counting.reads, 3);  // s.pdf, t.txt and u.docx; r.pdf is as it was
  std::vector<std::string> pending;
  for (const auto& issue : (*after)->index_issues) pending.push_back(issue.rel_path);
  EXPECT_EQ(pending, (std::vector<std::string>{"s.pdf", "docs/r.pdf", "docs/t.txt",
                                               "docs/deep/new/u.docx"}));
  // A job walk comes to the same issues.
  ASSERT_TRUE(index->next_extraction(*vault.source, false));
  EXPECT_EQ(index->issues(), (*after)->index_issues);
}

// A renamed or moved note keeps the text the index holds under its
// identity: nothing of the vault is opened, listed or observed for it. Only
// a note the index kept no text of is read, once.
TEST_F(Indexed, AMovedNoteIsReKeyedWithoutOpeningIt) {
  vault.put("m/one.md", "moving words");
  vault.put("m/plain.txt", "plain words");
  search("moving");
  const std::string id = stable_id("m/one.md");
  struct Step {
    const char* from;
    const char* to;
    int texts;
  };
  const Step steps[] = {
      {"m/one.md", "m/two.md", 0}, {"m/two.md", "far/two.md", 0}, {"m/plain.txt", "m/plain.md", 1}};
  CountingSource counting(*vault.source);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.to);
    std::filesystem::create_directories((vault.root / step.to).parent_path());
    std::filesystem::rename(vault.root / step.from, vault.root / step.to);
    counting.reset();
    index->move_after_mutation(counting, step.from, step.to, true);
    EXPECT_EQ(counting.texts, step.texts);
    EXPECT_EQ(counting.reads + counting.lists, 0);
    EXPECT_EQ(counting.observed, step.texts);
    EXPECT_FALSE(index->needs_rebuild());
  }
  auto moved = search("moving");
  EXPECT_EQ(paths(moved), (std::vector<std::string>{"far/two.md"}));
  ASSERT_EQ(moved.documents.size(), 1u);
  EXPECT_EQ(moved.documents[0].stable_id, id);
  EXPECT_EQ(paths(search("two")), (std::vector<std::string>{"far/two.md"}));
  EXPECT_TRUE(search("one").documents.empty());
  EXPECT_EQ(paths(search("plain")), (std::vector<std::string>{"m/plain.md"}));
}

// Enough documents to be read into memory on several threads and indexed in
// batches: a reopened index keeps exactly what the engine stores under each
// id, gaps in the ids left by removals included, and answers as before.
TEST_F(Indexed, ManyDocumentsAreReadBackWholeAfterAReopen) {
  constexpr int kNotes = 2600;
  for (int i = 0; i < kNotes; ++i) {
    vault.put(fmt::format("f{}/n{}.md", i % 37, i), fmt::format("Note {} Grün ΟΔΟΣ {}", i, i * 7));
  }
  auto first = search("grün");
  EXPECT_EQ(first.matched_documents, static_cast<std::uint64_t>(kNotes));
  for (int i = 0; i < kNotes; i += 5) {
    auto rel = fmt::format("f{}/n{}.md", i % 37, i);
    std::filesystem::remove(vault.root / rel);
    index->remove_after_mutation(rel);
  }
  const std::uint64_t kept = kNotes - (kNotes + 4) / 5;
  index.emplace(vault.index_dir());
  auto again = search("οδοσ 7");
  ASSERT_NE(index->ready(), nullptr);
  auto& ready = *index->ready();
  ASSERT_EQ(ready.matches->size(), kept);
  auto ids = ready.index->all_documents(kNotes);
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), kept);
  for (DocId id : *ids) {
    auto stored = ready.index->fetch(id);
    ASSERT_TRUE(stored);
    auto document = decode_document(*stored, ready.fields);
    ASSERT_TRUE(document);
    const MatchText* text = ready.matches->find(id);
    ASSERT_NE(text, nullptr) << id;
    auto expected = match_text_of(*document);
    EXPECT_EQ(text->rel_path, expected.rel_path);
    EXPECT_EQ(text->stable_id, expected.stable_id);
    EXPECT_EQ(text->lowered_body, expected.lowered_body);
    EXPECT_EQ(text->lowered_parent, expected.lowered_parent);
    EXPECT_EQ(text->sort_key, expected.sort_key);
  }
  // "οδοσ 7" is in every note whose second number starts with 7.
  std::uint64_t expected_matches = 0;
  for (int i = 0; i < kNotes; ++i) {
    if (i % 5 != 0 && std::to_string(i * 7).starts_with("7")) ++expected_matches;
  }
  EXPECT_EQ(again.matched_documents, expected_matches);
  // With room for half of them, and through the engine's grams (which the
  // batches wrote) alone, the same.
  const std::uint64_t half = ready.matches->bytes() / 2;
  ready.matches = std::make_unique<MatchCache>(half);
  EXPECT_EQ(search("οδοσ 7").matched_documents, expected_matches);
  EXPECT_GT(ready.matches->size(), 0u);
  EXPECT_LT(ready.matches->size(), kept);
  EXPECT_LE(ready.matches->bytes(), half);
  ready.matches = std::make_unique<MatchCache>(0);
  EXPECT_EQ(search("οδοσ 7").matched_documents, expected_matches);
}

// An index filled in batches, as a rebuild fills it, answers every gram as
// one written document by document does, and keeps no trace of the bulk
// load in its configuration.
TEST(EngineBatches, ABatchFilledIndexEqualsOneWrittenDocumentByDocument) {
  constexpr int kNotes = 203;
  std::vector<EngineDocument> documents;
  for (int i = 0; i < kNotes; ++i) {
    auto rel = fmt::format("f{}/n{}.md", i % 7, i);
    documents.push_back(index_document(IndexFields{}, fmt::format("id{}", i), rel, name_of(rel),
                                       fmt::format("Grün q{:03d}z ΟΔΟΣ {}", i, i * 13)));
  }
  testing::TempDir dir;
  auto engine = make_fts5_engine();
  auto batched_dir = dir / "batched";
  auto single_dir = dir / "single";
  std::filesystem::create_directories(batched_dir);
  std::filesystem::create_directories(single_dir);
  auto batched = engine->create(batched_dir);
  ASSERT_TRUE(batched);
  {
    auto writer = (*batched)->writer();
    ASSERT_TRUE(writer);
    std::span<const EngineDocument> all(documents);
    ASSERT_TRUE((*writer)->add_all(all.first(150)));
    ASSERT_TRUE((*writer)->add_all(all.subspan(150)));
    ASSERT_TRUE((*writer)->commit());
  }
  auto single = engine->create(single_dir);
  ASSERT_TRUE(single);
  {
    // The first transaction of a created index is its bulk load; this one
    // is empty, so the documents below go in as every later write does.
    auto empty = (*single)->writer();
    ASSERT_TRUE(empty && (*empty)->commit());
    auto writer = (*single)->writer();
    ASSERT_TRUE(writer);
    for (const auto& d : documents) ASSERT_TRUE((*writer)->add(d));
    ASSERT_TRUE((*writer)->commit());
  }
  auto reopened = engine->open(batched_dir);
  ASSERT_TRUE(reopened);
  for (int i = 0; i < kNotes; ++i) {
    for (const auto& query : {fmt::format("q{:03d}z", i), fmt::format("οδοσ {}", i * 13)}) {
      auto grams = query_grams(query);
      for (auto field :
           {SchemaField::NameSearch, SchemaField::PathSearch, SchemaField::BodySearch}) {
        auto want = (*single)->match_all(field, grams, kNotes);
        auto got = (*reopened)->match_all(field, grams, kNotes);
        ASSERT_TRUE(want && got);
        EXPECT_EQ(*got, *want) << query;
      }
    }
    auto own = (*reopened)->match_all(SchemaField::BodySearch,
                                      query_grams(fmt::format("q{:03d}z", i)), kNotes);
    ASSERT_TRUE(own);
    EXPECT_EQ(*own, std::vector<DocId>{i + 1});
  }
  batched->reset();
  single->reset();
  reopened->reset();
  auto config_of = [](const std::filesystem::path& index_dir) {
    std::vector<std::string> rows;
    auto db = core::Database::open((index_dir / kIndexDatabaseName).string(), {.create = false});
    EXPECT_TRUE(db);
    if (!db) return rows;
    for (const char* table : {"name_search_config", "path_search_config", "body_search_config"}) {
      auto st = db->prepare(fmt::format("SELECT k, v FROM {} ORDER BY k", table));
      EXPECT_TRUE(st);
      if (!st) continue;
      while (auto row = st->step()) {
        if (!*row) break;
        rows.push_back(fmt::format("{} {}={}", table, st->column_text(0), st->column_text(1)));
      }
    }
    return rows;
  };
  auto batched_config = config_of(batched_dir);
  EXPECT_FALSE(batched_config.empty());
  EXPECT_EQ(batched_config, config_of(single_dir));
}

// The document count a query reads follows this handle's writes, committed
// or not, and another connection's commits.
TEST(EngineBatches, TheDocumentCountFollowsEveryWrite) {
  testing::TempDir dir;
  auto engine = make_fts5_engine();
  auto document = [](int i) {
    auto rel = fmt::format("n{}.md", i);
    return index_document(IndexFields{}, fmt::format("id{}", i), rel, name_of(rel), "text");
  };
  {
    auto created = engine->create(dir.path());
    ASSERT_TRUE(created);
    auto writer = (*created)->writer();
    ASSERT_TRUE(writer);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*writer)->add(document(i)));
    ASSERT_TRUE((*writer)->commit());
  }
  auto index = engine->open(dir.path());
  auto other = engine->open(dir.path());
  ASSERT_TRUE(index && other);
  auto count = [&] {
    auto n = (*index)->document_count();
    EXPECT_TRUE(n);
    return n ? *n : 0;
  };
  EXPECT_EQ(count(), 3u);
  EXPECT_EQ(count(), 3u);
  {
    auto writer = (*index)->writer();
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->add(document(3)));
    EXPECT_EQ(count(), 4u);
    ASSERT_TRUE((*writer)->add(document(4)));
    EXPECT_EQ(count(), 5u);
    ASSERT_TRUE((*writer)->rollback());
  }
  EXPECT_EQ(count(), 3u);
  {
    auto writer = (*other)->writer();
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->delete_rel_path("n0.md"));
    ASSERT_TRUE((*writer)->commit());
  }
  EXPECT_EQ(count(), 2u);
  {
    auto writer = (*index)->writer();
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->add(document(5)));
    ASSERT_TRUE((*writer)->commit());
  }
  EXPECT_EQ(count(), 3u);
}

}  // namespace
}  // namespace ostrel::retrieval

namespace ostrel::retrieval {
namespace {

// After a restart the snapshot walk lists each folder once for itself and
// for the extraction walk that follows, as long as the folder is unchanged.
TEST_F(Indexed, ARestartListsEachFolderOnceForBothWalks) {
  vault.put("n.md", "note");
  vault.put("docs/r.pdf", "r bytes");
  vault.put("docs/deep/m.md", "note deep");
  vault.put("docs/deep/q.txt", "q");
  search("note");
  index.emplace(vault.index_dir());
  CountingSource counting(*vault.source);
  counting.age_ns = 10 * kStampSettleNs;
  auto found = index->search(counting, "note", std::nullopt, always());
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(paths(**found), (std::vector<std::string>{"docs/deep/m.md", "n.md"}));
  EXPECT_FALSE(index->needs_rebuild());
  EXPECT_EQ(counting.lists, 3);  // "", "docs" and "docs/deep"
  auto issues = (*found)->index_issues;
  EXPECT_EQ(issues.size(), 2u);
  // A job walk comes to the same issues.
  ASSERT_TRUE(index->next_extraction(*vault.source, false));
  EXPECT_EQ(index->issues(), issues);

  // A folder that changed after it was listed is listed again.
  index.emplace(vault.index_dir());
  counting.reset();
  ASSERT_TRUE(index->search(counting, "note", std::nullopt, always()));
  EXPECT_EQ(counting.lists, 3);
  vault.put("docs/s.pdf", "s bytes");
  counting.reset();
  auto after = index->search(counting, "note", std::nullopt, always());
  ASSERT_TRUE(after && *after);
  EXPECT_EQ(counting.lists, 1);
  std::vector<std::string> pending;
  for (const auto& issue : (*after)->index_issues) pending.push_back(issue.rel_path);
  EXPECT_EQ(pending, (std::vector<std::string>{"docs/r.pdf", "docs/s.pdf", "docs/deep/q.txt"}));
}

// A restart's walk stamps its files in chunks on several threads and frees
// what it listed while the search goes on. Over many more files than a
// chunk holds: without the saved file identities every file is read and
// the stored index still matches (nothing is rebuilt or observed), what
// changed while the program was closed shows in the first search, and a
// restart over unchanged files reads none of them.
TEST_F(Indexed, ARestartOverManyChunksOfFilesSeesWhatChangedWhileClosed) {
  constexpr int kFolders = 7;
  constexpr int kPerFolder = 61;
  constexpr auto kNotes = std::uint64_t{kFolders * kPerFolder};
  for (int f = 0; f < kFolders; ++f) {
    for (int n = 0; n < kPerFolder; ++n) {
      vault.put(fmt::format("f{}/n{}.md", f, n), fmt::format("plain note {} {}", f, n));
    }
  }
  EXPECT_EQ(search("plain").matched_documents, kNotes);
  CountingSource counting(*vault.source);
  counting.age_ns = 10 * kStampSettleNs;
  auto restart = [&](std::string_view query) {
    index.emplace(vault.index_dir());
    counting.reset();
    auto found = index->search(counting, query, std::nullopt, always());
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : SearchResponse{};
  };

  index.reset();
  ASSERT_TRUE(std::filesystem::remove(vault.index_dir() / kSourceIdentitiesFile));
  EXPECT_EQ(restart("plain").matched_documents, kNotes);
  EXPECT_EQ(counting.texts, static_cast<int>(kNotes));
  EXPECT_EQ(counting.observed, 0);
  EXPECT_EQ(index->metadata_compared(), 1u);

  index.reset();
  vault.put("f3/n40.md", "plain note changed while closed");
  vault.put("f0/fresh.md", "plain fresh note changed too");
  std::filesystem::remove(vault.root / "f6/n7.md");
  EXPECT_EQ(paths(restart("changed")), (std::vector<std::string>{"f0/fresh.md", "f3/n40.md"}));
  EXPECT_EQ(search("n7").matched_documents, std::uint64_t{kFolders - 1});
  EXPECT_EQ(search("plain").matched_documents, kNotes);

  EXPECT_EQ(paths(restart("changed")), (std::vector<std::string>{"f0/fresh.md", "f3/n40.md"}));
  EXPECT_EQ(counting.texts, 0);
  EXPECT_EQ(counting.observed, 0);
  EXPECT_EQ(search("n7").matched_documents, std::uint64_t{kFolders - 1});
}

// Every kept text is what the engine stores under its id.
void expect_cache_holds_what_is_stored(ReadyIndex& ready) {
  auto ids = ready.index->all_documents(1000);
  ASSERT_TRUE(ids);
  for (DocId id : *ids) {
    const MatchText* kept = ready.matches->find(id);
    if (!kept) continue;
    auto stored = ready.index->fetch(id);
    ASSERT_TRUE(stored);
    auto document = decode_document(*stored, ready.fields);
    ASSERT_TRUE(document);
    auto expected = match_text_of(*document);
    EXPECT_EQ(kept->stable_id, expected.stable_id) << id;
    EXPECT_EQ(kept->rel_path, expected.rel_path) << id;
    EXPECT_EQ(kept->name, expected.name) << id;
    EXPECT_EQ(kept->sort_key, expected.sort_key) << id;
    EXPECT_EQ(kept->lowered_name, expected.lowered_name) << id;
    EXPECT_EQ(kept->lowered_parent, expected.lowered_parent) << id;
    EXPECT_EQ(kept->lowered_body, expected.lowered_body) << id;
  }
}

// A large index is read into memory in the background after the first
// search, which takes its candidates from the engine; what was read is taken
// up only while the index is as it was read.
// Sixty notes in four folders, each holding one of "kiwi0" to "kiwi2".
constexpr int kKiwiNotes = 60;
void put_kiwi_notes(const Vault& vault) {
  for (int i = 0; i < kKiwiNotes; ++i) {
    vault.put(fmt::format("f{}/n{}.md", i % 4, i), fmt::format("note {} kiwi{}", i, i % 3));
  }
}
// How many of them hold "kiwi" followed by `rest`.
std::uint64_t kiwis(int rest) {
  std::uint64_t n = 0;
  for (int i = 0; i < kKiwiNotes; ++i) n += i % 3 == rest ? 1 : 0;
  return n;
}

// Another connection's commit to the index: f1/n5.md's body becomes
// "note 5 papaya" (it held "kiwi2"), written as another process writes: by
// a writer of an engine handle of its own.
void papaya_committed_elsewhere(const Vault& vault) {
  auto other = make_fts5_engine()->open(vault.index_dir());
  ASSERT_TRUE(other);
  auto stored = (*other)->stored_at("f1/n5.md");
  ASSERT_TRUE(stored && *stored && (*stored)->stable_id);
  auto fields = fields_from_schema(**other);
  ASSERT_TRUE(fields);
  auto writer = (*other)->writer();
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->delete_rel_path("f1/n5.md"));
  ASSERT_TRUE((*writer)->add(
      index_document(*fields, *(*stored)->stable_id, "f1/n5.md", "n5.md", "note 5 papaya")));
  ASSERT_TRUE((*writer)->commit());
}

TEST_F(Indexed, ABackgroundFillIsTakenUpOnlyWhileTheIndexIsAsItWasRead) {
  constexpr int kNotes = kKiwiNotes;
  put_kiwi_notes(vault);
  search("note");
  // Without the match texts an earlier fill saved, so that a fill runs.
  auto restart = [&] {
    std::filesystem::remove(vault.index_dir() / kMatchTextFile);
    index.emplace(vault.index_dir());
    index->set_background_fill_from(1);
  };

  restart();
  EXPECT_EQ(search("kiwi1").matched_documents, kiwis(1));
  ASSERT_TRUE(index->filling_in_background());
  EXPECT_LT(index->ready()->matches->size(), static_cast<std::size_t>(kNotes));
  index->wait_for_background_fill();
  EXPECT_EQ(search("kiwi2").matched_documents, kiwis(2));
  EXPECT_FALSE(index->filling_in_background());
  EXPECT_EQ(index->ready()->matches->size(), static_cast<std::size_t>(kNotes));
  expect_cache_holds_what_is_stored(*index->ready());
  EXPECT_EQ(search("kiwi0").matched_documents, kiwis(0));

  // A write through the index while the fill reads: it is dropped.
  restart();
  search("kiwi1");
  ASSERT_TRUE(index->filling_in_background());
  vault.put("f0/n0.md", "note 0 mango");
  index->upsert_after_mutation(*vault.source, "f0/n0.md");
  index->wait_for_background_fill();
  EXPECT_EQ(paths(search("mango")), (std::vector<std::string>{"f0/n0.md"}));
  EXPECT_EQ(search("kiwi0").matched_documents, kiwis(0) - 1);
  expect_cache_holds_what_is_stored(*index->ready());

  // Another connection's commit after the fill read: it is dropped too.
  restart();
  search("kiwi1");
  index->wait_for_background_fill();
  papaya_committed_elsewhere(vault);
  EXPECT_EQ(search("kiwi2").matched_documents, kiwis(2) - 1);
  expect_cache_holds_what_is_stored(*index->ready());

  // A handle dropped while its fill reads (the program ends, the vault
  // closes) lets the fill end and save, so the next start takes it up.
  restart();
  search("kiwi1");
  EXPECT_TRUE(index->filling_in_background());
  index.reset();
  ASSERT_TRUE(std::filesystem::exists(vault.index_dir() / kMatchTextFile));
  index.emplace(vault.index_dir());
  index->set_background_fill_from(1);
  EXPECT_EQ(search("kiwi1").matched_documents, kiwis(1));
  EXPECT_FALSE(index->filling_in_background());
  EXPECT_EQ(index->ready()->matches->size(), static_cast<std::size_t>(kNotes));
}

// The match texts a background read saved are taken up by a restart only
// while the stored index is as it was read: after a write through the
// index, another connection's commit or a rebuild, the restart reads again,
// and every answer holds what is stored.
TEST_F(Indexed, SavedMatchTextsAreTakenUpOnlyForTheIndexAsItWasRead) {
  constexpr int kNotes = kKiwiNotes;
  put_kiwi_notes(vault);
  const auto saved = vault.index_dir() / kMatchTextFile;
  // Restarts, searches once and tells whether the saved texts were taken up.
  auto restart_takes_saved = [&](std::string_view q, std::uint64_t expected) {
    index.emplace(vault.index_dir());
    index->set_background_fill_from(1);
    EXPECT_EQ(search(q).matched_documents, expected) << q;
    const bool taken = !index->filling_in_background() &&
                       index->ready()->matches->size() == static_cast<std::size_t>(kNotes);
    index->wait_for_background_fill();
    EXPECT_EQ(search(q).matched_documents, expected) << q;
    expect_cache_holds_what_is_stored(*index->ready());
    return taken;
  };

  // The build's first search reads in the background and saves.
  index->set_background_fill_from(1);
  search("note");
  EXPECT_TRUE(index->filling_in_background());
  index->wait_for_background_fill();
  ASSERT_TRUE(std::filesystem::exists(saved));
  EXPECT_TRUE(restart_takes_saved("kiwi1", kiwis(1)));
  std::filesystem::remove(saved);
  EXPECT_FALSE(restart_takes_saved("kiwi2", kiwis(2)));
  EXPECT_TRUE(restart_takes_saved("kiwi2", kiwis(2)));
  EXPECT_TRUE(restart_takes_saved("kiwi0", kiwis(0)));

  // A write through the index after the texts were saved: the folder's
  // documents are deleted and added again, under new ids.
  index->restore_after_mutation(*vault.source, "f1");
  EXPECT_FALSE(restart_takes_saved("kiwi0", kiwis(0)));
  EXPECT_TRUE(restart_takes_saved("kiwi0", kiwis(0)));

  // Another connection's commit.
  papaya_committed_elsewhere(vault);
  EXPECT_FALSE(restart_takes_saved("kiwi2", kiwis(2) - 1));
  EXPECT_TRUE(restart_takes_saved("kiwi2", kiwis(2) - 1));

  // Saved for another vault: the same file under another instance id.
  const std::string file = testing::read_file(saved);
  Vault other;
  for (int i = 0; i < kNotes; ++i) other.put(fmt::format("n{}.md", i), "other kiwi1");
  {
    SearchIndex elsewhere(other.index_dir());
    ASSERT_TRUE(elsewhere.search(*other.source, "kiwi1", std::nullopt, always()));
  }
  testing::write_file(other.index_dir() / kMatchTextFile, file);
  {
    SearchIndex elsewhere(other.index_dir());
    elsewhere.set_background_fill_from(1);
    auto r = elsewhere.search(*other.source, "kiwi1", std::nullopt, always());
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->matched_documents, static_cast<std::uint64_t>(kNotes));
    EXPECT_TRUE(elsewhere.filling_in_background());
  }

  // A rebuild leaves no saved texts of the index it replaced.
  vault.put("f1/n1.md", "note 1 changed on disk");
  index.emplace(vault.index_dir());
  index->set_background_fill_from(1);
  EXPECT_EQ(paths(search("changed on disk")), (std::vector<std::string>{"f1/n1.md"}));
  EXPECT_TRUE(index->filling_in_background());
  index->wait_for_background_fill();
  EXPECT_TRUE(restart_takes_saved("changed on disk", 1));
}

// Shows every open file's times a minute older than they are, so that a
// file just written counts as settled.
class AgedFstat : public kb::SysPort {
 public:
  int fstat(int fd, struct stat* out) override {
    const int r = SysPort::fstat(fd, out);
    if (r == 0) {
      out->st_mtim.tv_sec -= 60;
      out->st_ctim.tv_sec -= 60;
    }
    return r;
  }
};

// Saved texts a restart took up from a settled file (mapped) answer only
// while the file stays as it was: once it is cut or written in place, the
// index answers as without them.
TEST_F(Indexed, SavedTextsWhoseFileChangedAfterARestartLeaveTheIndexToAnswer) {
  constexpr int kNotes = kKiwiNotes;
  put_kiwi_notes(vault);
  const auto saved = vault.index_dir() / kMatchTextFile;
  index->set_background_fill_from(1);
  search("note");
  index->wait_for_background_fill();
  ASSERT_TRUE(std::filesystem::exists(saved));
  const std::string file = testing::read_file(saved);
  auto written_in_place = [&](std::string bytes) {
    const int fd = ::open(saved.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"cut", [&] { std::filesystem::resize_file(saved, 0); }},
      {"every kiwi written in place as a kiwx",
       [&] {
         std::string bytes = file;
         for (auto at = bytes.find("kiwi"); at != std::string::npos; at = bytes.find("kiwi", at)) {
           bytes[at + 3] = 'x';
         }
         written_in_place(bytes);
       }},
  };
  for (const auto& c : cases) {
    testing::write_file(saved, file);
    index.emplace(vault.index_dir());
    index->set_background_fill_from(1);
    {
      AgedFstat aged;
      kb::ScopedSysPort scoped(aged);
      EXPECT_EQ(search("kiwi1").matched_documents, kiwis(1)) << c.name;
    }
    ASSERT_EQ(index->ready()->matches->size(), static_cast<std::size_t>(kNotes)) << c.name;
    ASSERT_TRUE(index->ready()->matches->backing_holds()) << c.name;
    c.change();
    EXPECT_EQ(search("kiwi1").matched_documents, kiwis(1)) << c.name;
    EXPECT_EQ(search("kiwi").matched_documents, static_cast<std::uint64_t>(kNotes)) << c.name;
    index->wait_for_background_fill();
    EXPECT_EQ(search("kiwi2").matched_documents, kiwis(2)) << c.name;
    expect_cache_holds_what_is_stored(*index->ready());
  }
}

// Extracted text whose cached entry is gone, of a file the walk no longer
// finds, is dropped at the next restart: with the match texts read back
// whole from their saved file (which then stand for the stored paths) as
// without them.
TEST(ExtractedText, WithoutItsCachedEntryItIsDroppedAtARestart) {
  for (const bool with_saved_texts : {true, false}) {
    SCOPED_TRACE(with_saved_texts ? "saved match texts" : "no saved match texts");
    Vault vault;
    std::optional<SearchIndex> index;
    auto search = [&](std::string_view q) {
      auto r = index->search(*vault.source, q, std::nullopt, always());
      EXPECT_TRUE(r && *r);
      return r && *r ? **r : SearchResponse{};
    };
    auto restart = [&] {
      index.emplace(vault.index_dir());
      index->set_background_fill_from(1);
    };
    vault.put("a.md", "note about revenue");
    vault.put("report.pdf", "%PDF fake bytes");
    restart();
    ASSERT_EQ(paths(search("revenue")), (std::vector<std::string>{"a.md"}));
    std::string pdf = "report.pdf";
    auto pdf_id = vault.source->observe_paths(std::span<const std::string>(&pdf, 1));
    ASSERT_TRUE(pdf_id && pdf_id->size() == 1);
    const auto pdf_hash = extraction::hash(std::vector<std::uint8_t>{
        '%', 'P', 'D', 'F', ' ', 'f', 'a', 'k', 'e', ' ', 'b', 'y', 't', 'e', 's'});
    ASSERT_TRUE(*index->complete_extraction(
        *vault.source, pdf, pdf_id->front(), pdf_hash,
        ExtractionResult{
            {SearchSegment{"quarterly revenue", PdfLocation{1, "", 0}}}, {}, std::nullopt}));
    ASSERT_EQ(paths(search("quarterly")), (std::vector<std::string>{"report.pdf"}));
    // A restart, which projects the cached text again; its fill reads the
    // texts with the extracted one and saves them, for the state the index
    // had before the projection's commit: saved again for the index as it
    // was left.
    restart();
    search("quarterly");
    index->wait_for_background_fill();
    index.reset();
    auto texts = read_saved_match_texts(vault.index_dir(), kMatchCacheBudget);
    ASSERT_TRUE(texts && texts->cache);
    ASSERT_EQ(texts->cache->size(), 2u);
    {
      auto engine = make_fts5_engine();
      auto opened = engine->open(vault.index_dir());
      ASSERT_TRUE(opened);
      auto state = (*opened)->stored_state();
      ASSERT_TRUE(state);
      ASSERT_TRUE(
          save_match_texts(vault.index_dir(), texts->vault_instance_id, *state, *texts->cache));
    }
    if (!with_saved_texts) std::filesystem::remove(vault.index_dir() / kMatchTextFile);
    // The file goes, and with the cache file its entry.
    std::filesystem::remove(vault.root / pdf);
    std::filesystem::remove(extraction::cache_path(vault.index_dir()));

    restart();
    EXPECT_TRUE(search("quarterly").documents.empty());
    // Read back whole (the note alone left), or still being read.
    EXPECT_EQ(index->ready()->matches->size() == 1, with_saved_texts);
    EXPECT_EQ(paths(search("revenue")), (std::vector<std::string>{"a.md"}));
    index->wait_for_background_fill();
    EXPECT_TRUE(search("quarterly").documents.empty());
    expect_cache_holds_what_is_stored(*index->ready());
  }
}

// What a restart reads ahead (the file identities and the match texts,
// while the store still opens) is taken up only for the index as it is then
// opened: a commit of another connection after the read, or a note edited,
// added, removed or renamed while the program was not running, is seen by
// the first search as without the read.
TEST_F(Indexed, SavedRecordsReadAheadAreTakenUpOnlyForTheIndexAsItIsOpened) {
  constexpr int kNotes = kKiwiNotes;
  put_kiwi_notes(vault);
  index->set_background_fill_from(1);
  search("note");
  index->wait_for_background_fill();
  ASSERT_TRUE(std::filesystem::exists(vault.index_dir() / kMatchTextFile));
  // Restarts and reads ahead; `change` runs before the first search.
  auto restart = [&](const std::function<void()>& change) {
    index.emplace(vault.index_dir());
    index->set_background_fill_from(1);
    index->read_saved_ahead();
    change();
  };
  auto taken = [&] {
    return !index->filling_in_background() &&
           index->ready()->matches->size() == index->ready()->index->document_count().value();
  };

  restart([] {});
  EXPECT_EQ(search("kiwi1").matched_documents, kiwis(1));
  EXPECT_TRUE(taken());
  expect_cache_holds_what_is_stored(*index->ready());

  restart([&] { papaya_committed_elsewhere(vault); });
  EXPECT_EQ(search("kiwi2").matched_documents, kiwis(2) - 1);
  EXPECT_FALSE(taken());
  index->wait_for_background_fill();
  EXPECT_EQ(paths(search("papaya")), (std::vector<std::string>{"f1/n5.md"}));
  expect_cache_holds_what_is_stored(*index->ready());

  // Each change made while the program was down, then the answers after it.
  struct Row {
    const char* what;
    std::function<void()> change;
    const char* query;
    std::vector<std::string> found;
  };
  const std::filesystem::path root = vault.root.path();
  const std::vector<Row> rows = {
      {"edited", [&] { vault.put("f0/n4.md", "note 4 lychee"); }, "lychee", {"f0/n4.md"}},
      {"added", [&] { vault.put("f3/new.md", "a new quince"); }, "quince", {"f3/new.md"}},
      {"removed", [&] { std::filesystem::remove(root / "f3/new.md"); }, "quince", {}},
      {"renamed",
       [&] { std::filesystem::rename(root / "f0/n4.md", root / "f2/moved.md"); },
       "lychee",
       {"f2/moved.md"}},
  };
  for (const auto& row : rows) {
    restart(row.change);
    EXPECT_EQ(paths(search(row.query)), row.found) << row.what;
    index->wait_for_background_fill();
    EXPECT_EQ(paths(search(row.query)), row.found) << row.what;
    expect_cache_holds_what_is_stored(*index->ready());
  }
  restart([] {});
  EXPECT_EQ(paths(search("lychee")), (std::vector<std::string>{"f2/moved.md"}));
  EXPECT_TRUE(taken());
  EXPECT_EQ(index->ready()->matches->size(), static_cast<std::size_t>(kNotes));
}

// A large index read into memory in the background: a rename or move of a
// document or a folder takes up the finished read and keeps every moved
// text in it, made anew for its new path, so the next search answers from
// memory and reads nothing again.
// The vault's notes in a cache read whole in the background.
void read_whole_cache_in_background(Indexed& t) {
  t.search("note");
  std::filesystem::remove(t.vault.index_dir() / kMatchTextFile);
  t.index.emplace(t.vault.index_dir());
  t.index->set_background_fill_from(1);
  t.search("kiwi1");
  ASSERT_TRUE(t.index->filling_in_background());
  t.index->wait_for_background_fill();
}

TEST_F(Indexed, MovesKeepAWholeMatchCacheWholeAndAsStored) {
  put_kiwi_notes(vault);
  vault.put("f0/ΣΟΦΙΑΣ.md", "note sofia kiwi1");
  read_whole_cache_in_background(*this);
  if (HasFatalFailure()) return;

  struct Step {
    const char* from;
    const char* to;
    bool document;
  };
  const Step steps[] = {
      {"f0/n0.md", "f0/n0 renamed.md", true},
      {"f1/n1.md", "f2/n1.md", true},
      {"f0/ΣΟΦΙΑΣ.md", "İstanbul/ΣΟΦΙΑΣ TRİP.md", true},
      {"f3", "Σ/f3", false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.to);
    std::filesystem::create_directories((vault.root / step.to).parent_path());
    std::filesystem::rename(vault.root / step.from, vault.root / step.to);
    index->move_after_mutation(*vault.source, step.from, step.to, step.document);
    EXPECT_FALSE(index->needs_rebuild());
    EXPECT_FALSE(index->filling_in_background());
    ReadyIndex& ready = *index->ready();
    auto count = ready.index->document_count();
    ASSERT_TRUE(count);
    EXPECT_EQ(ready.matches->size(), *count);
    expect_cache_holds_what_is_stored(ready);
  }
  EXPECT_EQ(search("kiwi0").matched_documents, kiwis(0));
  EXPECT_FALSE(index->filling_in_background());
  EXPECT_EQ(paths(search("renamed")), (std::vector<std::string>{"f0/n0 renamed.md"}));
  EXPECT_EQ(paths(search("trİp")), (std::vector<std::string>{"İstanbul/ΣΟΦΙΑΣ TRİP.md"}));
  auto folder = search("σ/f3");
  EXPECT_EQ(folder.matched_documents, static_cast<std::uint64_t>(kKiwiNotes / 4));
  for (const auto& path : paths(folder)) EXPECT_TRUE(path.starts_with("Σ/f3/")) << path;
  EXPECT_FALSE(index->filling_in_background());
}

// Many random renames and moves of notes and folders, into folders with
// Chinese and Greek names and with only the case of a name changed: each
// moved entry, re-keyed in place, equals what a fresh fill of the index
// makes, entry for entry, with the same byte count and shared stableIds.
void expect_cache_equals_a_fresh_fill(ReadyIndex& ready) {
  auto count = ready.index->document_count();
  ASSERT_TRUE(count);
  MatchCache fresh(ready.matches->budget());
  fill_match_cache(ready, fresh, *count);
  const MatchCache& kept = *ready.matches;
  ASSERT_EQ(kept.size(), fresh.size());
  EXPECT_EQ(kept.bytes(), fresh.bytes());
  EXPECT_EQ(kept.shared_stable_ids(), fresh.shared_stable_ids());
  fresh.each([&](DocId id, const MatchText& want) {
    const MatchText* got = kept.find(id);
    ASSERT_NE(got, nullptr) << want.rel_path;
    EXPECT_EQ(got->stable_id, want.stable_id) << want.rel_path;
    EXPECT_EQ(got->rel_path, want.rel_path);
    EXPECT_EQ(got->name, want.name) << want.rel_path;
    EXPECT_EQ(got->sort_key, want.sort_key) << want.rel_path;
    EXPECT_EQ(got->lowered_name, want.lowered_name) << want.rel_path;
    EXPECT_EQ(got->lowered_parent, want.lowered_parent) << want.rel_path;
    EXPECT_EQ(got->lowered_body, want.lowered_body) << want.rel_path;
    EXPECT_EQ(got->stable_id_hash, want.stable_id_hash) << want.rel_path;
  });
}

TEST_F(Indexed, RandomMovesReKeyTheCacheAsAFreshFillWould) {
  put_kiwi_notes(vault);
  vault.put("f0/ΣΟΦΙΑΣ İ.md", "note sofia kiwi1");
  search("note");
  ASSERT_EQ(index->ready()->matches->size(), static_cast<std::size_t>(kKiwiNotes + 1));
  const std::filesystem::path root = vault.root / "";
  const char* folders[] = {"", "档案", "档案/二〇二六", "ΣΟΦΙΑ", "İstanbul"};
  std::mt19937 random(99);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  auto notes = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      auto rel = std::filesystem::relative(e.path(), root).string();
      if (e.is_regular_file() && (rel.ends_with(".md") || rel.ends_with(".MD"))) {
        out.push_back(rel);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  for (int step = 0; step < 120; ++step) {
    const auto paths = notes();
    const std::string from = paths[pick(paths.size())];
    const auto slash = from.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : from.substr(0, slash);
    const std::string name = from.substr(slash == std::string::npos ? 0 : slash + 1);
    std::string to;
    bool document = true;
    std::string moved = from;
    switch (step % 4) {
      case 0: {  // Only the case of the name changes.
        std::string upper = name;
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (upper == name) upper = "x" + name;
        to = parent.empty() ? upper : parent + "/" + upper;
        break;
      }
      case 1:  // Renamed in its folder.
        to = (parent.empty() ? "" : parent + "/") + fmt::format("笔记 {} {}", step, name);
        break;
      case 2: {  // Moved into another folder.
        const std::string folder = folders[pick(std::size(folders))];
        to = (folder.empty() ? "" : folder + "/") + fmt::format("{} {}", step, name);
        break;
      }
      default:  // The note's folder moves, with whatever else it holds.
        if (parent.empty()) {
          to = fmt::format("Σ{}", step) + "/" + name;
        } else {
          moved = parent;
          to = fmt::format("移动{}", step) + "/" + parent.substr(parent.rfind('/') + 1);
          document = false;
        }
        break;
    }
    SCOPED_TRACE(moved + " -> " + to);
    ASSERT_FALSE(std::filesystem::exists(root / to));
    std::filesystem::create_directories((root / to).parent_path());
    std::filesystem::rename(root / moved, root / to);
    index->move_after_mutation(*vault.source, moved, to, document);
    ASSERT_FALSE(index->needs_rebuild());
    if (step % 10 == 9) {
      expect_cache_equals_a_fresh_fill(*index->ready());
      if (HasFailure()) return;
    }
  }
  expect_cache_equals_a_fresh_fill(*index->ready());
  EXPECT_EQ(search("kiwi0").matched_documents, kiwis(0));
  EXPECT_EQ(index->ready()->matches->size(), notes().size());
}

// After a write: the cache holds every document the index holds, each as a
// fresh fill would make it, and the next search reads nothing again.
void expect_whole_cache_kept(Indexed& t) {
  EXPECT_FALSE(t.index->needs_rebuild());
  ReadyIndex& ready = *t.index->ready();
  auto count = ready.index->document_count();
  ASSERT_TRUE(count);
  EXPECT_EQ(ready.matches->size(), *count);
  expect_cache_holds_what_is_stored(ready);
  t.search("kiwi");
  EXPECT_FALSE(t.index->filling_in_background());
}

TEST_F(Indexed, SavesAndRestoresKeepAWholeMatchCacheWholeAndAsStored) {
  put_kiwi_notes(vault);
  read_whole_cache_in_background(*this);
  if (HasFatalFailure()) return;

  const std::string saved_id = stable_id("f0/n0.md");
  const std::string handed_id = stable_id("f3/n3.md");
  ASSERT_FALSE(saved_id.empty());
  ASSERT_FALSE(handed_id.empty());
  const std::string handed_text = "note handed back ΣΟΦΙΑΣ kiwi2";
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const Step steps[] = {
      {"a save that says what it wrote",
       [&] {
         vault.put("f0/n0.md", "note saved İstanbul kiwi2");
         index->written_after_mutation(saved_id, "f0/n0.md", "note saved İstanbul kiwi2");
       }},
      {"a change read back from the file",
       [&] {
         vault.put("f1/n1.md", "note read back kiwi0");
         index->upsert_after_mutation(*vault.source, "f1/n1.md");
       }},
      {"a removal",
       [&] {
         std::filesystem::rename(vault.root / "f2/n2.md", vault.root / "away.txt");
         index->remove_after_mutation("f2/n2.md");
       }},
      {"a restore found as the listing shows it",
       [&] {
         std::filesystem::rename(vault.root / "away.txt", vault.root / "f2/n2.md");
         index->restore_after_mutation(*vault.source, "f2/n2.md");
       }},
      {"a restore that handed on its text",
       [&] {
         index->remove_after_mutation("f3/n3.md");
         vault.put("f3/n3.md", handed_text);
         const DocumentText texts[] = {{handed_id, "f3/n3.md", handed_text}};
         index->restored_after_mutation(*vault.source, "f3/n3.md", texts, {});
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    expect_whole_cache_kept(*this);
  }
  EXPECT_EQ(paths(search("saved")), (std::vector<std::string>{"f0/n0.md"}));
  EXPECT_EQ(paths(search("read back")), (std::vector<std::string>{"f1/n1.md"}));
  EXPECT_EQ(paths(search("σοφιασ")), (std::vector<std::string>{"f3/n3.md"}));
  EXPECT_EQ(search("note 2 kiwi2").matched_documents, 1u);
  EXPECT_FALSE(index->filling_in_background());
}

// Documents added several at once, as a folder copy and a restore of a
// folder hand them on, keep a whole cache whole as single adds do: each
// gets the text it was added with, the next search reads nothing again.
TEST_F(Indexed, BatchedAddsKeepAWholeMatchCacheWholeAndAsStored) {
  put_kiwi_notes(vault);
  read_whole_cache_in_background(*this);
  if (HasFatalFailure()) return;

  // The notes of f1, as a restore of the folder hands them back.
  std::vector<std::string> back_ids, back_paths, back_texts;
  for (int i = 1; i < kKiwiNotes; i += 4) {
    back_paths.push_back(fmt::format("f1/n{}.md", i));
    back_ids.push_back(stable_id(back_paths.back()));
    back_texts.push_back(fmt::format("note {} back kiwi{}", i, i % 3));
  }
  std::vector<DocumentText> back;
  for (std::size_t i = 0; i < back_paths.size(); ++i) {
    back.push_back({back_ids[i], back_paths[i], back_texts[i]});
  }
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const Step steps[] = {
      {"a folder copied, one copy read from its file",
       [&] {
         vault.put("copy/a.md", "copied ΣΟΦΙΑΣ kiwi1");
         vault.put("copy/deep/b.md", "copied İstanbul kiwi2");
         vault.put("copy/c.md", "copied from disk kiwi0");
         vault.put("copy/node_modules/d.md", "copied hidden");
         const DocumentText copies[] = {{"id-a", "copy/a.md", "copied ΣΟΦΙΑΣ kiwi1"},
                                        {"id-b", "copy/deep/b.md", "copied İstanbul kiwi2"},
                                        {"id-d", "copy/node_modules/d.md", "copied hidden"}};
         const std::string unheld[] = {"copy/c.md"};
         index->copied_after_mutation(*vault.source, "copy", copies, unheld);
       }},
      {"a folder copied over a document the index holds",
       [&] {
         vault.put("copy/a.md", "copied again kiwi0");
         const DocumentText copies[] = {{"id-a2", "copy/a.md", "copied again kiwi0"}};
         index->copied_after_mutation(*vault.source, "copy", copies, {});
       }},
      {"a folder restored with the texts it read",
       [&] {
         index->remove_subtree_after_mutation("f1");
         for (const auto& d : back) vault.put(std::string(d.rel_path), std::string(d.text));
         index->restored_after_mutation(*vault.source, "f1", back, {});
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    expect_whole_cache_kept(*this);
  }
  EXPECT_TRUE(search("σοφιασ").documents.empty());
  EXPECT_EQ(paths(search("again")), (std::vector<std::string>{"copy/a.md"}));
  EXPECT_EQ(paths(search("İstanbul")), (std::vector<std::string>{"copy/deep/b.md"}));
  EXPECT_EQ(paths(search("from disk")), (std::vector<std::string>{"copy/c.md"}));
  EXPECT_TRUE(search("hidden").documents.empty());
  EXPECT_EQ(search("back kiwi").matched_documents, back.size());
  EXPECT_FALSE(index->filling_in_background());
}

}  // namespace
}  // namespace ostrel::retrieval
