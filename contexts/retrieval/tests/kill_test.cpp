// A process killed in the middle of a rebuild or of an incremental update:
// after a restart the index reopens or rebuilds, and every answer equals a
// scan of the vault; a half-built index is never served.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "contexts/retrieval/fts5_engine.hpp"
#include "contexts/retrieval/tests/retrieval_test_support.hpp"

namespace ostrel::retrieval {
namespace {

using testing::always;
using testing::answer;
using testing::scan;
using testing::Vault;

constexpr int kNotes = 60;

// Runs `work` in a child whose engine stops at the `nth` write step named
// `step`, and kills it there.
void kill_child_at(const Vault& vault, std::string_view step, int nth,
                   const std::function<void(SearchIndex&, VaultSource&)>& work) {
  testing::kill_child_where_it_stops([&](const std::function<void()>& stop) {
    int seen = 0;
    auto engine = make_fts5_engine([&](std::string_view name) -> EngineStatus {
      if (name == step && ++seen == nth) stop();
      return {};
    });
    auto store = kb::DocumentStore::open(vault.root.path().string());
    if (!store) ::_exit(2);
    DocumentStoreSource source(**store);
    SearchIndex index(vault.index_dir(), engine);
    work(index, source);
  });
}

struct Killed : ::testing::Test {
  Vault vault;
  void SetUp() override {
    for (int i = 0; i < kNotes; ++i) {
      vault.put(fmt::format("f{}/n{:02}.md", i % 3, i),
                fmt::format("note {} shared words\nkey{:02}", i, i));
    }
  }
  void expect_answers_equal_scan() {
    vault.reopen_store();
    SearchIndex index(vault.index_dir());
    for (const char* q : {"shared", "key07", "note 5", "f1", "n3", "fresh"}) {
      EXPECT_EQ(answer(index, *vault.source, q), scan(*vault.source, q)) << q;
    }
    auto all = answer(index, *vault.source, "shared words");
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kNotes));
  }
};

TEST_F(Killed, InTheMiddleOfARebuild) {
  {
    SearchIndex index(vault.index_dir());
    ASSERT_TRUE(*index.rebuild(*vault.source, always()));
  }
  for (auto [step, nth] : {std::pair{"add", 30}, std::pair{"commit", 1}}) {
    // A changed note, so that the restarted process has to rebuild.
    vault.put("f0/n00.md", fmt::format("fresh text shared words before {}", step));
    kill_child_at(vault, step, nth, [](SearchIndex& index, VaultSource& source) {
      (void)index.search(source, "shared", std::nullopt, always());
    });
    // The interrupted rebuild left no metadata: nothing may reopen it.
    EXPECT_FALSE(std::filesystem::exists(vault.index_dir() / "ostrel-index.json")) << step;
    expect_answers_equal_scan();
  }
}

TEST_F(Killed, InTheMiddleOfAnIncrementalUpdate) {
  {
    SearchIndex index(vault.index_dir());
    ASSERT_TRUE(*index.rebuild(*vault.source, always()));
  }
  // Re-indexing an unchanged folder deletes and adds each of its documents:
  // killed halfway, the old index still matches the vault and is reopened,
  // so it must hold every document, none deleted by the lost transaction.
  for (auto [step, nth] : {std::pair{"add", 5}, std::pair{"commit", 1}}) {
    kill_child_at(vault, step, nth, [](SearchIndex& index, VaultSource& source) {
      (void)index.search(source, "shared", std::nullopt, always());
      index.restore_after_mutation(source, "f1");
    });
    ASSERT_TRUE(std::filesystem::exists(vault.index_dir() / "ostrel-index.json"));
    expect_answers_equal_scan();
  }
  // A save whose update was lost: the changed snapshot forces a rebuild.
  vault.put("f2/n02.md", "fresh save shared words");
  kill_child_at(vault, "add", 1, [](SearchIndex& index, VaultSource& source) {
    (void)index.search(source, "shared", std::nullopt, always());
    index.upsert_after_mutation(source, "f2/n02.md");
  });
  expect_answers_equal_scan();
}

// The segments an update leaves are merged on the upkeep's thread, never
// the writer's: killed in the middle of a merge step, with earlier steps
// committed, the reopened index answers as the vault does.
TEST_F(Killed, InTheMiddleOfABackgroundMerge) {
  {
    SearchIndex index(vault.index_dir());
    ASSERT_TRUE(*index.rebuild(*vault.source, always()));
  }
  testing::kill_child_where_it_stops([&](const std::function<void()>& stop) {
    const auto writer = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable merging;
    int steps = 0;
    auto engine = make_fts5_engine([&](std::string_view name) -> EngineStatus {
      if (name != "merge") return {};
      if (std::this_thread::get_id() == writer) ::_exit(4);
      int now = 0;
      {
        std::lock_guard lock(mutex);
        now = ++steps;
      }
      merging.notify_all();
      if (now == 2) stop();
      return {};
    });
    auto store = kb::DocumentStore::open(vault.root.path().string());
    if (!store) ::_exit(2);
    DocumentStoreSource source(**store);
    SearchIndex index(vault.index_dir(), engine);
    (void)index.search(source, "shared", std::nullopt, always());
    // Each re-index of an unchanged folder commits new segments: sixteen
    // of them on a level are what the upkeep merges.
    for (int i = 0; i < 16; ++i) index.restore_after_mutation(source, "f1");
    std::unique_lock lock(mutex);
    // Bounded only against a hang: without a merge the child ends unkilled.
    merging.wait_for(lock, std::chrono::seconds(60), [&] { return steps >= 2; });
  });
  ASSERT_TRUE(std::filesystem::exists(vault.index_dir() / "ostrel-index.json"));
  expect_answers_equal_scan();
}

}  // namespace
}  // namespace ostrel::retrieval
