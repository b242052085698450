/*
 * These tests follow a file change from the raw notification to the report a caller receives.
 * reduce_event turns absolute paths into claims relative to the root, WatchChannel gathers claims
 * into bursts, and classify checks a claim against the disk and against the changes the store
 * registered as its own. The stages are tested apart first, with hand-made input. The later tests
 * run a real watcher, through DocumentStore or spawn_watch, where reports arrive on another thread
 * and the tests must wait for them.
 */
#include "contexts/knowledge-base/watch/vault_watch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/tests/test_support.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "platform/core/file_change_notifier.hpp"

namespace ostrel::kb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::FileChangeEvent;
using core::FileChangeKind;
using core::ModifyKind;
using core::RenameMode;
using testing::TempDir;
using testing::write_file;

// The defaults let events that are not modifications leave out the last two arguments.
FileChangeEvent event_of(FileChangeKind kind, std::vector<std::string> paths,
                         ModifyKind modify = ModifyKind::Any, RenameMode rename = RenameMode::Any) {
  FileChangeEvent e;
  e.kind = kind;
  e.modify = modify;
  e.rename = rename;
  e.paths = std::move(paths);
  return e;
}

// A rename that carries both paths is read by position: the first is the name that went, the
// second the name that came. With a single path, or with a mode that does not tell the direction,
// the claim falls back to Changed and the disk has to settle it later.
TEST(VaultWatchReduce, EventKindsAndPathPositionsGiveTheirClaims) {
  const std::string root = "/v/root";
  struct Case {
    FileChangeEvent event;
    std::vector<WatchEvent> expected;
  };
  const std::vector<Case> cases = {
      {event_of(FileChangeKind::Access, {"/v/root/a"}), {}},
      {event_of(FileChangeKind::Create, {"/v/root/a", "/v/root/b"}),
       {{"a", OsChange::Appeared}, {"b", OsChange::Appeared}}},
      {event_of(FileChangeKind::Remove, {"/v/root/a"}), {{"a", OsChange::Disappeared}}},
      {event_of(FileChangeKind::Other, {"/v/root/a"}), {{"a", OsChange::Changed}}},
      {event_of(FileChangeKind::Modify, {"/v/root/a"}, ModifyKind::Name, RenameMode::To),
       {{"a", OsChange::Appeared}}},
      {event_of(FileChangeKind::Modify, {"/v/root/a"}, ModifyKind::Name, RenameMode::From),
       {{"a", OsChange::Disappeared}}},
      {event_of(FileChangeKind::Modify, {"/v/root/a", "/v/root/d/b"}, ModifyKind::Name,
                RenameMode::Both),
       {{"a", OsChange::Disappeared}, {"d/b", OsChange::Appeared}}},
      {event_of(FileChangeKind::Modify, {"/v/root/a"}, ModifyKind::Name, RenameMode::Both),
       {{"a", OsChange::Changed}}},
      {event_of(FileChangeKind::Modify, {"/v/root/a"}, ModifyKind::Name, RenameMode::Any),
       {{"a", OsChange::Changed}}},
      {event_of(FileChangeKind::Modify, {"/v/root/a"}, ModifyKind::Data),
       {{"a", OsChange::Changed}}},
      // Outside the root (a sibling sharing its prefix too), invalid UTF-8,
      // and the root itself.
      {event_of(FileChangeKind::Create, {"/v/rootx/a", "/v/other", "/v/root/\xff", "/v/root"}),
       {{"", OsChange::Appeared}}},
  };
  for (const auto& c : cases) {
    // The failure message prints the first path, so a case needs at least one path even when it
    // expects no claims.
    EXPECT_EQ(reduce_event(c.event, root), c.expected) << c.event.paths.front();
  }
}

// Claims on the same path merge into one entry, and the first claim is the one kept.
TEST(VaultWatchChannel, FirstClaimWinsAndSteadyChurnStillDelivers) {
  WatchLimits limits;
  // The quiet time ends a burst once pushes stop; the longer maximum ends it when they do not.
  limits.quiet = 100ms;
  limits.max_wait = 300ms;
  WatchChannel channel(limits);
  channel.push({{"b", OsChange::Appeared}, {"a", OsChange::Changed}});
  channel.push({{"b", OsChange::Disappeared}});
  auto burst = channel.next_burst();
  ASSERT_TRUE(burst);
  // "b" was pushed before "a" but comes out after it, so a burst is ordered by path and not by
  // arrival. The later Disappeared for "b" has not replaced its Appeared.
  EXPECT_EQ(burst->events,
            (std::vector<WatchEvent>{{"a", OsChange::Changed}, {"b", OsChange::Appeared}}));
  EXPECT_FALSE(burst->lost);

  // An event every 20 ms never leaves a quiet period; the burst comes anyway.
  std::atomic<bool> stop{false};
  // The thread borrows the channel and the flag by reference, so it has to be joined before either
  // goes out of scope.
  std::thread churn([&] {
    while (!stop) {
      channel.push({{"busy.md", OsChange::Changed}});
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  auto churned = channel.next_burst();
  const auto waited = std::chrono::steady_clock::now() - started;
  stop = true;
  churn.join();
  ASSERT_TRUE(churned);
  // At one push per 20 ms, a 300 ms wait sees about fifteen claims on busy.md, and they count as
  // one path.
  EXPECT_EQ(churned->events.size(), 1u);
  // Without the longest wait the churn would hold the burst forever.
  EXPECT_LT(waited, 10s);
  // The churn may have pushed again after the last burst was taken. A stopped channel still
  // answers with no burst instead of waiting for a quiet period.
  channel.stop();
  EXPECT_FALSE(channel.next_burst());
}

TEST(VaultWatchChannel, OverflowDropsPathsAndMarksTheBurstLost) {
  WatchLimits limits;
  limits.quiet = 50ms;
  // Set far above the 150 paths pushed, so the size of the burst cannot end it early and the
  // pending limit alone is tested.
  limits.max_burst_paths = 1000;
  limits.max_pending_paths = 100;
  WatchChannel channel(limits);
  // Nobody takes a burst while this loop runs, so the claims pile up against the limit of 100.
  for (int i = 0; i < 150; ++i) channel.push({{"f" + std::to_string(i), OsChange::Appeared}});
  EXPECT_LE(channel.pending_paths(), 100u);
  auto burst = channel.next_burst();
  ASSERT_TRUE(burst);
  EXPECT_TRUE(burst->lost);
  // 150 pushed less 100 dropped leaves 50. Refusing the newcomers instead would have left 100.
  EXPECT_EQ(burst->events.size(), 50u);
  channel.push({{"later", OsChange::Changed}});
  auto next = channel.next_burst();
  ASSERT_TRUE(next);
  // The mark belongs to the burst that overflowed and does not carry over to the next one.
  EXPECT_FALSE(next->lost);
}

// Calls classify directly, with no watcher running, so a test picks the claim and the state of the
// disk independently.
class Classify : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = VaultScope::bind(dir_.path());
    ASSERT_TRUE(bound);
    scope_.emplace(std::move(*bound));
    // The probe is built on the bound scope, so the scope has to be in place first. Declared after
    // it, the probe is also destroyed before it.
    probe_.emplace(*scope_);
  }
  std::optional<VaultChangeEvent> run(std::string rel, OsChange change, bool show_hidden = false) {
    // The time comes from the suppressor's own clock, the one its registrations are to be compared
    // with.
    return classify(WatchEvent{std::move(rel), change}, suppressor_, *probe_, suppressor_.now(),
                    show_hidden);
  }
  TempDir dir_;
  SelfWriteSuppressor suppressor_;
  std::optional<VaultScope> scope_;
  std::optional<FsProbe> probe_;
};

TEST_F(Classify, TheDiskDecidesWhatIsReported) {
  fs::create_directories(dir_ / "folder");
  fs::create_directories(dir_ / ".hidden");
  fs::create_directories(dir_ / ".ostrel");
  write_file(dir_ / "note.md", "text");
  write_file(dir_ / ".hidden/in.md", "h");
  write_file(dir_ / ".dot.md", "d");
  write_file(dir_ / ".ostrel/x.json", "{}");
  // Spelled in capitals to show that the app-private prefix is matched whatever its case.
  write_file(dir_ / ".OSTREL-properties.json", "{}");
  // At 20 MiB this file is too large to be hashed: its change is still reported, but without a
  // hash.
  write_file(dir_ / "big.bin", std::string(20 * 1024 * 1024, 'x'));
  // The link is reported as an entry of its own, with no hash, although its target is a readable
  // note.
  fs::create_symlink("note.md", dir_ / "link.md");
  // A named pipe is neither file, folder nor link. An ordinary open for reading could block until
  // a writer comes along.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  const std::string hash = content_hash("text");
  using E = VaultChangeEvent;
  EXPECT_EQ(run("note.md", OsChange::Changed), (E{"note.md", ChangeKind::Modified, hash}));
  EXPECT_EQ(run("note.md", OsChange::Appeared), (E{"note.md", ChangeKind::Created, hash}));
  // Claimed gone but present again: modified.
  EXPECT_EQ(run("note.md", OsChange::Disappeared), (E{"note.md", ChangeKind::Modified, hash}));
  // The claim says appeared, but nothing is there, so the report is a removal.
  EXPECT_EQ(run("missing.md", OsChange::Appeared),
            (E{"missing.md", ChangeKind::Removed, std::nullopt}));
  EXPECT_EQ(run("folder", OsChange::Appeared), (E{"folder", ChangeKind::Created, std::nullopt}));
  // A folder that appears is news; a mere Changed on one is dropped.
  EXPECT_EQ(run("folder", OsChange::Changed), std::nullopt);
  EXPECT_EQ(run("big.bin", OsChange::Changed), (E{"big.bin", ChangeKind::Modified, std::nullopt}));
  EXPECT_EQ(run("link.md", OsChange::Appeared), (E{"link.md", ChangeKind::Created, std::nullopt}));
  EXPECT_EQ(run("pipe", OsChange::Appeared), std::nullopt);
  EXPECT_EQ(run("", OsChange::Changed), std::nullopt);
  // Hidden paths only with the flag; app-private ones never.
  EXPECT_EQ(run(".hidden/in.md", OsChange::Changed), std::nullopt);
  EXPECT_EQ(run(".dot.md", OsChange::Changed), std::nullopt);
  EXPECT_TRUE(run(".hidden/in.md", OsChange::Changed, true));
  EXPECT_TRUE(run(".dot.md", OsChange::Changed, true));
  EXPECT_EQ(run(".ostrel/x.json", OsChange::Changed, true), std::nullopt);
  EXPECT_EQ(run(".OSTREL-properties.json", OsChange::Changed, true), std::nullopt);
  // This process's own temporary write files are never reported, even
  // shown; another process's are.
  const auto own = temporary_name("note.md", ::getpid(), 7);
  // The two names differ in the process id alone, so that is what decides. Neither file exists,
  // and the flag is on, so the rule for hidden paths cannot be what silences the first.
  const auto foreign = temporary_name("note.md", ::getpid() + 1, 7);
  EXPECT_EQ(run(own, OsChange::Disappeared, true), std::nullopt);
  EXPECT_TRUE(run(foreign, OsChange::Disappeared, true));
}

TEST_F(Classify, TheStoresOwnChangesAreConsumed) {
  write_file(dir_ / "note.md", "mine");
  // The token ties a path to a hash; the event is swallowed when the bytes on disk match both.
  suppressor_.register_content("note.md", content_hash("mine"));
  EXPECT_EQ(run("note.md", OsChange::Appeared), std::nullopt);
  // A token answers once; other bytes at the path are someone else's.
  EXPECT_TRUE(run("note.md", OsChange::Changed));
  write_file(dir_ / "note.md", "theirs");
  suppressor_.register_content("note.md", content_hash("mine"));
  EXPECT_TRUE(run("note.md", OsChange::Changed));
  // Structural changes cover the paths registered and those below them.
  fs::create_directories(dir_ / "renamed/inner");
  // Both ends of the rename are registered, since it shows up as one path going and another
  // coming. Unlike a content token, this registration answers several events in a row.
  suppressor_.register_structure({"old", "renamed"}, StructureKind::Rename);
  EXPECT_EQ(run("old", OsChange::Disappeared), std::nullopt);
  EXPECT_EQ(run("renamed", OsChange::Appeared), std::nullopt);
  EXPECT_EQ(run("renamed/inner", OsChange::Appeared), std::nullopt);
  EXPECT_TRUE(run("elsewhere", OsChange::Disappeared));
}

// The watcher through the store, on the real file system.
class StoreWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = DocumentStore::open(dir_.path());
    ASSERT_TRUE(opened);
    store_ = std::move(*opened);
  }
  // The callback runs on the watcher's thread while the test waits on its own, so the list is
  // touched under the mutex.
  WatchCallbacks recording() {
    WatchCallbacks callbacks;
    callbacks.on_change = [this](const VaultChangeEvent& change) {
      std::lock_guard lock(mutex_);
      changes_.push_back(change);
      arrived_.notify_all();
    };
    return callbacks;
  }
  // What arrived until nothing came for 600 ms, once at least `expected`
  // changes are there (a minute at most: a loaded machine reports late).
  std::vector<VaultChangeEvent> settle(std::size_t expected = 0) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, 60s, [&] { return changes_.size() >= expected; });
    for (;;) {
      // The count is taken anew each round, so a further change restarts the 600 ms.
      const auto seen = changes_.size();
      if (!arrived_.wait_for(lock, 600ms, [&] { return changes_.size() != seen; })) break;
    }
    // Leaves the list empty, so the next call counts from zero.
    return std::exchange(changes_, {});
  }
  TempDir dir_;
  std::unique_ptr<DocumentStore> store_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<VaultChangeEvent> changes_;
};

TEST_F(StoreWatch, OneWatcherPerStoreAndTheStoresOwnSavesAreSilent) {
  EXPECT_FALSE(store_->stop_watch());
  ASSERT_TRUE(store_->start_watch(recording()));
  // Starting again succeeds, yet the write below is reported once: the two starts do not add up to
  // two watchers.
  ASSERT_TRUE(store_->start_watch(recording()));
  write_file(dir_ / "outside.md", "one");
  auto first = settle(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], (VaultChangeEvent{"outside.md", ChangeKind::Created, content_hash("one")}));

  // Rewritten more than a quiet period later: reported again.
  write_file(dir_ / "outside.md", "two");
  auto second = settle(1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].change_kind, ChangeKind::Modified);

  // Created, written and saved through the store: nothing.
  auto created = store_->create_with_initial_identity("own.md", "draft", true, std::nullopt,
                                                      std::nullopt, std::nullopt);
  ASSERT_TRUE(created) << created.error().message();
  auto read = store_->read(created->object_ref.stable_id);
  ASSERT_TRUE(read);
  auto saved = store_->write(created->object_ref.stable_id, "final", read->hash);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(store_->create_folder(std::nullopt, "made"));
  // Nothing is expected, so this returns as soon as 600 ms pass in silence.
  EXPECT_EQ(settle(), std::vector<VaultChangeEvent>{});

  // Created then deleted within one burst: removed, null hash.
  write_file(dir_ / "brief.md", "x");
  fs::remove(dir_ / "brief.md");
  auto brief = settle(1);
  ASSERT_EQ(brief.size(), 1u);
  EXPECT_EQ(brief[0], (VaultChangeEvent{"brief.md", ChangeKind::Removed, std::nullopt}));

  EXPECT_TRUE(store_->stop_watch());
  EXPECT_FALSE(store_->stop_watch());
  write_file(dir_ / "after.md", "x");
  EXPECT_EQ(settle(), std::vector<VaultChangeEvent>{});
}

TEST(StoreWatchSetup, TheWatchOfAMissingRootIsUnavailable) {
  TempDir dir;
  SelfWriteSuppressor suppressor;
  std::atomic<bool> shown{false};
  // The temporary folder exists but "gone" was not created in it, so the watch fails at setup and
  // not later through a callback.
  auto spawned = spawn_watch(dir / "gone", suppressor, shown, {});
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().code(), StoreErrorCode::Internal);
  EXPECT_EQ(spawned.error().message(), "watch_unavailable:path-not-found");
}

// The owner may let go of its watcher from one of the watcher's own
// callbacks (the last owner of a store dropped there). The rest of that
// burst must then be left alone: the suppressor and flag the watcher
// borrowed went with the owner.
TEST(StoreWatchSetup, DroppedFromItsOwnCallbackTheWatcherLooksNoFurther) {
  TempDir dir;
  SelfWriteSuppressor suppressor;
  std::atomic<bool> shown{false};
  // Two paths settle a burst at once, however slow the machine.
  WatchLimits limits;
  limits.quiet = 120s;
  limits.max_wait = 120s;
  limits.max_burst_paths = 2;
  // Set when the thread has ended and let go of its callbacks.
  struct Ended {
    std::promise<void> done;
    ~Ended() { done.set_value(); }
  };
  auto ended = std::make_shared<Ended>();
  // The future has to be taken here, while the test still holds its reference to the promise.
  auto thread_ended = ended->done.get_future();
  std::mutex mutex;
  std::vector<std::string> delivered;
  std::unique_ptr<WatchHandle> handle;
  WatchCallbacks callbacks;
  // The lambda holds "ended" by value; that copy is what ties the promise to the life of the
  // callbacks.
  callbacks.on_change = [&, ended](const VaultChangeEvent& change) {
    std::lock_guard lock(mutex);
    delivered.push_back(change.rel_path);
    handle.reset();
  };
  // Drops the test's own reference. Otherwise the destructor could not run while the test waits,
  // and the wait below would time out.
  ended.reset();
  auto spawned = spawn_watch(dir.path(), suppressor, shown, std::move(callbacks), limits);
  ASSERT_TRUE(spawned) << spawned.error().message();
  {
    // The callback resets the handle under this same mutex, so the assignment is complete before
    // the watcher's thread can see it.
    std::lock_guard lock(mutex);
    handle = std::move(*spawned);
  }
  write_file(dir / "a.md", "a");
  write_file(dir / "b.md", "b");
  // The callback refers to locals of this test, so the thread must be done with them before the
  // test returns.
  ASSERT_EQ(thread_ended.wait_for(120s), std::future_status::ready) << "the watcher never ended";
  std::lock_guard lock(mutex);
  // Both files are in the burst and a.md comes first by path. The handle is dropped during its
  // report, so b.md is not delivered.
  EXPECT_EQ(delivered, std::vector<std::string>{"a.md"});
}

}  // namespace
}  // namespace ostrel::kb
