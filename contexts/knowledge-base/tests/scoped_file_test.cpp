/*
 * Exercises the bound file operations on real files in a temporary folder: bind takes a path and a
 * snapshot, apply later carries out the write or rename, and a rename can be rolled back. The
 * snapshot ties the steps together. It holds device and inode, content hash, size and modification
 * time, and a file that no longer fits it is refused with one common changed-source error. Further
 * tests cover protected names, links, the size budget, leftover temporaries, and what is reported
 * when something goes wrong after the new bytes are in place.
 */
#include "contexts/knowledge-base/vault_fs/scoped_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "contexts/knowledge-base/tests/test_support.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"

namespace ostrel::kb {
namespace {

using namespace ostrel::kb::testing;
using Code = StoreErrorCode;

// Compared as whole JSON text, so these refusals must also carry no path member.
const std::string kChanged = R"({"code":"write-failed","message":"source changed before rename"})";

// Builds the expected snapshot independently of the code under test. lstat describes a link itself
// rather than its target, and the identity joins device and inode: device 5, inode 12 gives
// "unix:5:12".
FileIdentitySnapshot snapshot_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return FileIdentitySnapshot{"unix:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino),
                              content_hash(read_file(path)), static_cast<std::uint64_t>(st.st_size),
                              *timespec_millis(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

void set_mtime(const std::string& path, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

TEST(ScopedFileWriteTest, WritesOnlyTheFileThatWasSeen) {
  TempDir dir;
  const std::string file = dir / "doc.txt";
  write_file(file, "seen");
  auto bound = ScopedFileWrite::bind(file, snapshot_of(file));
  ASSERT_TRUE(bound) << bound.error().to_json_text();
  auto applied = bound->apply(bytes_of("written"));
  ASSERT_TRUE(applied);
  EXPECT_FALSE(applied->has_value());
  EXPECT_EQ(read_file(file), "written");
  // The snapshot no longer holds: a second apply is refused.
  EXPECT_EQ(bound->apply(bytes_of("again")).error().to_json_text(), kChanged);

  // A byte-identical copy under the same name is another file.
  write_file(file, "seen");
  auto copy_bound = ScopedFileWrite::bind(file, snapshot_of(file));
  ASSERT_TRUE(copy_bound);
  write_file(dir / "copy", "seen");
  struct stat st {};
  ::stat(file.c_str(), &st);
  // The copy gets the original's times, so hash, size and modification time agree and the inode is
  // the one thing left to tell the files apart.
  const struct timespec same[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, (dir / "copy").c_str(), same, 0);
  ::rename((dir / "copy").c_str(), file.c_str());
  EXPECT_EQ(copy_bound->apply(bytes_of("x")).error().to_json_text(), kChanged);

  // Same bytes, another modification time.
  auto touched = snapshot_of(file);
  set_mtime(file, 1'000'000);
  // Here bind itself refuses, before any apply: the snapshot was taken before the time was set
  // back.
  EXPECT_EQ(ScopedFileWrite::bind(file, touched).error().to_json_text(), kChanged);
  EXPECT_EQ(read_file(file), "seen");
}

// Outside a vault nothing sweeps the folder at open: a write there removes
// what killed writers left (also under this process's pid, a dead writer's
// that had it) and never takes one of their names.
TEST(ScopedFileWriteTest, TemporariesOfKilledWritersAreSweptAndNeverCollide) {
  TempDir dir;
  const std::string file = dir / "doc.txt";
  write_file(file, "seen");
  // The parent process is still running, so a temporary carrying its pid belongs to a live writer
  // and has to survive the sweep.
  const std::string live = temporary_name("doc.txt", ::getppid(), 1);
  write_file(dir / live, "t");
  // The planted names start one past the number handed out here: if it is 10, names 11 to 74
  // exist, right where the coming write would look for its own.
  const std::uint64_t next = next_write_sequence() + 1;
  for (std::uint64_t seq = 0; seq < 64; ++seq) {
    write_file(dir / temporary_name("doc.txt", ::getpid(), next + seq), "t");
    write_file(dir / temporary_name("other.txt", ::getpid(), seq), "t");
  }
  auto bound = ScopedFileWrite::bind(file, snapshot_of(file));
  ASSERT_TRUE(bound) << bound.error().to_json_text();
  auto applied = bound->apply(bytes_of("written"));
  ASSERT_TRUE(applied) << applied.error().to_json_text();
  EXPECT_EQ(read_file(file), "written");
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"doc.txt", live}));
}

// The bytes are in place but their folder did not sync: the write is an
// error (its outcome open for the caller), never a success.
TEST(ScopedFileWriteTest, FailedFolderSyncAfterTheRenameIsAnError) {
  TempDir dir;
  const std::string file = dir / "doc.txt";
  write_file(file, "seen");
  auto bound = ScopedFileWrite::bind(file, snapshot_of(file));
  ASSERT_TRUE(bound) << bound.error().to_json_text();
  FolderSyncFault port(dir.path());
  auto applied = [&] {
    ScopedSysPort installed(port);
    return bound->apply(bytes_of("written"));
  }();
  EXPECT_EQ(port.hits(), 1);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().to_json_text(),
            R"({"code":"write-failed","message":"cannot sync the parent directory",)"
            R"("path":"doc.txt"})");
  EXPECT_EQ(read_file(file), "written");
}

TEST(ScopedFileWriteTest, RefusesWhatIsNotAPlainPublicFile) {
  TempDir dir;
  ::mkfifo((dir / "fifo").c_str(), 0600);
  // An ordinary read-only open of a FIFO waits for a writer, so a bind that opened it that way
  // would hang here instead of refusing.
  EXPECT_EQ(ScopedFileWrite::bind(dir / "fifo", {}).error().to_json_text(), kChanged);

  write_file(dir / "target", "t");
  ::symlink("target", (dir / "link").c_str());
  // The snapshot is that of the link's target, so a bind that followed the link would find
  // everything matching; the link itself is the reason for the refusal.
  auto link = ScopedFileWrite::bind(dir / "link", snapshot_of(dir / "target"));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code(), Code::PathEscape);

  EXPECT_EQ(ScopedFileWrite::bind("/rootfile", {}).error().code(), Code::PathEscape);
  EXPECT_EQ(ScopedFileWrite::bind("/", {}).error().to_json_text(), kChanged);

  // .OSTREL shows that the check ignores letter case. Each file is unlinked at the end of its
  // round, because .ostrel has to become a directory further down.
  for (const char* leaf : {".ostrel", ".ostrel-properties.json", ".OSTREL"}) {
    write_file(dir / leaf, "p");
    auto refused = ScopedFileWrite::bind(dir / leaf, snapshot_of(dir / leaf));
    ASSERT_FALSE(refused) << leaf;
    EXPECT_EQ(refused.error().code(), Code::Protected) << leaf;
    ::unlink((dir / leaf).c_str());
  }
  // App-private data is refused wherever it sits in the path, not only as the leaf.
  ::mkdir((dir / ".ostrel").c_str(), 0700);
  ::mkdir((dir / ".ostrel/object-identity").c_str(), 0700);
  write_file(dir / ".ostrel/cache.json", "c");
  write_file(dir / ".ostrel/object-identity/x", "c");
  auto inner =
      ScopedFileWrite::bind(dir / ".ostrel/cache.json", snapshot_of(dir / ".ostrel/cache.json"));
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().code(), Code::Protected);
  // The reported path starts at the private folder and leaves out the absolute part above it.
  EXPECT_EQ(inner.error().path(), std::optional<std::string>(".ostrel/cache.json"));
  auto reserved = read_generated_copy(dir / ".ostrel/object-identity/x");
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().message(), kIdentityReserved);
  auto rename = ScopedFileRename::bind(dir / ".ostrel/cache.json", "d.json",
                                       snapshot_of(dir / ".ostrel/cache.json"));
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error().code(), Code::Protected);
}

TEST(ScopedFileWriteTest, ScopedBudgetBoundsTheNewContent) {
  TempDir dir;
  const std::string file = dir / "big.bin";
  write_file(file, "small");
  auto bound = ScopedFileWrite::bind(file, snapshot_of(file));
  ASSERT_TRUE(bound);
  const std::string over(kScopedBudget + 1, 'o');
  // The size is checked in apply, since bind does not know the new content. A refusal leaves the
  // file unchanged and its snapshot valid, so the same bound object can take content of exactly
  // kScopedBudget bytes below.
  auto refused = bound->apply(bytes_of(over));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the document is larger than the read budget");
  EXPECT_EQ(read_file(file), "small");
  EXPECT_FALSE(has_temporary(dir.path()));
  const std::string exact(kScopedBudget, 'e');
  ASSERT_TRUE(bound->apply(bytes_of(exact)));
  EXPECT_EQ(read_file(file).size(), kScopedBudget);
}

TEST(ScopedFileWriteTest, ConflictDuringTheWriteIsReportedByItsCommittedFlag) {
  TempDir dir;
  const std::string file = dir / "doc.txt";
  write_file(file, "seen");
  auto bound = ScopedFileWrite::bind(file, snapshot_of(file));
  ASSERT_TRUE(bound);
  // The foreign write lands right after the rename, at a point where our bytes are already in
  // place and can no longer be held back.
  ScopedWriteStepHook hook([&](const WriteStepContext& at) {
    if (at.step == WriteStep::Renamed) as_second_process([&] { write_file(file, "theirs"); });
  });
  auto applied = bound->apply(bytes_of("ours"));
  ASSERT_TRUE(applied);
  // True stands for committed: our write took effect before the conflict was noticed, so this is a
  // success with a flag and not an error. Without a conflict the optional is empty, as in the
  // first test.
  EXPECT_EQ(*applied, std::optional<bool>(true));
}

TEST(ScopedFileRenameTest, NeverReplacesAndRollsBack) {
  TempDir dir;
  write_file(dir / "a.txt", "A");
  write_file(dir / "b.txt", "B");
  // bind accepts a taken target name; the clash is found in apply, which leaves both files as they
  // were.
  auto onto = ScopedFileRename::bind(dir / "a.txt", "b.txt", snapshot_of(dir / "a.txt"));
  ASSERT_TRUE(onto);
  EXPECT_EQ(onto->apply().error().code(), Code::TargetExists);
  EXPECT_EQ(read_file(dir / "a.txt"), "A");
  EXPECT_EQ(read_file(dir / "b.txt"), "B");

  auto rename = ScopedFileRename::bind(dir / "a.txt", "c.txt", snapshot_of(dir / "a.txt"));
  ASSERT_TRUE(rename);
  ASSERT_TRUE(rename->apply());
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"b.txt", "c.txt"}));
  ASSERT_TRUE(rename->rollback());
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.txt", "b.txt"}));

  // The new name must be a single path component, so a rename cannot move the file into another
  // folder.
  EXPECT_EQ(ScopedFileRename::bind(dir / "a.txt", "x/y", snapshot_of(dir / "a.txt")).error().code(),
            Code::Internal);
  EXPECT_EQ(
      ScopedFileRename::bind(dir / "a.txt", ".ostrel", snapshot_of(dir / "a.txt")).error().code(),
      Code::Protected);

  // The parent directory moved away and replaced: the bound rename refuses.
  const std::string sub = dir / "sub";
  ::mkdir(sub.c_str(), 0700);
  write_file(sub + "/f", "F");
  // The new sub has the same path but is another directory with no f in it, while the bound file
  // lives on under sub-old.
  auto bound = ScopedFileRename::bind(sub + "/f", "g", snapshot_of(sub + "/f"));
  ASSERT_TRUE(bound);
  ::rename(sub.c_str(), (dir / "sub-old").c_str());
  ::mkdir(sub.c_str(), 0700);
  EXPECT_EQ(bound->apply().error().to_json_text(), kChanged);
}

TEST(ReadGeneratedCopyTest, CapturesTheSnapshotWithinTheScopedBudget) {
  TempDir dir;
  write_file(dir / "exact", std::string(kScopedBudget, 'x'));
  write_file(dir / "over", std::string(kScopedBudget + 1, 'x'));
  auto copy = read_generated_copy(dir / "exact");
  ASSERT_TRUE(copy) << copy.error().to_json_text();
  EXPECT_EQ(copy->bytes.size(), kScopedBudget);
  EXPECT_EQ(copy->snapshot, snapshot_of(dir / "exact"));
  EXPECT_EQ(read_generated_copy(dir / "over").error().to_json_text(), kChanged);
  EXPECT_EQ(read_generated_copy(dir / "missing").error().code(), Code::NotFound);
  // A snapshot taken this way binds a write.
  EXPECT_TRUE(ScopedFileWrite::bind(dir / "exact", copy->snapshot));
}

}  // namespace
}  // namespace ostrel::kb
