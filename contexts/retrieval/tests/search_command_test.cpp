// The command bodies and their JSON edge: caller and input checks,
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
  core::Guarded<SearchIndex> index{SearchIndex(vault.index_dir())};
  std::function<void()> before_work;
  int begun = 0;

  SearchGenerations::Ticket begin_search(std::string_view recent_id,
                                         std::string_view lane) override {
    ++begun;
    return generations.begin_search(recent_id, lane);
  }
  core::Status<VaultAccessError> with_vault(
      std::string_view recent_id,
      const std::function<void(VaultSource&, SearchIndex&)>& work) override {
    if (recent_id != "vault-1") {
      return core::fail(VaultAccessError{
          kb::StoreError::make(kb::StoreErrorCode::VaultNotFound, "vault is not registered")});
    }
    if (before_work) before_work();
    std::lock_guard store(store_lock);
    auto locked = index.lock();
    if (!locked) return core::fail(VaultAccessError{});
    work(*vault.source, **locked);
    return {};
  }
};

const CommandCaller kMain{"main"};

TEST(ValidSearchInput, QueryAndLaneRules) {
  std::string q256(256, 'q');
  struct Case {
    std::string query;
    std::string lane;
    bool ok;
  };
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

TEST(SearchCommand, CallerInputAndErrors) {
  OneVault vaults;
  vaults.vault.put("a.md", "hello");
  EXPECT_EQ(knowledge_search(vaults, CommandCaller{"conversion"}, {"vault-1", "hello", {}, {}})
                .error()
                .reply_text(),
            "unauthorized");
  EXPECT_EQ(knowledge_search(vaults, kMain, {"vault-1", "", {}, {}}).error().reply_text(),
            "unauthorized");
  EXPECT_EQ(
      knowledge_search(vaults, kMain, {"vault-1", "x", {}, std::string()}).error().reply_text(),
      "unauthorized");
  EXPECT_EQ(vaults.begun, 0);  // refused input supersedes nothing

  auto status = knowledge_search(vaults, kMain, {"vault-1", "", {}, std::string("index-status")});
  ASSERT_TRUE(status);
  ASSERT_TRUE(*status);
  EXPECT_TRUE((*status)->documents.empty());
  EXPECT_EQ((*status)->indexed_documents, 1u);

  auto found = knowledge_search(vaults, kMain, {"vault-1", "hello", {}, {}});
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->documents.size(), 1u);
  auto text = encode_search_answer(*found);
  auto parsed = core::Json::parse(text);
  EXPECT_EQ(parsed["documents"][0]["objectRef"]["namespace"], "ostrel.knowledge");
  EXPECT_EQ(parsed["documents"][0]["matches"][0]["matchKind"], "content");
  EXPECT_FALSE(parsed["documents"][0]["matches"][0].contains("location"));

  EXPECT_EQ(knowledge_search(vaults, kMain, {"unknown", "hello", {}, {}}).error().reply_text(),
            R"({"code":"vault-not-found","message":"vault is not registered"})");
  EXPECT_EQ(knowledge_search_next_extraction(vaults, CommandCaller{"x"}, {"vault-1", {}})
                .error()
                .reply_text(),
            "unauthorized");
  auto job = knowledge_search_next_extraction(vaults, kMain, {"vault-1", {}});
  ASSERT_TRUE(job);
  EXPECT_FALSE(*job);
  EXPECT_EQ(encode_job_answer(*job), "null");

  // A body that throws, or a poisoned index lock, is "host unavailable".
  vaults.before_work = [] { throw std::runtime_error("boom"); };
  EXPECT_EQ(knowledge_search(vaults, kMain, {"vault-1", "hello", {}, {}}).error().reply_text(),
            "knowledge_vault_host_unavailable");
  vaults.before_work = nullptr;
  try {
    auto lock = vaults.index.lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(knowledge_search(vaults, kMain, {"vault-1", "hello", {}, {}}).error().reply_text(),
            "knowledge_vault_host_unavailable");
}

TEST(SearchCommand, ANewerSearchOfTheSameLaneSupersedesTheOlder) {
  OneVault vaults;
  vaults.vault.put("a.md", "hello");
  ASSERT_TRUE(knowledge_search(vaults, kMain, {"vault-1", "hello", {}, {}}));
  // While the first waits for the locks, a second one of the same lane is accepted.
  vaults.before_work = [&] {
    vaults.before_work = nullptr;
    auto newer = knowledge_search(vaults, kMain, {"vault-1", "hello", {}, {}});
    ASSERT_TRUE(newer && *newer);
  };
  auto older = knowledge_search(vaults, kMain, {"vault-1", "hello", {}, {}});
  ASSERT_TRUE(older);
  EXPECT_FALSE(*older);
  EXPECT_EQ(encode_search_answer(*older), "null");
  // Another lane does not supersede.
  vaults.before_work = [&] {
    vaults.before_work = nullptr;
    ASSERT_TRUE(knowledge_search(vaults, kMain, {"vault-1", "hello", {}, std::string("palette")}));
  };
  auto shared = knowledge_search(vaults, kMain, {"vault-1", "hello", {}, {}});
  ASSERT_TRUE(shared);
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
  EXPECT_FALSE(next->retry);
  auto complete = decode_complete_extraction_args(core::Json::parse(
      R"({"recentId":"v","relPath":"a.pdf","stableId":"s","sourceHash":"h","result":{"segments":[{"text":"t"}],"warnings":[]}})"));
  ASSERT_FALSE(complete);
  EXPECT_NE(complete.error().find("missing field `location`"), std::string::npos);
  complete = decode_complete_extraction_args(core::Json::parse(
      R"({"recentId":"v","relPath":"a.pdf","stableId":"s","sourceHash":"h","result":{"segments":[],"warnings":[]}})"));
  ASSERT_TRUE(complete);
  EXPECT_EQ(encode_bool_answer(true), "true");
}

TEST(SearchCommand, CompleteExtractionStoresAndRefuses) {
  OneVault vaults;
  vaults.vault.put("r.pdf", "bytes");
  auto job = knowledge_search_next_extraction(vaults, kMain, {"vault-1", {}});
  ASSERT_TRUE(job && *job);
  ExtractionResult result{{SearchSegment{"hello pdf", PdfLocation{1, "", 0}}}, {}, std::nullopt};
  auto refused = knowledge_search_complete_extraction(
      vaults, kMain,
      {"vault-1", "r.pdf", (*job)->stable_id, (*job)->source_hash,
       ExtractionResult{{SearchSegment{"x", PdfLocation{0, "", 0}}}, {}, std::nullopt}});
  EXPECT_EQ(refused.error().reply_text(),
            R"({"code":"read-failed","message":"invalid or stale extraction result"})");
  auto stored = knowledge_search_complete_extraction(
      vaults, kMain, {"vault-1", "r.pdf", (*job)->stable_id, (*job)->source_hash, result});
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored);
  auto found = knowledge_search(vaults, kMain, {"vault-1", "hello", {}, {}});
  ASSERT_TRUE(found && *found);
  ASSERT_EQ((*found)->documents.size(), 1u);
  auto parsed = core::Json::parse(encode_search_answer(*found));
  EXPECT_EQ(parsed["documents"][0]["matches"][0]["location"]["kind"], "pdf");
  EXPECT_EQ(parsed["documents"][0]["matches"][0]["line"], nullptr);
}

}  // namespace
}  // namespace ostrel::retrieval
