// The identity registry is written when identities change, not for every
// fingerprint, and its flush does not re-read a backup this process wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/identity/identity_journal.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/tests/test_support.hpp"

namespace ostrel::kb {
namespace {

using testing::TempDir;
using testing::write_file;

// Two states compare equal when neither the inode nor the modification time changed. A file
// replaced by renaming another over it shows up as a new inode, and one written in place as a new
// time.
struct FileState {
  ino_t ino;
  std::int64_t mtime_ns;
  bool operator==(const FileState&) const = default;
};
FileState state_of(const std::string& path) {
  // EXPECT is used because ASSERT needs a function returning void. If stat fails, the zeroed st is
  // what gets returned.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005. The LL suffix keeps
  // the product in 64 bits.
  return FileState{st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

TEST(RegistryWriteCost, ASaveThatIssuesNoIdentityLeavesTheRegistryAlone) {
  TempDir dir;
  write_file(dir / "n.md", "one");
  const std::string registry = dir / std::string(identity::kRegistryPath);
  std::string id;
  {
    // The store lives only inside this block, since closing it is a step of the test.
    auto store = std::move(*DocumentStore::open(dir.path()));
    auto listed = store->list(std::nullopt);
    ASSERT_TRUE(listed);
    id = (*listed)[0].object_ref->stable_id;
    // Taken after the listing, so the write that issued the identity of n.md is already part of
    // the reference state.
    const FileState written = state_of(registry);
    std::string hash = store->read(id)->hash;
    for (const char* text : {"two", "three", "four"}) {
      // A save has to name the hash it replaces, so the loop reads the new one back after each
      // round.
      auto out = store->write(id, text, hash);
      ASSERT_TRUE(out) << out.error().to_json_text();
      hash = store->read(id)->hash;
    }
    EXPECT_EQ(state_of(registry), written);
    EXPECT_FALSE(std::filesystem::exists(dir / std::string(identity::kJournalPath)));
    // A second registry loaded while the store is open sees only what is on disk. The fingerprint
    // there must still lag behind the text "four".
    auto durable = identity::IdentityRegistry::load(testing::bind_or_die(dir.path()));
    ASSERT_TRUE(durable);
    EXPECT_NE(durable->file().entries.at("n.md").fingerprint,
              content_hash(std::string_view("four")));
  }
  // Closing the store makes the held-back fingerprint durable.
  auto durable = identity::IdentityRegistry::load(testing::bind_or_die(dir.path()));
  ASSERT_TRUE(durable);
  // The same lookup as inside the block now gives the opposite answer, and the only step in
  // between is the store's destruction.
  EXPECT_EQ(durable->file().entries.at("n.md").fingerprint, content_hash(std::string_view("four")));
  auto reopened = std::move(*DocumentStore::open(dir.path()));
  auto listed = reopened->list(std::nullopt);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].object_ref->stable_id, id);
}

// Counts openings of the registry's backup.
struct BackupOpens final : SysPort {
  std::atomic<int> opens{0};
  // The count goes up before the call is forwarded, so an open that fails counts too. The whole
  // name is compared, which relies on callers passing the last path component relative to dir.
  int openat(int dir, const char* name, int flags, mode_t mode) override {
    if (std::strcmp(name, "objectref-registry.json.bak") == 0) ++opens;
    return SysPort::openat(dir, name, flags, mode);
  }
};

TEST(RegistryWriteCost, ObservationFlushesDoNotReReadTheBackupThisProcessWrote) {
  TempDir dir;
  const VaultScope scope = testing::bind_or_die(dir.path());
  auto registry = *identity::IdentityRegistry::empty();
  // Each new path gives the flush something to write. An ASSERT that fails in here leaves only the
  // lambda, not the test.
  auto observe_and_flush = [&](const char* path) {
    ASSERT_TRUE(registry.assign(path, std::nullopt));
    ASSERT_TRUE(registry.flush_observation(scope));
  };
  observe_and_flush("a/n.md");
  observe_and_flush("b/n.md");
  // Installed only after two flushes, so whatever those opened is not counted.
  BackupOpens port;
  {
    ScopedSysPort installed(port);
    observe_and_flush("c/n.md");
    observe_and_flush("d/n.md");
  }
  EXPECT_EQ(port.opens.load(), 0);
  // A backup put there by someone else is read again.
  const std::string backup = dir / std::string(identity::kRegistryBackupPath);
  // The same bytes go back as a newly created file, so a fresh read has to be triggered by the
  // file itself and not by a difference in content.
  const std::string bytes = testing::read_file(backup);
  std::filesystem::remove(backup);
  write_file(backup, bytes);
  {
    ScopedSysPort installed(port);
    observe_and_flush("a/m.md");
  }
  // The counter was not reset, so 1 is the total over both installed blocks: none for c and d, one
  // for a/m.md.
  EXPECT_EQ(port.opens.load(), 1);
}

// Listings of a store put their identities in the registry's log: the live
// file is not rewritten per folder and the backup is never opened.
TEST(RegistryWriteCost, ListingsAppendToTheLogWithoutReadingTheBackup) {
  TempDir dir;
  for (const char* folder : {"a", "b", "c", "d"}) {
    std::filesystem::create_directories(dir / folder);
    write_file(dir / (std::string(folder) + "/n.md"), folder);
  }
  auto store = std::move(*DocumentStore::open(dir.path()));
  // The first listing may write the live file. The reference state is taken after it, and the
  // other three folders must leave that state alone.
  ASSERT_TRUE(store->list(std::string_view("a")));
  const std::string registry = dir / std::string(identity::kRegistryPath);
  const FileState first = state_of(registry);
  BackupOpens port;
  {
    ScopedSysPort installed(port);
    for (const char* folder : {"b", "c", "d"}) ASSERT_TRUE(store->list(std::string_view(folder)));
  }
  EXPECT_EQ(port.opens.load(), 0);
  EXPECT_EQ(state_of(registry), first);
  // Loading from disk shows that the identities from b, c and d are durable although the live file
  // did not change.
  auto durable = identity::IdentityRegistry::load(testing::bind_or_die(dir.path()));
  ASSERT_TRUE(durable);
  for (const char* path : {"a/n.md", "b/n.md", "c/n.md", "d/n.md"})
    EXPECT_TRUE(durable->id_at(path)) << path;
}

}  // namespace
}  // namespace ostrel::kb
