// Many files of one content: identity work per file stays constant, and the
// hashing of a listing leaves the vault's lock free for reads and saves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/tests/test_support.hpp"

namespace ostrel::kb {
namespace {

using testing::TempDir;
using testing::write_file;

constexpr std::string_view kFp =
    "sha256:1111111111111111111111111111111111111111111111111111111111111111";

// Paths in `present` are on disk; every probe is counted.
struct CountingProbe final : identity::PathProbe {
  // The transparent comparison allows lookups by string_view without building a string.
  std::set<std::string, std::less<>> present_paths;
  int calls = 0;
  // Counts before looking up, so probes for absent paths are included.
  StoreResult<bool> present(std::string_view rel) override {
    ++calls;
    return present_paths.contains(rel);
  }
};

// The memo carries what one pass has learnt about a content, so later files with the same
// fingerprint need no new probes.
TEST(SameContentObservation, PathsOfOneContentAreProbedOncePerPass) {
  auto registry = *identity::IdentityRegistry::empty();
  CountingProbe probe;
  for (int i = 0; i < 50; ++i) {
    const std::string path = "kept/" + std::to_string(i) + ".md";
    probe.present_paths.insert(path);
    ASSERT_TRUE(registry.assign_observed(probe, path, kFp, std::nullopt));
  }
  // The probes made while the 50 tracked paths were set up do not belong to the pass being
  // measured.
  probe.calls = 0;
  identity::ObservationMemo memo;
  std::set<std::string> ids;
  for (int i = 0; i < 3000; ++i) {
    const std::string path = "new/" + std::to_string(i) + ".md";
    // Added before the observation, as a file is on disk by the time it is seen.
    probe.present_paths.insert(path);
    auto id = registry.assign_observed(probe, path, kFp, std::nullopt, &memo);
    ASSERT_TRUE(id);
    ids.insert(*id);
  }
  // The 50 tracked paths once, not once per new file.
  EXPECT_EQ(probe.calls, 50);
  // None of the tracked paths is gone, so no new file may be taken for a moved one and 3000
  // separate identities are issued.
  EXPECT_EQ(ids.size(), 3000u);
}

TEST(SameContentObservation, AMoveIsRecognisedOnceAndOnlyWithOneCandidate) {
  // `gone` is how many tracked files vanish before the pass, and `moves` is whether a new path
  // then inherits an identity.
  struct Case {
    const char* name;
    int gone;
    bool moves;
  };
  for (const Case c :
       {Case{"one gone", 1, true}, Case{"two gone", 2, false}, Case{"none gone", 0, false}}) {
    auto registry = *identity::IdentityRegistry::empty();
    CountingProbe probe;
    probe.present_paths.insert("here.md");
    ASSERT_TRUE(registry.assign_observed(probe, "here.md", kFp, std::nullopt));
    std::vector<std::string> gone_ids;
    for (int i = 0; i < c.gone; ++i) {
      const std::string path = "gone" + std::to_string(i) + ".md";
      // Present while it is being assigned and removed only after the whole group is tracked.
      // Otherwise the second file could be taken for a move of the first.
      probe.present_paths.insert(path);
      gone_ids.push_back(*registry.assign_observed(probe, path, kFp, std::nullopt));
    }
    for (int i = 0; i < c.gone; ++i) probe.present_paths.erase("gone" + std::to_string(i) + ".md");
    // Read after the setup, so the differences below belong to the three new files alone.
    const auto counter = registry.file().revision;
    identity::ObservationMemo memo;
    std::vector<std::string> got;
    for (const char* path : {"n1.md", "n2.md", "n3.md"}) {
      probe.present_paths.insert(path);
      got.push_back(*registry.assign_observed(probe, path, kFp, std::nullopt, &memo));
    }
    if (c.moves) {
      // The first new path takes over the identity of gone0.md, whose entry disappears. The
      // counter rises by 2 and not 3, because only n2.md and n3.md get new identities.
      EXPECT_EQ(got[0], gone_ids[0]) << c.name;
      EXPECT_FALSE(registry.id_at("gone0.md")) << c.name;
      EXPECT_EQ(registry.file().revision, counter + 2) << c.name;
    } else {
      // With two candidates the match is ambiguous and with none there is nothing to match. The
      // three files then get new identities, and the old ones are not handed out.
      EXPECT_EQ(registry.file().revision, counter + 3) << c.name;
      for (const auto& id : gone_ids)
        EXPECT_EQ(std::count(got.begin(), got.end(), id), 0) << c.name;
    }
    // Even after a move, the inherited identity must not be given to a second file.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 3u) << c.name;
  }
}

// Counts the file-system calls of the listing thread.
struct CallCounter final : SysPort {
  // Opens and both kinds of stat are counted, reads are not, so the amount of content does not
  // affect the number.
  std::atomic<long> calls{0};
  int openat(int dir, const char* name, int flags, mode_t mode) override {
    ++calls;
    return SysPort::openat(dir, name, flags, mode);
  }
  int fstatat(int dir, const char* name, struct stat* out, int flags) override {
    ++calls;
    return SysPort::fstatat(dir, name, out, flags);
  }
  int stat_with_birth(int dir, const char* name, struct stat* out, struct timespec* birth,
                      bool* has_birth) override {
    ++calls;
    return SysPort::stat_with_birth(dir, name, out, birth, has_birth);
  }
};

// Compares numbers of calls and not times, which keeps the result independent of the machine's
// speed.
TEST(SameContentListing, IdenticalNotesCostWhatDistinctOnesCost) {
  constexpr int kNotes = 1500;
  // Each run gets its own directory and store. The notes are either empty or hold their own
  // number, which makes them distinct.
  auto calls_for = [&](bool identical) {
    TempDir dir;
    std::filesystem::create_directories(dir / "notes");
    for (int i = 0; i < kNotes; ++i)
      write_file(dir / ("notes/" + std::to_string(i) + ".md"),
                 identical ? std::string() : std::to_string(i));
    auto store = std::move(*DocumentStore::open(dir.path()));
    // Installed after the store is open, so only the listing is measured.
    CallCounter counter;
    ScopedSysPort installed(counter);
    auto listed = store->list(std::string_view("notes"));
    EXPECT_TRUE(listed);
    EXPECT_EQ(listed ? listed->size() : 0u, static_cast<std::size_t>(kNotes));
    return counter.calls.load();
  };
  const long distinct = calls_for(false);
  const long identical = calls_for(true);
  // One tenth is allowed on top: for 6000 calls the limit is 6600. Work that compared the 1500
  // notes with one another would go far beyond that.
  EXPECT_LT(identical, distinct + distinct / 10) << "distinct " << distinct;
}

// Holds the listing thread inside its first read of a note until released.
struct HoldingPort final : SysPort {
  // A default thread id matches no running thread, so nobody is held until the listing thread
  // stores its own.
  std::atomic<std::thread::id> held_thread;
  std::mutex mutex;
  std::condition_variable changed;
  bool reached = false;
  bool released = false;
  // Only the chosen thread stops here, and others read on undisturbed. The wait gives up the
  // mutex, so release() can take it, and once released is set later reads pass straight through.
  ssize_t read(int fd, void* buffer, std::size_t size) override {
    if (std::this_thread::get_id() == held_thread) {
      std::unique_lock lock(mutex);
      reached = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    }
    return SysPort::read(fd, buffer, size);
  }
  // The flag is set under the mutex, so a thread that is just about to wait cannot miss the
  // wake-up.
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

TEST(SameContentListing, ReadsAndSavesGoOnWhileAListingHashes) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "big");
  write_file(dir / "a/note.md", "hello");
  for (int i = 0; i < 20; ++i) write_file(dir / ("big/" + std::to_string(i) + ".md"), "");
  auto store = std::move(*DocumentStore::open(dir.path()));
  // Done before the port is installed, because the identity of the note is needed for the read and
  // the save.
  auto first = store->list(std::string_view("a"));
  ASSERT_TRUE(first);
  const std::string id = (*first)[0].object_ref->stable_id;

  HoldingPort port;
  ScopedSysPort installed(port);
  auto listing = std::async(std::launch::async, [&] {
    // Set by the listing thread itself and before the listing starts, so its first read is already
    // held.
    port.held_thread = std::this_thread::get_id();
    return store->list(std::string_view("big"));
  });
  {
    std::unique_lock lock(port.mutex);
    // The predicate covers a listing that got there before this wait began. The time limit turns a
    // listing that does no read into a failure, not an endless wait here.
    ASSERT_TRUE(
        port.changed.wait_for(lock, std::chrono::seconds(120), [&] { return port.reached; }));
  }
  // Runs on its own thread so that being blocked shows as a timeout in the test.
  auto reader = std::async(std::launch::async, [&] {
    auto read = store->read(id);
    if (!read) return false;
    return store->write(id, "hello again", read->hash).has_value();
  });
  const bool answered = reader.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  // Released before the result is judged: if the reader was in fact waiting for the listing, get()
  // below could not return otherwise.
  port.release();
  EXPECT_TRUE(answered) << "a read and a save waited for the listing";
  EXPECT_TRUE(reader.get());
  auto listed = listing.get();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 20u);
  EXPECT_EQ(testing::read_file(dir / "a/note.md"), "hello again");
}

// The listing has seen the folder's names before it hashes, so it must notice that one of them was
// renamed in the meantime.
TEST(SameContentListing, AStoreRenameWhileAListingHashesIsNotListedAtTheOldName) {
  TempDir dir;
  std::filesystem::create_directories(dir / "big");
  for (int i = 0; i < 5; ++i)
    write_file(dir / ("big/" + std::to_string(i) + ".md"), "note " + std::to_string(i));
  auto store = std::move(*DocumentStore::open(dir.path()));
  // Gives the five notes their identities, so that in the second listing only the new file still
  // needs hashing.
  auto first = store->list(std::string_view("big"));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 5u);
  const std::string moved_id = (*first)[3].object_ref->stable_id;
  // Confirms that index 3 really is 3.md before its identity is used.
  ASSERT_EQ((*first)[3].name, "3.md");
  // A new file is hashed outside the store's lock; the listing waits there.
  write_file(dir / "big/new.md", "fresh");

  HoldingPort port;
  ScopedSysPort installed(port);
  auto listing = std::async(std::launch::async, [&] {
    port.held_thread = std::this_thread::get_id();
    return store->list(std::string_view("big"));
  });
  {
    std::unique_lock lock(port.mutex);
    ASSERT_TRUE(
        port.changed.wait_for(lock, std::chrono::seconds(120), [&] { return port.reached; }));
  }
  // Runs on the test's own thread, which the port does not hold. It can finish only if the waiting
  // listing does not keep the store locked.
  auto renamed = store->rename_document(moved_id, "renamed.md");
  // Comes before the ASSERT, because leaving the test early with the listing still held would
  // block on its future.
  port.release();
  ASSERT_TRUE(renamed) << renamed.error().to_json_text();
  auto listed = listing.get();
  ASSERT_TRUE(listed) << listed.error().to_json_text();
  std::vector<std::string> names;
  for (const auto& node : *listed) names.push_back(node.name);
  // The running listing drops 3.md and does not add renamed.md: four old notes and the new one
  // remain.
  EXPECT_EQ(names, (std::vector<std::string>{"0.md", "1.md", "2.md", "4.md", "new.md"}));

  // A later listing shows the new name with the old identity, and the count is the five first
  // notes plus new.md.
  auto again = store->list(std::string_view("big"));
  ASSERT_TRUE(again);
  const auto it = std::find_if(again->begin(), again->end(),
                               [](const VaultTreeNode& node) { return node.name == "renamed.md"; });
  ASSERT_NE(it, again->end());
  EXPECT_EQ(it->object_ref->stable_id, moved_id);
  EXPECT_EQ(again->size(), 6u);
}

}  // namespace
}  // namespace ostrel::kb
