// The command bodies and their JSON edge: input checks,
// supersession through the generation counter, error texts.
#include <gtest/gtest.h>

#include <mutex>

#include "contexts/retrieval/search_command.hpp"
#include "contexts/retrieval/search_command_json.hpp"
#include "contexts/retrieval/tests/retrieval_test_support.hpp"

namespace ostrel::retrieval {
namespace {

// One vault, locked store first and index second, as the bridge does.
struct OneVault final : SearchVaults {
  testing::Vault vault;
  SearchGenerations generations;
  std::mutex store_lock;
  // Built from `vault.index_dir()`, so `vault` must stay declared above it: members are
  // initialised in declaration order.
  core::Guarded<SearchIndex> index{SearchIndex(vault.index_dir())};
  // Test hook that `with_vault` runs before it takes either lock. It can throw, or start another
  // search, at the point where a real call would still be waiting for the locks.
  std::function<void()> before_work;
  // Counts the tickets handed out, so a test can tell input refused up front from a search that
  // failed later.
  int begun = 0;

  SearchGenerations::Ticket begin_search(std::string_view recent_id,
                                         std::string_view lane) override {
    ++begun;
    return generations.begin_search(recent_id, lane);
  }
  // Refuses an unknown id before the hook and the locks. Otherwise it runs `work` with both locks
  // held and releases them on return, so `work` must not keep the references it is given. The
  // default `VaultAccessError` stands for an index that cannot be locked, which the command
  // answers as host unavailable.
  core::Status<VaultAccessError> with_vault(
      std::string_view recent_id,
      const std::function<void(VaultSource&, SearchIndex&)>& work) override {
    if (recent_id != "vault-1") {
      return core::fail(VaultAccessError{
          kb::StoreError::make(kb::StoreErrorCode::VaultNotFound, "vault is not registered")});
    }
    // Must stay above the locks: a search started from the hook comes through here on the same
    // thread, and `std::mutex` cannot be locked twice by one thread.
    if (before_work) before_work();
    std::lock_guard store(store_lock);
    auto locked = index.lock();
    if (!locked) return core::fail(VaultAccessError{});
    work(*vault.source, **locked);
    return {};
  }
};

// Pins the edges of the input check. A query holds at most 256 characters and a lane 1 to 128,
// neither may hold control characters, and an empty query passes only on the `index-status` lane.
TEST(ValidSearchInput, QueryAndLaneRules) {
  std::string q256(256, 'q');
  struct Case {
    std::string query;
    std::string lane;
    bool ok;
  };
  // The row of 3 spaces and 254 letters makes 257 characters and is refused, so leading spaces
  // count toward the limit. U+0085 is refused too, so the control characters meant are not just
  // the ASCII ones. A query of spaces alone is not treated as empty.
  const Case cases[] = {
      {"note", "shared", true},
      {"", "index-status", true},
      {"", "shared", false},
      {q256, "shared", true},
      {q256 + "q", "shared", false},
      {"   " + std::string(254, 'x'), "shared", false},
      {"a\tb", "shared", false},
      {"a\nb", "shared", false},
      {"a\x7f", "shared", false},
      {"a\u0085", "shared", false},
      {"   ", "shared", true},
      {"日本語😀", "shared", true},
      {"x", "", false},
      {"x", std::string(128, 'l'), true},
      {"x", std::string(129, 'l'), false},
      {"x", "la\tne", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(valid_search_input(c.query, c.lane), c.ok) << c.query << "/" << c.lane;
}

TEST(SearchCommand, InputAndErrors) {
  OneVault vaults;
  vaults.vault.put("a.md", "hello");
  // With no lane given, an empty query is refused just as it is on `shared`.
  EXPECT_EQ(knowledge_search(vaults, {"vault-1", "", {}, {}}).error().reply_text(), "unauthorized");
  // A lane that is present but empty is refused, while an absent one falls back to a default, as
  // the search for "hello" below shows.
  EXPECT_EQ(knowledge_search(vaults, {"vault-1", "x", {}, std::string()}).error().reply_text(),
            "unauthorized");
  EXPECT_EQ(vaults.begun, 0);  // refused input supersedes nothing

  // Nothing has filled the index before this call, yet it counts the one file: the search brings
  // the index up to date itself, even when the empty query can match no document.
  auto status = knowledge_search(vaults, {"vault-1", "", {}, std::string("index-status")});
  ASSERT_TRUE(status);
  // Two layers: the outer value tells success from error, the inner one tells an answer from a
  // superseded search.
  ASSERT_TRUE(*status);
  EXPECT_TRUE((*status)->documents.empty());
  EXPECT_EQ((*status)->indexed_documents, 1u);

  auto found = knowledge_search(vaults, {"vault-1", "hello", {}, {}});
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->documents.size(), 1u);
  auto text = encode_search_answer(*found);
  auto parsed = core::Json::parse(text);
  EXPECT_EQ(parsed["documents"][0]["objectRef"]["namespace"], "ostrel.knowledge");
  EXPECT_EQ(parsed["documents"][0]["matches"][0]["matchKind"], "content");
  // A match without a location leaves the key out instead of writing null, so readers must test
  // for its presence.
  EXPECT_FALSE(parsed["documents"][0]["matches"][0].contains("location"));

  // The id passes the input check and fails only in `with_vault`. A store error is answered as
  // JSON with a code and message, unlike the bare words of the other refusals.
  EXPECT_EQ(knowledge_search(vaults, {"unknown", "hello", {}, {}}).error().reply_text(),
            R"({"code":"vault-not-found","message":"vault is not registered"})");
  // The vault holds only a Markdown file, which needs no extraction, so the call succeeds with an
  // empty job.
  auto job = knowledge_search_next_extraction(vaults, {"vault-1", {}});
  ASSERT_TRUE(job);
  EXPECT_FALSE(*job);
  EXPECT_EQ(encode_job_answer(*job), "null");

  // A body that throws, or a poisoned index lock, is "host unavailable".
  vaults.before_work = [] { throw std::runtime_error("boom"); };
  // The hook throws before any lock is held, so the index is not poisoned yet and this answer
  // comes from the exception alone.
  EXPECT_EQ(knowledge_search(vaults, {"vault-1", "hello", {}, {}}).error().reply_text(),
            "knowledge_vault_host_unavailable");
  // Without this reset the hook would throw again and hide whether the poisoned lock is refused by
  // itself.
  vaults.before_work = nullptr;
  try {
    // The guard has to be alive when the exception leaves its scope, since its release during
    // unwinding is what poisons the index. Checks that need a working index belong above this
    // point.
    auto lock = vaults.index.lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(knowledge_search(vaults, {"vault-1", "hello", {}, {}}).error().reply_text(),
            "knowledge_vault_host_unavailable");
}

TEST(SearchCommand, ANewerSearchOfTheSameLaneSupersedesTheOlder) {
  OneVault vaults;
  vaults.vault.put("a.md", "hello");
  ASSERT_TRUE(knowledge_search(vaults, {"vault-1", "hello", {}, {}}));
  // While the first waits for the locks, a second one of the same lane is accepted.
  vaults.before_work = [&] {
    vaults.before_work = nullptr;
    // The outer search already holds its ticket, so this one takes a later ticket of the same
    // lane. It can run to its end because the outer search holds no lock yet.
    auto newer = knowledge_search(vaults, {"vault-1", "hello", {}, {}});
    ASSERT_TRUE(newer && *newer);
  };
  auto older = knowledge_search(vaults, {"vault-1", "hello", {}, {}});
  ASSERT_TRUE(older);
  // Being superseded is not an error: the call succeeds with an empty answer, which is encoded as
  // `null`.
  EXPECT_FALSE(*older);
  EXPECT_EQ(encode_search_answer(*older), "null");
  // Another lane does not supersede.
  vaults.before_work = [&] {
    vaults.before_work = nullptr;
    ASSERT_TRUE(knowledge_search(vaults, {"vault-1", "hello", {}, std::string("palette")}));
  };
  auto shared = knowledge_search(vaults, {"vault-1", "hello", {}, {}});
  ASSERT_TRUE(shared);
  // The nested search ran on lane `palette`, so the ticket taken on the default lane is still the
  // newest of its lane.
  EXPECT_TRUE(*shared);
}

TEST(SearchCommandJson, DecodesArguments) {
  auto args =
      decode_search_args(core::Json::parse(R"({"recentId":"v","query":"q","limit":5,"lane":"l"})"));
  ASSERT_TRUE(args);
  EXPECT_EQ(args->limit, 5u);
  EXPECT_EQ(args->lane, "l");
  EXPECT_FALSE(decode_search_args(core::Json::parse(R"({"query":"q"})")));
  EXPECT_FALSE(decode_search_args(core::Json::parse(R"({"recentId":"v","query":"q","limit":-1})")));
  auto next = decode_next_extraction_args(core::Json::parse(R"({"recentId":"v","retry":null})"));
  ASSERT_TRUE(next);
  // A null `retry` reads the same as an absent one.
  EXPECT_FALSE(next->retry);
  // The segment has text but no `location`, which is required, so the whole payload is refused.
  // The same payload with empty lists decodes below.
  auto complete = decode_complete_extraction_args(core::Json::parse(
      R"({"recentId":"v","relPath":"a.pdf","stableId":"s","sourceHash":"h","result":{"segments":[{"text":"t"}],"warnings":[]}})"));
  ASSERT_FALSE(complete);
  EXPECT_NE(complete.error().find("missing field `location`"), std::string::npos);
  complete = decode_complete_extraction_args(core::Json::parse(
      R"({"recentId":"v","relPath":"a.pdf","stableId":"s","sourceHash":"h","result":{"segments":[],"warnings":[]}})"));
  ASSERT_TRUE(complete);
  EXPECT_EQ(encode_bool_answer(true), "true");
}

// Each refusal of the argument decoders word for word: the first argument
// in declaration order that is missing or of the wrong kind, named with its
// command; an extraction result's own message follows its key.
TEST(SearchCommandJson, RefusalsWordForWord) {
  using core::Json;
  // The decoder's refusal of a payload, "" when it decodes.
  auto refusal_of = [](auto decode) {
    return [decode](const char* text) {
      auto got = decode(Json::parse(text));
      return got ? std::string() : got.error();
    };
  };
  auto search = refusal_of(decode_search_args);
  auto next = refusal_of(decode_next_extraction_args);
  auto complete = refusal_of(decode_complete_extraction_args);
  const std::string s = "invalid args `";
  // A payload that is no object is blamed on the first argument, `recentId`.
  EXPECT_EQ(search("[]"),
            s + "recentId` for command `knowledge_search`: arguments are not an object");
  // `query` has the wrong kind as well, but the missing `recentId` is declared earlier and is the
  // one reported.
  EXPECT_EQ(search(R"({"query":5})"),
            s + "recentId` for command `knowledge_search`: missing field `recentId`");
  EXPECT_EQ(
      search(R"({"recentId":5,"query":5})"),
      s + "recentId` for command `knowledge_search`: invalid type: integer, expected a string");
  EXPECT_EQ(search(R"({"recentId":"v","query":null})"),
            s + "query` for command `knowledge_search`: invalid type: null, expected a string");
  // A negative integer is an invalid value, while the 1.5 below is an invalid type: the first has
  // the right kind but lies outside u64.
  EXPECT_EQ(search(R"({"recentId":"v","query":"q","limit":-1})"),
            s + "limit` for command `knowledge_search`: invalid value: integer, expected u64");
  // Both `limit` and `lane` are wrong; `limit` is checked first.
  EXPECT_EQ(
      search(R"({"recentId":"v","query":"q","limit":1.5,"lane":5})"),
      s + "limit` for command `knowledge_search`: invalid type: floating point, expected u64");
  EXPECT_EQ(search(R"({"recentId":"v","query":"q","lane":["x"]})"),
            s + "lane` for command `knowledge_search`: invalid type: sequence, expected a string");
  // Null counts as absent for the optional arguments, and an unknown key is ignored. For the
  // required `query` above, null is a type error.
  EXPECT_EQ(search(R"({"recentId":"v","query":"q","limit":null,"lane":null,"other":1})"), "");
  EXPECT_EQ(next("5"), s + "recentId` for command `knowledge_search_next_extraction`: arguments "
                           "are not an object");
  EXPECT_EQ(next(R"({"recentId":"v","retry":"yes"})"),
            s + "retry` for command `knowledge_search_next_extraction`: invalid type: string, "
                "expected a boolean");
  EXPECT_EQ(complete(R"({"recentId":"v","relPath":"a.pdf","stableId":"s","result":5})"),
            s + "sourceHash` for command `knowledge_search_complete_extraction`: missing field "
                "`sourceHash`");
  EXPECT_EQ(complete(R"({"recentId":"v","relPath":"a.pdf","stableId":"s","sourceHash":"h"})"),
            s + "result` for command `knowledge_search_complete_extraction`: missing field "
                "`result`");
  EXPECT_EQ(
      complete(
          R"({"recentId":"v","relPath":"a.pdf","stableId":"s","sourceHash":"h","result":null})"),
      s + "result` for command `knowledge_search_complete_extraction`: invalid type: null, "
          "expected struct ExtractionResult");
  // An error inside the result names only the `result` key, not the segment or `page`. It also
  // quotes the offending value, which the top-level type errors do not.
  EXPECT_EQ(
      complete(
          R"({"recentId":"v","relPath":"a.pdf","stableId":"s","sourceHash":"h","result":{"segments":[{"text":"t","location":{"kind":"pdf","page":"1","quote":""}}],"warnings":[]}})"),
      s + "result` for command `knowledge_search_complete_extraction`: invalid type: string "
          "\"1\", expected u64");
}

// The answers' bytes: every member of a response, its documents, matches
// and issues, and a job's byte list.
TEST(SearchCommandJson, AnswersBytes) {
  SearchMatch named{MatchKind::FileName,
                    "Note",
                    std::nullopt,
                    std::nullopt,
                    HighlightRange{HighlightTarget::Name, 0, 4},
                    std::nullopt};
  // Highlight ends are exclusive: 2 to 5 covers the three characters `"q"` of the snippet, quotes
  // included.
  SearchMatch located{MatchKind::Content,
                      "a \"q\"\n",
                      3,
                      7,
                      HighlightRange{HighlightTarget::Snippet, 2, 5},
                      SearchLocation{CsvLocation{1, 2, "q", 1}}};
  SearchMatch in_path{MatchKind::Path,
                      "sub/Note.md",
                      std::nullopt,
                      std::nullopt,
                      HighlightRange{HighlightTarget::Path, 4, 8},
                      std::nullopt};
  // The totals deliberately disagree with the lists, 9 matches against 3 listed, so the test shows
  // that the encoder writes the fields as given and derives nothing. The matches keep their given
  // order too.
  SearchResponse response{
      "q\u00e9",
      {SearchDocument{"id-1", "sub/Note.md", "sub", "Note.md", 9, {named, in_path, located}, true},
       SearchDocument{"id-2", "b.md", "", "b.md", 0, {}, false}},
      12,
      2,
      9,
      5,
      true,
      "ready",
      {IndexIssue{"r.pdf", "failed", "bad \x01"}, IndexIssue{"s.pdf", "pending", ""}}};
  // Stops right after the `stableId` key; the piece that follows each use supplies the id and
  // closes the object.
  const std::string ref =
      R"({"schemaVersion":1,"namespace":"ostrel.knowledge","objectType":"vault-document","ownerContext":"knowledge","stableId":)";
  EXPECT_EQ(
      encode_search_answer(response),
      R"({"query":"q)"
      "\u00e9"
      R"(","documents":[{"objectRef":)" +
          ref +
          R"("id-1","revisionHint":null},"relPath":"sub/Note.md","parentPath":"sub","name":"Note.md","totalMatches":9,"matches":[)"
          R"({"matchKind":"file-name","snippet":"Note","line":null,"column":null,"highlight":{"target":"name","start":0,"end":4}},)"
          R"({"matchKind":"path","snippet":"sub/Note.md","line":null,"column":null,"highlight":{"target":"path","start":4,"end":8}},)"
          R"({"matchKind":"content","snippet":"a \"q\"\n","line":3,"column":7,"highlight":{"target":"snippet","start":2,"end":5},"location":{"kind":"csv","row":1,"column":2,"quote":"q","occurrence":1}}],"matchesTruncated":true},)"
          R"({"objectRef":)" +
          ref +
          R"("id-2","revisionHint":null},"relPath":"b.md","parentPath":"","name":"b.md","totalMatches":0,"matches":[],"matchesTruncated":false}],)"
          R"("indexedDocuments":12,"matchedDocuments":2,"totalMatches":9,"totalContentMatches":5,"truncated":true,"indexState":"ready",)"
          R"("indexIssues":[{"relPath":"r.pdf","state":"failed","message":"bad \u0001"},{"relPath":"s.pdf","state":"pending","message":""}]})");
  // A default response still writes every member, with empty lists as `[]`. That keeps it distinct
  // from the `null` of a superseded search.
  SearchResponse empty;
  EXPECT_EQ(
      encode_search_answer(empty),
      R"({"query":"","documents":[],"indexedDocuments":0,"matchedDocuments":0,"totalMatches":0,"totalContentMatches":0,"truncated":false,"indexState":"","indexIssues":[]})");
  // The values sit at the edges of one, two and three decimal digits, and 255 shows that bytes are
  // written unsigned.
  EXPECT_EQ(encode_job_answer(ExtractionJob{"a.pdf", "id", "h", {0, 9, 10, 99, 100, 255}}),
            R"({"relPath":"a.pdf","stableId":"id","sourceHash":"h","bytes":[0,9,10,99,100,255]})");
  EXPECT_EQ(encode_job_answer(ExtractionJob{}),
            R"({"relPath":"","stableId":"","sourceHash":"","bytes":[]})");
  EXPECT_EQ(encode_bool_answer(false), "false");
}

TEST(SearchCommand, CompleteExtractionStoresAndRefuses) {
  OneVault vaults;
  // The content is no real PDF: the job only hands out the file's bytes, and the caller supplies
  // the extracted text.
  vaults.vault.put("r.pdf", "bytes");
  auto job = knowledge_search_next_extraction(vaults, {"vault-1", {}});
  ASSERT_TRUE(job && *job);
  ExtractionResult result{{SearchSegment{"hello pdf", PdfLocation{1, "", 0}}}, {}, std::nullopt};
  // Page 0 is refused, while the same segment shape with page 1 is stored below. The refusal does
  // not use up the job: its id and hash are accepted again in the next call.
  auto refused = knowledge_search_complete_extraction(
      vaults, {"vault-1", "r.pdf", (*job)->stable_id, (*job)->source_hash,
               ExtractionResult{{SearchSegment{"x", PdfLocation{0, "", 0}}}, {}, std::nullopt}});
  EXPECT_EQ(refused.error().reply_text(),
            R"({"code":"read-failed","message":"invalid or stale extraction result"})");
  auto stored = knowledge_search_complete_extraction(
      vaults, {"vault-1", "r.pdf", (*job)->stable_id, (*job)->source_hash, result});
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored);
  // The word "hello" occurs only in the stored segment, not in the file's bytes, so a hit proves
  // that the extracted text is searched.
  auto found = knowledge_search(vaults, {"vault-1", "hello", {}, {}});
  ASSERT_TRUE(found && *found);
  ASSERT_EQ((*found)->documents.size(), 1u);
  auto parsed = core::Json::parse(encode_search_answer(*found));
  EXPECT_EQ(parsed["documents"][0]["matches"][0]["location"]["kind"], "pdf");
  // A PDF match has no line; its place is given by `location` instead.
  EXPECT_EQ(parsed["documents"][0]["matches"][0]["line"], nullptr);
}

}  // namespace
}  // namespace ostrel::retrieval
