// After each kind of change the store makes (a capture and a document
// task's derived output among them), told to the index as one of its
// listeners once the store's lock is released, and after the changes from
// outside that the vault's watcher reports, a search answers as a scan of
// the vault on disk does, and the index kept itself current without a
// rebuild.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "contexts/knowledge-base/tests/capture_test_support.hpp"
#include "contexts/retrieval/search_hooks_port.hpp"
#include "contexts/retrieval/tests/retrieval_test_support.hpp"

namespace ostrel::retrieval {
namespace {

using testing::always;
using testing::answer;
using testing::scan;
using testing::TempDir;

// Builds a small vault on disk, makes one change to it and compares the index's answers with a
// scan of the same source. The fixture writes its starting notes before it calls open(), and looks
// up the ids and hashes that the store's calls take. Each entry of the mutation table runs on a
// vault of its own; the test then takes the index's lock, checks that no rebuild is wanted and
// asks one fixed list of queries. In the two entries where files change behind the store's back,
// the mutation itself passes the changes on to the vault's maintenance.
struct ListenedVault : testing::ListenedStore {
  ListenedVault() {
    // The keys are key0 to key5 under a/ and key10 to key15 under b/sub, so the text "key1" stands
    // in a/n1.md and in all six deep notes, seven documents in two folders.
    for (int i = 0; i < 6; ++i) {
      put(fmt::format("a/n{}.md", i), fmt::format("note {} shared words\nkey{}", i, i));
      put(fmt::format("b/sub/m{}.md", i), fmt::format("deep {} shared words\nkey{}", i, i + 10));
    }
    put("c.md", "top shared words key20");
    // Lies in b so that the folder mutations carry along a file that is no Markdown note; its
    // words are ones the queries ask for.
    put("b/scan.txt", "shared words not indexed");
    open();
  }
  void put(std::string_view rel, std::string_view text) const {
    testing::write_file(root / rel, text);
  }
  // Looks the id up by path at the time of the call, so it must be asked before the document is
  // renamed or moved. A failed lookup is recorded without ending the test, and gives an empty id.
  std::string id(std::string_view rel) {
    std::string path(rel);
    // The span covers the one local string, which is why the view is first copied into a
    // std::string.
    auto ids = store->observe_paths(std::span<const std::string>(&path, 1));
    EXPECT_TRUE(ids && !ids->empty()) << rel;
    return ids && !ids->empty() ? ids->front().stable_id : std::string();
  }
  std::string hash(std::string_view rel) {
    auto read = store->read(id(rel));
    EXPECT_TRUE(read) << rel;
    return read ? read->hash : std::string();
  }
};

// The error is read only when the assertion fails, so error() is not called on a result that holds
// a value.
template <class R>
void ok(const R& result, std::string_view what) {
  ASSERT_TRUE(result) << what << ": " << result.error().to_json_text();
}

// The name goes into the trace of every failure, since the same queries run after each mutation.
struct Mutation {
  const char* name;
  std::function<void(ListenedVault&)> run;
};

TEST(MutatedVault, EverySearchAnswersWhatIsOnDisk) {
  const std::vector<Mutation> mutations = {
      {"save",
       [](ListenedVault& v) {
         // The hash is read afresh as the write is made, so it belongs to the text the write
         // replaces.
         ok(v.store->write(v.id("a/n1.md"), "edited words", v.hash("a/n1.md")), "write");
       }},
      {"create",
       [](ListenedVault& v) {
         ok(v.store->create_with_initial_identity("a/new.md", "created shared words", true,
                                                  std::nullopt, std::nullopt, std::nullopt),
            "create");
       }},
      {"rename",
       [](ListenedVault& v) {
         ok(v.store->rename_document(v.id("a/n2.md"), "moved.md"), "rename");
       }},
      {"move", [](ListenedVault& v) { ok(v.store->move_document(v.id("c.md"), "a"), "move"); }},
      {"folder rename",
       [](ListenedVault& v) { ok(v.store->rename_folder("b", "moved"), "rename"); }},
      {"folder move", [](ListenedVault& v) { ok(v.store->move_folder("b/sub", "a"), "move"); }},
      {"folder move to the root",
       [](ListenedVault& v) { ok(v.store->move_folder("b/sub", std::nullopt), "move"); }},
      {"duplicate",
       [](ListenedVault& v) { ok(v.store->duplicate_document(v.id("a/n3.md")), "duplicate"); }},
      {"folder duplicate",
       [](ListenedVault& v) { ok(v.store->duplicate_folder("b"), "duplicate"); }},
      {"trash", [](ListenedVault& v) { ok(v.store->remove(v.id("a/n4.md")), "remove"); }},
      {"folder trash", [](ListenedVault& v) { ok(v.store->remove_folder("b"), "remove"); }},
      {"restore",
       [](ListenedVault& v) {
         // The trash id exists only in the result of the removal, so that result is kept for the
         // restore.
         auto trashed = v.store->remove(v.id("a/n4.md"));
         ok(trashed, "remove");
         ok(v.store->restore(trashed->trash_id), "restore");
       }},
      {"folder restore",
       [](ListenedVault& v) {
         auto trashed = v.store->remove_folder("b");
         ok(trashed, "remove");
         ok(v.store->restore(trashed->trash_id), "restore");
       }},
      {"capture",
       [](ListenedVault& v) {
         // Comes first because the request below carries the vault's instance id.
         ASSERT_TRUE(v.store->ensure_identity_persisted());
         const kb::testing::TestPermit permit;
         auto done = kb::capture::capture_publication(
             *v.store,
             kb::testing::capture_request(v.store->vault_instance_id(), "captured shared words"),
             permit);
         ASSERT_TRUE(done) << done.error();
       }},
      {"derived output",
       [](ListenedVault& v) {
         // As a document task publishes one: written beside its place under
         // a name of its own, linked into place by the store.
         const std::string text = "derived shared words";
         v.put("a/.derived-temporary.tmp", text);
         auto placed = v.store->link_placed("a/derived.md", ".derived-temporary.tmp", {});
         ok(placed, "link");
         // The call can succeed and still hold false, so the value is checked apart from the
         // result.
         EXPECT_TRUE(*placed);
         // Removed before the comparison, so that only the placed name is left of the two.
         std::filesystem::remove(v.root / "a/.derived-temporary.tmp");
       }},
      {"outside changes through the watcher",
       [](ListenedVault& v) {
         // As the desktop applies them: one after another, each in the
         // turn of the store's own changes.
         std::mutex mutex;
         std::condition_variable changed;
         std::vector<kb::VaultChangeEvent> seen;
         // The callbacks refer to locals of this lambda, so the watch has to be stopped before
         // they go out of scope.
         ASSERT_TRUE(
             v.store->start_watch(kb::WatchCallbacks{[&](const kb::VaultChangeEvent& change) {
                                                       std::lock_guard lock(mutex);
                                                       seen.push_back(change);
                                                       changed.notify_all();
                                                     },
                                                     [] { ADD_FAILURE() << "changes lost"; }}));
         v.put("a/n5.md", "outside edited words");
         v.put("a/outside.md", "outside shared words");
         std::filesystem::remove(v.root / "a/n0.md");
         {
           std::unique_lock lock(mutex);
           // Compares paths and not the number of events, so a file reported twice or in another
           // order does no harm. It reads the shared list, and wait_for calls it with the lock
           // held.
           const auto all_seen = [&] {
             std::set<std::string> paths;
             for (const auto& c : seen) paths.insert(c.rel_path);
             return paths.contains("a/n0.md") && paths.contains("a/n5.md") &&
                    paths.contains("a/outside.md");
           };
           ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), all_seen));
         }
         // From here the list is read without the mutex, which relies on no callback running once
         // the watch has stopped.
         ASSERT_TRUE(v.store->stop_watch());
         for (const auto& change : seen) {
           auto held = v.store->hold();
           ASSERT_TRUE(held);
           // The change is captured by value and so does not hang on the loop's variable; the hold
           // ends with each pass, before the next change takes its own.
           held->store().after_changes([&v, change](kb::DocumentStore& s) {
             v.maintenance->apply_change(
                 s, VaultChange{change.rel_path,
                                std::string(kb::change_kind_text(change.change_kind))});
           });
         }
       }},
      {"outside changes",
       [](ListenedVault& v) {
         v.put("a/n5.md", "outside edited words");
         v.put("a/outside.md", "outside shared words");
         std::filesystem::remove(v.root / "a/n0.md");
         // Told by hand with the kinds spelled out, after all three files have changed on disk; no
         // watcher takes part.
         v.maintenance->apply_change(*v.store, VaultChange{"a/n5.md", "modified"});
         v.maintenance->apply_change(*v.store, VaultChange{"a/outside.md", "created"});
         v.maintenance->apply_change(*v.store, VaultChange{"a/n0.md", "removed"});
       }},
  };
  for (const auto& mutation : mutations) {
    SCOPED_TRACE(mutation.name);
    // A new vault for each mutation, so that no change is seen through the traces of an earlier
    // one.
    ListenedVault vault;
    ASSERT_TRUE(vault.store);
    mutation.run(vault);
    auto held = vault.index->lock();
    ASSERT_TRUE(held);
    SearchIndex& index = **held;
    // Asked before the first search, so it shows the state the mutation left.
    EXPECT_FALSE(index.needs_rebuild());
    ASSERT_TRUE(index.ready());
    // All queries follow every mutation, also those whose word is then nowhere in the vault:
    // "captured" after a rename must find nothing on either side. "n2" asks after the old name
    // once a/n2.md has become moved.md.
    for (const char* q : {"shared", "key1", "note 3", "deep", "edited", "created", "outside",
                          "moved", "sub", "copy", "n2", "a/", "captured", "derived"}) {
      EXPECT_EQ(answer(index, *vault.source, q), scan(*vault.source, q)) << q;
    }
  }
}

}  // namespace
}  // namespace ostrel::retrieval
