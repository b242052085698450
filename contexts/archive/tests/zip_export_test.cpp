// Folder and single-file export: the published tree matches what unzip
// extracts, nothing shows under the target name before it is complete, a
// failure leaves nothing behind, and what an intruder adds to the staging
// folder is detected and never removed.
#include "contexts/archive/zip_export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "contexts/archive/tests/archive_fixtures.hpp"
#include "contexts/knowledge-base/vault_fs/sys_port.hpp"

namespace ostrel::archive {
namespace {

using namespace ostrel::archive::testing;

// Always returns a default status, which the export reads as leave to go on; tests that do not
// exercise cancellation pass it.
const Probe kNoCancel = [] { return ZipStatus(); };

// Names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  // Iteration order is unspecified, hence the sort below. Dot names are listed too, so a leftover
  // staging object shows up in the exact comparisons with this list.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool has_staging(const fs::path& dir) {
  for (const std::string& name : names_in(dir)) {
    if (name.starts_with(kStagingPrefix)) return true;
  }
  return false;
}

unsigned mode_of(const fs::path& path) {
  // The mask keeps the setuid, setgid and sticky bits beside the permissions, so comparing with
  // 0700 also fails when one of those is set. lstat reports on a symbolic link itself, not on what
  // it points to.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class ZipExport : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch("export");
    fs::create_directories(dir_ / "dest");
    const fs::path src = dir_ / "src";
    write_text(src / "top.txt", "top\n");
    write_text(src / "a/b/c.txt", std::string(200000, 'c'));
    // The explicit length is needed because the data starts with a NUL byte; built from the
    // pointer alone, the string would be empty.
    write_text(src / "a/d.bin", std::string("\0\1\2\3", 4));
    // Gives the archive a folder with nothing under it, which diff -r would report if the export
    // dropped it.
    fs::create_directories(src / "empty");
    // Mode 755 goes into the archive so that the later check for 0600 can tell the export's own
    // mode from the stored one.
    ASSERT_EQ(sh("cd " + shq(src) + " && chmod 755 top.txt && zip -qr " + shq(zip_path()) + " ."),
              0);
    auto opened = Archive::open(read_bytes(zip_path()));
    // A fatal failure in SetUp keeps the test body from running, so the tests may dereference
    // archive_ without checking it.
    ASSERT_TRUE(opened) << code_text(opened.error());
    archive_.emplace(std::move(*opened));
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path zip_path() const { return dir_ / "in.zip"; }
  fs::path dest() const { return dir_ / "dest"; }

  fs::path dir_;
  std::optional<Archive> archive_;
};

TEST_F(ZipExport, FolderExportMatchesUnzip) {
  ASSERT_TRUE(extract(*archive_, dest().string(), "out", kNoCancel));
  ASSERT_EQ(sh("unzip -tqq " + shq(zip_path()) + " && unzip -qd " + shq(dir_ / "unzipped") + " " +
               shq(zip_path())),
            0);
  // diff -r compares names and contents in both directions but not modes, which is why those are
  // checked separately below.
  EXPECT_EQ(sh("diff -r " + shq(dest() / "out") + " " + shq(dir_ / "unzipped")), 0);
  EXPECT_EQ(names_in(dest()), std::vector<std::string>{"out"});
  // Our own modes, not the archive's.
  EXPECT_EQ(mode_of(dest() / "out"), 0700u);
  EXPECT_EQ(mode_of(dest() / "out/a/b"), 0700u);
  EXPECT_EQ(mode_of(dest() / "out/top.txt"), 0600u);
  // A second export under the same name never replaces the first.
  EXPECT_EQ(extract(*archive_, dest().string(), "out", kNoCancel).error(), ZipError::target_exists);
  EXPECT_EQ(names_in(dest()), std::vector<std::string>{"out"});
}

TEST_F(ZipExport, RefusedNamesAndDestinations) {
  EXPECT_EQ(extract(*archive_, dest().string(), "a/b", kNoCancel).error(), ZipError::path_invalid);
  EXPECT_EQ(extract(*archive_, dest().string(), "..", kNoCancel).error(), ZipError::path_invalid);
  EXPECT_EQ(extract(*archive_, "/", "out", kNoCancel).error(), ZipError::write_failed);
  EXPECT_EQ(extract(*archive_, (dir_ / "missing").string(), "out", kNoCancel).error(),
            ZipError::write_failed);
  EXPECT_EQ(save_file(*archive_, "top.txt", (dest() / "bad:name").string(), kNoCancel).error(),
            ZipError::path_invalid);
  EXPECT_EQ(save_file(*archive_, "top.txt", "/", kNoCancel).error(), ZipError::path_invalid);
  // "a" exists in the archive only as a folder, so there is no file of that name to save.
  EXPECT_EQ(save_file(*archive_, "a", (dest() / "a").string(), kNoCancel).error(),
            ZipError::entry_missing);
  EXPECT_TRUE(names_in(dest()).empty());
}

TEST_F(ZipExport, EmptyArchivePublishesEmptyFolder) {
  auto empty = Archive::open(crafted(dir_, R"({"entries": []})"));
  ASSERT_TRUE(empty);
  ASSERT_TRUE(extract(*empty, dest().string(), "nothing", kNoCancel));
  EXPECT_TRUE(fs::is_directory(dest() / "nothing"));
  EXPECT_TRUE(names_in(dest() / "nothing").empty());
}

TEST_F(ZipExport, CancelAtEveryProbeLeavesNothing) {
  // Count the probes of a full run, then cancel at each of them in turn.
  int total = 0;
  ASSERT_TRUE(extract(*archive_, dest().string(), "count", [&] {
    ++total;
    return ZipStatus();
  }));
  // The counting run published its folder; it has to go, because the loop below expects an empty
  // destination after each cancelled run.
  fs::remove_all(dest() / "count");
  ASSERT_GT(total, 10);
  // With stop = 3, two probes pass and the third cancels. Every run walks the same archive, so the
  // count from the first run fits the later ones; a run that made fewer probes would succeed and
  // trip ASSERT_FALSE.
  for (int stop = 1; stop <= total; ++stop) {
    int calls = 0;
    auto done = extract(*archive_, dest().string(), "out", [&]() -> ZipStatus {
      if (++calls == stop) return core::fail(ZipError::cancelled);
      return {};
    });
    ASSERT_FALSE(done) << stop;
    EXPECT_EQ(done.error(), ZipError::cancelled);
    EXPECT_TRUE(names_in(dest()).empty()) << "probe " << stop;
  }
}

TEST_F(ZipExport, IntruderInStagingFolderIsDetectedAndKept) {
  // Another process writes into the staging folder while the export runs.
  bool intruded = false;
  auto done = extract(*archive_, dest().string(), "out", [&]() -> ZipStatus {
    // The flag limits the intrusion to the first probe that sees a staging folder.
    if (!intruded && has_staging(dest())) {
      intruded = true;
      EXPECT_EQ(sh("sh -c 'for d in " + shq(dest()) +
                   "/.ostrel-zip-*; do echo foreign > \"$d/intruder\"; done'"),
                0);
    }
    return {};
  });
  // Without this check the test would say nothing about intruders if no probe had seen the staging
  // folder.
  ASSERT_TRUE(intruded);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), ZipError::cleanup_failed);
  // Nothing published; the staging folder remains with the foreign file only.
  const auto left = names_in(dest());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(kStagingPrefix));
  EXPECT_EQ(names_in(dest() / left[0]), std::vector<std::string>{"intruder"});
}

TEST_F(ZipExport, ReplacedStagedFileIsNotRemoved) {
  // The staged file swapped for another object between write and publish.
  int calls = 0;
  auto done = save_file(*archive_, "a/b/c.txt", (dest() / "c.txt").string(), [&]() -> ZipStatus {
    // By the second probe the staged file has to exist, since the glob must match it. Removing it
    // first and then writing creates a new file under the old name instead of changing the
    // contents of the old one.
    if (++calls == 2) {
      EXPECT_EQ(sh("sh -c 'for f in " + shq(dest()) +
                   "/.ostrel-zip-*; do rm \"$f\"; echo other > \"$f\"; done'"),
                0);
    }
    return {};
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), ZipError::cleanup_failed);
  const auto left = names_in(dest());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(kStagingPrefix));
}

TEST_F(ZipExport, SingleFileExport) {
  const fs::path target = dest() / "c.txt";
  ASSERT_TRUE(save_file(*archive_, "a/b/c.txt", target.string(), kNoCancel));
  EXPECT_EQ(read_bytes(target).size(), 200000u);
  EXPECT_EQ(sh("unzip -p " + shq(zip_path()) + " a/b/c.txt | cmp -s - " + shq(target)), 0);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(save_file(*archive_, "top.txt", target.string(), kNoCancel).error(),
            ZipError::target_exists);
  // The refused export was of a 4-byte file, so an unchanged size shows that the existing target
  // was not overwritten.
  EXPECT_EQ(read_bytes(target).size(), 200000u);
  EXPECT_EQ(names_in(dest()), std::vector<std::string>{"c.txt"});
}

TEST_F(ZipExport, TargetTakenBeforePublicationRemovesStagedFile) {
  const fs::path target = dest() / "late.txt";
  int calls = 0;
  // The probes run before the copy, per chunk and after it; the last one,
  // before publication, sees the target created by another process.
  auto done = save_file(*archive_, "top.txt", target.string(), [&]() -> ZipStatus {
    // The number is tied to how many probes save_file makes for this 4-byte file. If it made fewer
    // than five, the target would never appear, the save would succeed and ASSERT_FALSE would
    // fail.
    if (++calls == 5) {
      EXPECT_EQ(sh("echo theirs > " + shq(target)), 0);
    }
    return {};
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), ZipError::target_exists);
  EXPECT_EQ(names_in(dest()), std::vector<std::string>{"late.txt"});
  const auto theirs = read_bytes(target);
  EXPECT_EQ(std::string(theirs.begin(), theirs.end()), "theirs\n");
}

// Fails writes with EIO, or exclusive renames with EINVAL (a file system
// without RENAME_NOREPLACE).
class FaultPort : public kb::SysPort {
 public:
  bool fail_writes = false;
  bool no_exclusive_rename = false;
  ssize_t write(int fd, const void* buffer, std::size_t size) override {
    if (fail_writes) {
      errno = EIO;
      return -1;
    }
    return kb::SysPort::write(fd, buffer, size);
  }
  int renameat2(int a, const char* from, int b, const char* to, unsigned flags) override {
    if (no_exclusive_rename) {
      errno = EINVAL;
      return -1;
    }
    return kb::SysPort::renameat2(a, from, b, to, flags);
  }
};

TEST_F(ZipExport, WriteFailureRollsBack) {
  FaultPort port;
  port.fail_writes = true;
  // Declared after port, so it is destroyed first and port outlives its use.
  kb::ScopedSysPort scoped(port);
  EXPECT_EQ(extract(*archive_, dest().string(), "out", kNoCancel).error(), ZipError::write_failed);
  EXPECT_EQ(save_file(*archive_, "top.txt", (dest() / "t").string(), kNoCancel).error(),
            ZipError::write_failed);
  EXPECT_TRUE(names_in(dest()).empty());
}

TEST_F(ZipExport, WithoutExclusiveRenameFilesLinkAndFoldersFail) {
  FaultPort port;
  port.no_exclusive_rename = true;
  kb::ScopedSysPort scoped(port);
  ASSERT_TRUE(save_file(*archive_, "top.txt", (dest() / "t.txt").string(), kNoCancel));
  // Directories cannot be hard-linked, so the way that still publishes t.txt above is not open to
  // a folder.
  EXPECT_EQ(extract(*archive_, dest().string(), "out", kNoCancel).error(), ZipError::write_failed);
  EXPECT_EQ(names_in(dest()), std::vector<std::string>{"t.txt"});
}

}  // namespace
}  // namespace ostrel::archive
