// The index's part of a move, rename, trash or restore starts on the index's
// own thread as soon as the store's change is visible, and the operation
// returns only once it is done: a search right after each operation answers
// as the files on disk and as a freshly filled index do, whatever the order
// and mix of operations, with syncs that fail, and with two threads at work.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "contexts/knowledge-base/vault_fs/sys_port.hpp"
#include "contexts/retrieval/index_lane.hpp"
#include "contexts/retrieval/search_hooks_port.hpp"
#include "contexts/retrieval/tests/retrieval_test_support.hpp"

namespace ostrel::retrieval {
namespace {

using testing::always;
using testing::answer;
using testing::scan;
using testing::TempDir;

// The unique word of note `i`.
std::string key(int i) { return fmt::format("k{:03d}z", i); }

struct LaneVault : testing::ListenedStore {
  // Note number -> identity; trashed notes keep theirs for the restore.
  std::map<int, std::string> ids;

  explicit LaneVault(int notes) {
    for (int i = 0; i < notes; ++i) {
      testing::write_file(root / fmt::format("f{}/n{}.md", i % 4, i),
                          fmt::format("note {} shared words\n{}", i, key(i)));
    }
    open();
    if (!store) return;
    for (int i = 0; i < notes; ++i) {
      std::string path = fmt::format("f{}/n{}.md", i % 4, i);
      auto observed = store->observe_paths(std::span<const std::string>(&path, 1));
      EXPECT_TRUE(observed && !observed->empty()) << path;
      if (observed && !observed->empty()) ids[i] = observed->front().stable_id;
    }
  }

  // Where note `i` is now, none when it is not in the vault.
  std::optional<std::string> path_of(int i) {
    auto read = store->read(ids.at(i));
    if (!read) return std::nullopt;
    return read->rel_path;
  }

  // The vault's folders on disk, the root as "".
  std::vector<std::string> folders() const {
    std::vector<std::string> out{""};
    for (auto it = std::filesystem::recursive_directory_iterator(root.path());
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      const auto rel = std::filesystem::relative(it->path(), root.path()).string();
      if (rel.starts_with(".")) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_directory()) out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The search answers of the live index against a scan of the disk, and,
  // when `fresh`, against an index filled afresh from the vault.
  void expect_current(std::string_view when, bool fresh) {
    SCOPED_TRACE(std::string(when));
    std::vector<std::string> queries{"shared", "note 1", "n1", "f2", "r1", "移1", "saved"};
    for (int i = 0; i < static_cast<int>(ids.size()); i += 3) queries.push_back(key(i));
    std::map<std::string, std::vector<std::string>> live;
    {
      auto held = index->lock();
      ASSERT_TRUE(held);
      EXPECT_FALSE((*held)->needs_rebuild());
      for (const auto& q : queries) live[q] = answer(**held, *source, q);
    }
    for (const auto& q : queries) EXPECT_EQ(live[q], scan(*source, q)) << q;
    if (!fresh) return;
    TempDir other;
    SearchIndex reference(other / "index");
    for (const auto& q : queries) EXPECT_EQ(live[q], answer(reference, *source, q)) << q;
  }
};

TEST(VisibleChanges, EverySearchAfterRandomInterleavedOperationsAnswersAsAFreshFill) {
  LaneVault v(28);
  ASSERT_TRUE(v.store);
  std::mt19937 random(9421);
  std::vector<std::string> trashed;
  std::vector<std::string> folder_trash;
  const auto pick = [&](std::size_t n) {
    return static_cast<std::size_t>(std::uniform_int_distribution<std::size_t>(0, n - 1)(random));
  };
  int moved = 0;
  for (int step = 0; step < 160; ++step) {
    const int note = static_cast<int>(pick(v.ids.size()));
    const std::string& id = v.ids.at(note);
    const auto folders = v.folders();
    const std::string folder = folders[pick(folders.size())];
    const auto destination =
        folder.empty() ? std::nullopt : std::optional<std::string_view>(folder);
    std::string what;
    switch (pick(10)) {
      case 0:
        what = "rename";
        moved += static_cast<bool>(v.store->rename_document(
            id, step % 2 ? fmt::format("r{}.md", step) : fmt::format("移{}.md", step)));
        break;
      case 1:
      case 2:
        what = "move";
        moved += static_cast<bool>(v.store->move_document(id, destination));
        break;
      case 3: {
        what = "trash";
        if (auto receipt = v.store->remove(id)) trashed.push_back(receipt->trash_id);
        break;
      }
      case 4: {
        what = "restore";
        if (trashed.empty()) break;
        const auto at = pick(trashed.size());
        if (v.store->restore(trashed[at])) trashed.erase(trashed.begin() + at);
        break;
      }
      case 5: {
        // A save and a move of the same note in one hold: the move must
        // not overtake the save it follows.
        what = "save then move, held";
        auto held = v.store->hold();
        ASSERT_TRUE(held);
        auto& s = held->store();
        if (auto read = s.read(id)) {
          (void)s.write(id,
                        fmt::format("note {} edited shared words {}\n{}", note, step, key(note)),
                        read->hash);
          moved += static_cast<bool>(s.move_document(id, destination));
        }
        break;
      }
      case 6: {
        what = "held move";
        auto held = v.store->hold();
        ASSERT_TRUE(held);
        moved += static_cast<bool>(held->store().move_document(id, destination));
        break;
      }
      case 7: {
        what = "folder move or rename";
        if (folder.empty()) break;
        if (step % 2) {
          (void)v.store->rename_folder(folder, fmt::format("d{}", step));
        } else {
          (void)v.store->move_folder(folder, std::optional<std::string_view>("f0"));
        }
        break;
      }
      case 8: {
        what = "folder trash or restore";
        if (!folder_trash.empty() && step % 2) {
          (void)v.store->restore(folder_trash.back());
          folder_trash.pop_back();
        } else if (!folder.empty()) {
          if (auto receipt = v.store->remove_folder(folder))
            folder_trash.push_back(receipt->trash_id);
        }
        break;
      }
      default: {
        what = "save";
        if (auto read = v.store->read(id))
          (void)v.store->write(
              id, fmt::format("note {} saved shared {}\n{}", note, step, key(note)), read->hash);
        break;
      }
    }
    v.expect_current(fmt::format("step {}: {} of note {}", step, what, note), step % 20 == 19);
    if (::testing::Test::HasFailure()) return;
  }
  // The early path carried the moves; most of them were not run twice.
  EXPECT_GT(moved, 25);
  EXPECT_GT(v.maintenance->started_early(), static_cast<std::uint64_t>(moved) / 2);
}

TEST(VisibleChanges, TwoThreadsMovingTrashingAndRestoringEachFindTheirOwnNotesAfterEachCall) {
  LaneVault v(24);
  ASSERT_TRUE(v.store);
  const auto work = [&v](int first, unsigned seed) {
    std::mt19937 random(seed);
    std::optional<std::string> trashed;
    int trashed_note = -1;
    for (int step = 0; step < 60; ++step) {
      const int note = first + static_cast<int>(random() % 12);
      const std::string& id = v.ids.at(note);
      const auto choice = random() % 4;
      {
        auto held = v.store->hold();
        ASSERT_TRUE(held);
        auto& s = held->store();
        if (choice == 0 && !trashed) {
          if (auto receipt = s.remove(id)) {
            trashed = receipt->trash_id;
            trashed_note = note;
          }
        } else if (choice == 1 && trashed) {
          if (s.restore(*trashed)) trashed.reset();
        } else if (choice == 2) {
          (void)s.rename_document(id, fmt::format("t{}-{}.md", first, step));
        } else {
          (void)s.move_document(
              id, std::optional<std::string_view>(fmt::format("f{}", (step + first) % 4)));
        }
      }
      // A search right after the call sees where this thread's notes are.
      for (int n = first; n < first + 12; ++n) {
        const auto where = v.path_of(n);
        const auto found = answer(**v.index->lock(), *v.source, key(n));
        if (where) {
          ASSERT_EQ(found, std::vector<std::string>{*where}) << "note " << n << " step " << step;
        } else {
          ASSERT_TRUE(found.empty()) << "note " << n << " step " << step;
          ASSERT_EQ(n, trashed_note);
        }
      }
    }
  };
  std::thread other(work, 12, 77u);
  work(0, 41u);
  other.join();
  v.expect_current("both threads done", true);
}

// Every sync fails: the renames still happen, so the index follows them.
class FailingSyncs : public kb::SysPort {
 public:
  int fsync(int) override { return fail(); }
  int fdatasync(int) override { return fail(); }

 private:
  static int fail() {
    errno = EIO;
    return -1;
  }
};

TEST(VisibleChanges, FailingSyncsAfterTheRenameLeaveTheIndexAsTheFilesAre) {
  LaneVault v(12);
  ASSERT_TRUE(v.store);
  std::optional<std::string> restorable;
  if (auto receipt = v.store->remove(v.ids.at(5))) restorable = receipt->trash_id;
  ASSERT_TRUE(restorable);
  const auto before = v.maintenance->started_early();
  {
    FailingSyncs port;
    kb::ScopedSysPort installed(port);
    EXPECT_TRUE(v.store->move_document(v.ids.at(0), std::optional<std::string_view>("f3")));
    EXPECT_TRUE(v.store->rename_document(v.ids.at(1), "failing.md"));
    // A trash writes its record durably before the rename: it fails first.
    (void)v.store->remove(v.ids.at(2));
    (void)v.store->restore(*restorable);
    EXPECT_TRUE(v.store->move_folder("f2", std::optional<std::string_view>("f1")));
  }
  EXPECT_GT(v.maintenance->started_early(), before);
  EXPECT_EQ(v.path_of(0), "f3/n0.md");
  EXPECT_EQ(v.path_of(1), "f1/failing.md");
  for (int n = 0; n < 12; ++n) {
    const auto where = v.path_of(n);
    EXPECT_EQ(answer(**v.index->lock(), *v.source, key(n)),
              where ? std::vector<std::string>{*where} : std::vector<std::string>{})
        << n;
  }
  v.expect_current("after failing syncs", true);
}

TEST(VisibleChanges, ADroppedMaintenanceRunsTheChangeInFlightBeforeItEnds) {
  LaneVault v(8);
  ASSERT_TRUE(v.store);
  // A maintenance of its own, told a removal while the index is held, so
  // the change waits on its thread; then its last handle goes.
  auto maintenance = std::make_shared<SearchIndexMaintenance>(v.index);
  std::thread dropping;
  {
    auto held = v.index->lock();
    ASSERT_TRUE(held);
    maintenance->change_visible(
        kb::VisibleChange{kb::VisibleChange::Kind::Removed, "f1/n1.md", {}, true, {}});
    EXPECT_EQ(maintenance->started_early(), 1U);
    dropping = std::thread([m = std::move(maintenance)]() mutable { m.reset(); });
  }
  dropping.join();
  EXPECT_TRUE(answer(**v.index->lock(), *v.source, key(1)).empty());
  EXPECT_EQ(answer(**v.index->lock(), *v.source, key(2)), std::vector<std::string>{"f2/n2.md"});
}

TEST(VisibleChanges, WithNoIndexOpenNothingStartsEarlyAndTheFirstSearchIsCurrent) {
  TempDir root;
  TempDir data;
  for (int i = 0; i < 6; ++i)
    testing::write_file(root / fmt::format("f{}/n{}.md", i % 2, i), fmt::format("note {}", key(i)));
  auto index = std::make_shared<GuardedSearchIndex>(std::in_place, data / "index");
  auto maintenance = std::make_shared<SearchIndexMaintenance>(index);
  auto store = kb::DocumentStore::open(root.path().string(), {maintenance});
  ASSERT_TRUE(store);
  DocumentStoreSource source(**store);
  std::string path = "f0/n0.md";
  auto observed = (*store)->observe_paths(std::span<const std::string>(&path, 1));
  ASSERT_TRUE(observed && !observed->empty());
  ASSERT_TRUE(
      (*store)->move_document(observed->front().stable_id, std::optional<std::string_view>("f1")));
  EXPECT_EQ(maintenance->started_early(), 0U);
  EXPECT_EQ(answer(**index->lock(), source, key(0)), std::vector<std::string>{"f1/n0.md"});
  ASSERT_TRUE((*store)->move_document(observed->front().stable_id, std::nullopt));
  EXPECT_EQ(maintenance->started_early(), 1U);
  EXPECT_EQ(answer(**index->lock(), source, key(0)), std::vector<std::string>{"n0.md"});
}

// The lane itself: order, claims past changes whose operation failed, and
// a claim of a change never begun.
TEST(IndexLane, RunsInOrderAndAClaimWaitsForWhatWasBegunBeforeIt) {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::vector<std::string> ran;
  IndexLane lane([&](const BegunChange& change) {
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return open; });
    ran.push_back(change.rel_path);
    return change.rel_path != "b";
  });
  for (const char* path : {"a", "b", "c", "d"})
    ASSERT_TRUE(lane.start(BegunChange{kb::VisibleChange::Kind::Removed, path}));
  std::optional<bool> claimed_b;
  std::thread claiming(
      [&] { claimed_b = lane.claim([](const BegunChange& c) { return c.rel_path == "b"; }); });
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  opened.notify_all();
  claiming.join();
  // "a" was begun before "b" and never claimed: it ran first and is gone.
  ASSERT_TRUE(claimed_b);
  EXPECT_FALSE(*claimed_b);
  EXPECT_FALSE(lane.claim([](const BegunChange& c) { return c.rel_path == "a"; }));
  // A change never begun waits for all begun before it, and takes none.
  EXPECT_FALSE(lane.claim([](const BegunChange& c) { return c.rel_path == "x"; }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c", "d"}));
  }
  EXPECT_FALSE(lane.claim([](const BegunChange& c) { return c.rel_path == "d"; }));
  EXPECT_EQ(lane.started(), 4U);
}

TEST(IndexLane, EndingRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    IndexLane lane([&](const BegunChange&) {
      ++ran;
      return true;
    });
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(lane.start(BegunChange{kb::VisibleChange::Kind::Moved, std::to_string(i)}));
  }
  EXPECT_EQ(ran.load(), 50);
}

}  // namespace
}  // namespace ostrel::retrieval
