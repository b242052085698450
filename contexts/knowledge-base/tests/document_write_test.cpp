/*
 * Exercises guarded saves, exclusive creates, rollback, clean-up of temporaries and bounded reads
 * against real files in a temporary directory. A typical test puts bytes on disk, runs one
 * operation, then checks both the result and what the directory holds afterwards. Two tools steer
 * an operation from inside: a step hook runs a second writer at a chosen point of a save, and a
 * substituted system-call port makes calls fail, alters their data or counts them. Both stay in
 * force until the scoped object holding them is destroyed, so the blocks and lambdas around them
 * decide which calls they reach. The saves share a fixture whose directory, bound scope and
 * suppressor live for one test.
 */
#include "contexts/knowledge-base/vault_fs/document_write.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "contexts/knowledge-base/tests/test_support.hpp"
#include "contexts/knowledge-base/vault_fs/disk_full.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/text.hpp"

namespace ostrel::kb {
namespace {

using namespace ostrel::kb::testing;
using Code = StoreErrorCode;
using Kind = WriteConflictKind;

// Exactly eight bytes, and tests below lean on that: "OTHER!!!" and "OLD NOTE" overwrite it
// without changing the size, and a read budget of 7 is one byte too small for it.
constexpr std::string_view kOld = "old note";
constexpr std::string_view kNew = "the new note, longer";

// The inode number tells a file that was replaced from one that was rewritten in place, which the
// bytes alone cannot show.
struct StatSnap {
  ino_t ino;
  mode_t mode;
};

StatSnap snap(const std::string& path) {
  // Zeroed first, so a failed lstat yields inode 0 and mode 0 instead of stack garbage. lstat
  // describes a symlink itself and does not follow it.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so the
  // mode compares directly with values such as 0640.
  return {st.st_ino, st.st_mode & 07777};
}

// Flips the first byte of every write: the disk "returns other bytes".
class CorruptingPort : public SysPort {
 public:
  // The caller's buffer is const, so the change is made in a copy. The real byte count is
  // returned, so the write looks like a success and just a later read of the file can reveal the
  // difference.
  ssize_t write(int fd, const void* buffer, std::size_t size) override {
    std::string copy(static_cast<const char*>(buffer), size);
    // An empty write has no first byte to change. For kNew the flip turns 't' (0x74) into 'T'
    // (0x54), the same length with other content.
    if (!copy.empty()) copy[0] = static_cast<char>(copy[0] ^ 0x20);
    return SysPort::write(fd, copy.data(), copy.size());
  }
};

class GuardedWriteTest : public ::testing::Test {
 protected:
  // The scope is bound to the directory's path, so `dir` has to be declared before `scope`:
  // members are built in declaration order and destroyed in reverse.
  GuardedWriteTest() : scope(bind_or_die(dir.path())) {}

  std::string target() const { return dir / "note.md"; }
  // `before` is the hash the caller believes is on disk. "note.md" is the name looked up in the
  // root, while "notes/note.md" is the path that errors and the suppressor's records carry.
  StoreResult<Commit> save(std::string_view bytes, std::string_view before,
                           std::uint64_t budget = kDefaultReadBudget) {
    return write_in_dir_bounded(scope.root(), "note.md", bytes_of(bytes), before, "notes/note.md",
                                suppressor, budget);
  }
  StoreResult<Commit> save_new() { return save(kNew, content_hash(kOld)); }
  // The new note over `loaded`, the caller holding those bytes.
  StoreResult<Commit> save_expecting(std::string_view loaded) {
    // Passes the loaded bytes as well as their hash, both taken from the same text, so the two
    // expectations cannot disagree.
    return write_in_dir_expecting(scope.root(), "note.md", bytes_of(kNew), content_hash(loaded),
                                  bytes_of(loaded), "notes/note.md", suppressor,
                                  kDefaultReadBudget);
  }
  // Committed with the new bytes in place, or the stale-hash conflict that
  // names what another writer left; no temporary either way.
  void expect_commit_or_stale(const StoreResult<Commit>& result, bool commits) {
    // A fatal assertion in a helper returns from the helper alone; the calling test goes on with
    // its next statement.
    ASSERT_TRUE(result) << result.error().to_json_text();
    EXPECT_FALSE(has_temporary(dir.path()));
    if (commits) {
      EXPECT_TRUE(std::holds_alternative<Committed>(*result));
      EXPECT_EQ(read_file(target()), kNew);
      return;
    }
    ASSERT_TRUE(std::holds_alternative<VaultWriteConflict>(*result));
    const auto& c = std::get<VaultWriteConflict>(*result);
    EXPECT_EQ(c.kind, Kind::StaleHash);
    EXPECT_FALSE(c.committed);
    EXPECT_EQ(c.message, "file changed on disk since it was loaded; refusing to overwrite");
    // The expected hash is taken from the file as it is now, so the check holds for whatever bytes
    // the second writer left.
    EXPECT_EQ(c.current_hash, std::optional<std::string>(content_hash(read_file(target()))));
  }

  TempDir dir;
  VaultScope scope;
  SelfWriteSuppressor suppressor;
};

TEST_F(GuardedWriteTest, ReplaceCommitsNewBytesKeepsModeAndLeavesNoTemporary) {
  // A mode other than the 0600 that a newly created document gets below, so a mode that was not
  // carried over would show.
  write_file(target(), kOld, 0640);
  const StatSnap before = snap(target());
  auto result = save_new();
  ASSERT_TRUE(result) << result.error().to_json_text();
  ASSERT_TRUE(std::holds_alternative<Committed>(*result));
  EXPECT_EQ(std::get<Committed>(*result).after_hash, content_hash(kNew));
  EXPECT_EQ(read_file(target()), kNew);
  const StatSnap after = snap(target());
  // A new inode shows that another file took over the name instead of the old one being written
  // into. That is why the old mode has to be carried over explicitly.
  EXPECT_NE(after.ino, before.ino);
  EXPECT_EQ(after.mode, 0640u);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"note.md"}));
  // The save left a record of its own hash under the relative path, so a change event with this
  // content can be matched to the save that caused it.
  EXPECT_TRUE(
      suppressor.consume_content_if_match("notes/note.md", content_hash(kNew), suppressor.now()));

  // A file its owner may not read keeps that mode too.
  ::chmod(target().c_str(), 0200);
  // The first save's hash is what is on disk now, so this save has to name kNew; the hash of kOld
  // would be stale.
  ASSERT_TRUE(save("third", content_hash(kNew)));
  EXPECT_EQ(snap(target()).mode, 0200u);
  EXPECT_EQ(read_file(target()), "third");
}

// One interference: what the second writer does, at which step of the save, and the conflict the
// save must then report.
struct ConflictRow {
  const char* what;
  WriteStep step;
  std::function<void(const std::string& target)> second_writer;
  Kind kind;
  bool committed;
  const char* message;
  // Empty where the conflict reports no hash for the disk: the file is gone, or another file was
  // found under the name before the rename.
  std::optional<std::string> current_hash;
  // The text read_file gives for the target afterwards; "<missing>" stands for a file that is not
  // there.
  std::string left_on_disk;
};

TEST_F(GuardedWriteTest, EveryConflictRowWithARealSecondWriter) {
  // Before the rename, the same file with other bytes is a StaleHash, while a removed or replaced
  // file is an ExternalChange. After the rename both rows are an ExternalChange with `committed`
  // set, because the new bytes had already taken the name when the second writer acted.
  const std::vector<ConflictRow> rows = {
      {"appended after the read", WriteStep::CurrentRead,
       [](const std::string& t) {
         // Grows the same inode from 8 to 9 bytes once the save has read the old content, so the
         // hash found at the start no longer describes the file.
         const int fd = ::open(t.c_str(), O_WRONLY | O_APPEND);
         (void)!::write(fd, "+", 1);
         ::close(fd);
       },
       Kind::StaleHash, false, "file changed on disk since it was loaded; refusing to overwrite",
       content_hash(std::string(kOld) + "+"), std::string(kOld) + "+"},
      {"rewritten in place, same size", WriteStep::TempComplete,
       [](const std::string& t) {
         // Opened without O_TRUNC and overwritten with eight bytes for eight, so inode and size
         // stay as they were and the content is what gives the change away.
         const int fd = ::open(t.c_str(), O_WRONLY);
         (void)!::write(fd, "OTHER!!!", 8);
         ::close(fd);
       },
       Kind::StaleHash, false, "file changed on disk since it was loaded; refusing to overwrite",
       content_hash("OTHER!!!"), "OTHER!!!"},
      {"removed during the write", WriteStep::TempComplete,
       [](const std::string& t) { ::unlink(t.c_str()); }, Kind::ExternalChange, false,
       "file disappeared during write", std::nullopt, "<missing>"},
      {"replaced during the write", WriteStep::TempComplete,
       [](const std::string& t) {
         // Renaming a finished file over the target gives the name a new inode. This separates the
         // case from the in-place rewrite above, which is reported as a stale hash.
         write_file(t + ".swap", "SWAPPED");
         ::rename((t + ".swap").c_str(), t.c_str());
       },
       Kind::ExternalChange, false, "file was replaced on disk during write; refusing to overwrite",
       std::nullopt, "SWAPPED"},
      {"removed after the rename", WriteStep::Renamed,
       [](const std::string& t) { ::unlink(t.c_str()); }, Kind::ExternalChange, true,
       "read-back failed; the committed file changed on disk", std::nullopt, "<missing>"},
      {"rewritten after the rename", WriteStep::Renamed,
       [](const std::string& t) { write_file(t, "LATER"); }, Kind::ExternalChange, true,
       "read-back hash mismatch; file changed on disk", content_hash("LATER"), "LATER"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    write_file(target(), kOld);
    int acted = 0;
    ScopedWriteStepHook hook([&](const WriteStepContext& at) {
      // The step is tested first, so `acted` counts arrivals at that step alone. The second writer
      // runs on the first arrival, and the later check for exactly 1 proves that the step was
      // reached once and not skipped.
      if (at.step == row.step && acted++ == 0)
        as_second_process([&] { row.second_writer(target()); });
    });
    auto result = save_new();
    // A conflict is a value of the result, not an error: the result tests true and the variant
    // tells a commit from a conflict.
    ASSERT_TRUE(result) << result.error().to_json_text();
    ASSERT_TRUE(std::holds_alternative<VaultWriteConflict>(*result));
    const auto& c = std::get<VaultWriteConflict>(*result);
    EXPECT_EQ(acted, 1);
    EXPECT_EQ(c.kind, row.kind);
    EXPECT_EQ(c.committed, row.committed);
    EXPECT_TRUE(c.recoverable);
    EXPECT_EQ(c.message, row.message);
    // The hash the caller passed in, reported unchanged whatever the second writer did.
    EXPECT_EQ(c.before_hash, std::optional<std::string>(content_hash(kOld)));
    EXPECT_EQ(c.current_hash, row.current_hash);
    EXPECT_EQ(read_file(target()), row.left_on_disk);
    EXPECT_FALSE(has_temporary(dir.path()));
  }
}

TEST_F(GuardedWriteTest, ConflictsBeforeAnyTemporaryFile) {
  int temporaries = 0;
  // Adds one each time a save gets as far as naming a temporary. The hook covers both saves below,
  // so the final zero speaks for both.
  ScopedWriteStepHook hook(
      [&](const WriteStepContext& at) { temporaries += at.step == WriteStep::TempNamed; });
  // Nothing is on disk yet. A save of a missing file must report that it is gone and must not
  // create it, which the empty directory listing confirms.
  auto missing = save_new();
  ASSERT_TRUE(missing);
  const auto& gone = std::get<VaultWriteConflict>(*missing);
  EXPECT_EQ(gone.message, "file no longer exists on disk");
  EXPECT_EQ(gone.kind, Kind::ExternalChange);
  EXPECT_FALSE(gone.current_hash);
  EXPECT_TRUE(names_in(dir.path()).empty());

  write_file(target(), kOld);
  // The same digest in capitals, prefix included. Expected hashes are compared as exact text, so
  // this counts as stale although the file holds the very bytes it stands for.
  std::string upper = content_hash(kOld);
  // toupper is undefined for negative values other than EOF, so the char goes through unsigned
  // char first.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto stale = save(kNew, upper);
  ASSERT_TRUE(stale);
  const auto& c = std::get<VaultWriteConflict>(*stale);
  EXPECT_EQ(c.kind, Kind::StaleHash);
  // The conflict gives the hash in its normal lower-case form, which a caller could use for its
  // next attempt.
  EXPECT_EQ(c.current_hash, std::optional<std::string>(content_hash(kOld)));
  EXPECT_EQ(read_file(target()), kOld);
  EXPECT_EQ(temporaries, 0);
}

TEST_F(GuardedWriteTest, ErrorRowsLeaveTheOldFileAndNoTemporary) {
  struct Row {
    const char* what;
    std::function<void()> arrange;
    std::string bytes;
    std::uint64_t budget;
    Code code;
    const char* message;
  };
  // In the first row the old and the new text both have 8 bytes against a budget of 7, and the
  // message names the one on disk, so that check comes first. In the second the old 8 bytes just
  // fit a budget of 8 and the new 9 do not.
  const std::vector<Row> rows = {
      {"on-disk content over budget", [] {}, "12345678", 7, Code::WriteFailed,
       "the document on disk is larger than the read budget"},
      {"new bytes over budget", [] {}, "123456789", 8, Code::WriteFailed,
       "the document is larger than the read budget"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    write_file(target(), kOld);
    auto result = save(row.bytes, content_hash(kOld), row.budget);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), row.code);
    EXPECT_EQ(result.error().message(), row.message);
    // The error carries the relative path the caller passed, not the bare name that was opened.
    EXPECT_EQ(result.error().path(), std::optional<std::string>("notes/note.md"));
    EXPECT_EQ(read_file(target()), kOld);
    EXPECT_FALSE(has_temporary(dir.path()));
  }
  // Exactly the budget is fine.
  write_file(target(), kOld);
  // Old and new text are both 8 bytes here, so the limit is inclusive on each side.
  EXPECT_TRUE(save("12345678", content_hash(kOld), 8));
}

TEST_F(GuardedWriteTest, NonFilesAndLeftoversAreRefusedUntouched) {
  ::mkdir(target().c_str(), 0700);
  auto directory = save_new();
  ASSERT_FALSE(directory);
  EXPECT_EQ(
      directory.error().to_json_text(),
      R"({"code":"not-a-directory","message":"the document path is not a regular file","path":"notes/note.md"})");
  ::rmdir(target().c_str());

  // The link points to a readable file in the same directory, and the save still refuses to follow
  // it; real.md must keep its bytes.
  write_file(dir / "real.md", kOld);
  ::symlink("real.md", target().c_str());
  auto link = save_new();
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code(), Code::PathEscape);
  EXPECT_EQ(read_file(dir / "real.md"), kOld);
  ::unlink(target().c_str());

  write_file(target(), kOld);
  std::string leftover;
  // The hook runs when the temporary's name is chosen but the file not yet made, so it can put a
  // foreign file under exactly that name.
  ScopedWriteStepHook hook([&](const WriteStepContext& at) {
    if (at.step == WriteStep::TempNamed) {
      // Copied into a string of the test's own, because the name is needed after the hook has
      // returned.
      leftover = std::string(at.temp_name);
      write_file(dir / leftover, "LEFTOVER");
    }
  });
  auto taken = save_new();
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "cannot create the temporary file");
  // The save did not create this file, so its clean-up after the failure must leave it alone, and
  // creating the temporary must not truncate it.
  EXPECT_EQ(read_file(dir / leftover), "LEFTOVER");
  EXPECT_EQ(read_file(target()), kOld);
}

TEST_F(GuardedWriteTest, InjectedFailuresMapToTheirErrors) {
  struct Row {
    Call call;
    // Calls of that kind are counted from 1. Creating the temporary is the second openat of a
    // save, hence the 2 in those rows.
    int nth;
    int error_number;
    Code code;
    std::string_view message;
  };
  // ENOSPC and EDQUOT give the disk-full error whichever step they strike, while EIO gives the
  // message of the step that failed. Write, Fsync and OpenAt appear with both kinds to show the
  // difference.
  const std::vector<Row> rows = {
      {Call::Fstat, 1, EIO, Code::ReadFailed, "cannot stat the open document"},
      {Call::Read, 1, EIO, Code::WriteFailed, "cannot read the document"},
      {Call::Write, 1, EIO, Code::WriteFailed, "cannot write the temporary file"},
      {Call::Write, 1, ENOSPC, Code::PersistFailed, kDiskFullMessage},
      {Call::Write, 1, EDQUOT, Code::PersistFailed, kDiskFullMessage},
      {Call::Fchmod, 1, EIO, Code::WriteFailed, "cannot write the temporary file"},
      {Call::Fsync, 1, EIO, Code::WriteFailed, "cannot flush the temporary file"},
      {Call::Fsync, 1, ENOSPC, Code::PersistFailed, kDiskFullMessage},
      {Call::OpenAt, 2, EIO, Code::WriteFailed, "cannot create the temporary file"},
      {Call::OpenAt, 2, ENOSPC, Code::PersistFailed, kDiskFullMessage},
      {Call::RenameAt, 1, EIO, Code::WriteFailed, "cannot replace the file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(call_name(row.call));
    write_file(target(), kOld);
    FaultPort port(row.call, row.nth, row.error_number);
    ScopedSysPort installed(port);
    auto result = save_new();
    ASSERT_FALSE(result);
    // Without this a row could pass for the wrong reason, with the save failing somewhere other
    // than at the injected call.
    EXPECT_EQ(port.hits(), 1);
    EXPECT_EQ(result.error().code(), row.code);
    EXPECT_EQ(result.error().message(), row.message);
    EXPECT_EQ(read_file(target()), kOld);
    EXPECT_FALSE(has_temporary(dir.path()));
  }
  {
    // Early write-back is only a hint: its failure costs speed, not the
    // save. It is asked for a file large enough to be worth it.
    const std::string large(kEarlyWritebackMin, 'n');
    write_file(target(), kOld);
    FaultPort port(Call::StartWriteback, 1, EIO);
    ScopedSysPort installed(port);
    auto result = save(large, content_hash(kOld));
    // The text has exactly kEarlyWritebackMin bytes, so one hit shows that the threshold itself
    // already asks for early write-back.
    EXPECT_EQ(port.hits(), 1);
    ASSERT_TRUE(result) << result.error().to_json_text();
    EXPECT_TRUE(std::holds_alternative<Committed>(*result));
    EXPECT_EQ(read_file(target()), large);
  }
  write_file(target(), kOld);
  CorruptingPort corrupting;
  // The corrupted write reports success, so the damage is found by reading the temporary back.
  // That has to happen before the rename, or the old note would already be gone.
  ScopedSysPort installed(corrupting);
  auto result = save_new();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "the temporary file did not read back as written");
  EXPECT_EQ(read_file(target()), kOld);
  EXPECT_FALSE(has_temporary(dir.path()));
}

// A folder sync that fails after the rename: the new bytes stand, and the
// commit carries the sync's error instead of passing for a durable write.
TEST_F(GuardedWriteTest, FailedFolderSyncAfterTheRenameIsCarriedByTheCommit) {
  write_file(target(), kOld);
  FolderSyncFault port(dir.path());
  // The lambda ends the port's reach with the save: it is uninstalled on return, so the checks and
  // the second save below use the normal calls.
  StoreResult<Commit> result = [&] {
    ScopedSysPort installed(port);
    return save_new();
  }();
  EXPECT_EQ(port.hits(), 1);
  ASSERT_TRUE(result) << result.error().to_json_text();
  ASSERT_TRUE(std::holds_alternative<Committed>(*result));
  const auto& committed = std::get<Committed>(*result);
  EXPECT_EQ(committed.after_hash, content_hash(kNew));
  // The result is still Committed, so a caller that needs durability has to look at this field as
  // well as at the alternative held.
  ASSERT_TRUE(committed.unconfirmed);
  EXPECT_EQ(committed.unconfirmed->to_json_text(),
            R"({"code":"write-failed","message":"cannot sync the parent directory",)"
            R"("path":"notes/note.md"})");
  EXPECT_EQ(read_file(target()), kNew);
  EXPECT_FALSE(has_temporary(dir.path()));
  // A sync that works confirms the next save.
  auto next = save(kOld, content_hash(kNew));
  ASSERT_TRUE(next) << next.error().to_json_text();
  ASSERT_TRUE(std::holds_alternative<Committed>(*next));
  // The earlier failure does not stick: a save reports just the outcome of its own folder sync.
  EXPECT_FALSE(std::get<Committed>(*next).unconfirmed);
}

// Any single failing call, anywhere in a save: the file holds the old or the
// new bytes whole, and the old ones unless the result says committed.
TEST_F(GuardedWriteTest, AFailureAtAnyCallNeverLosesTheOldFile) {
  // Ten calls, six positions and three error numbers make 180 saves, each starting again from the
  // old note.
  const std::vector<Call> calls = {
      Call::OpenAt, Call::FstatAt,        Call::Fstat,  Call::Read,     Call::Write,
      Call::Fsync,  Call::StartWriteback, Call::Fchmod, Call::RenameAt, Call::UnlinkAt};
  int failures_hit = 0;
  for (Call call : calls) {
    for (int nth = 1; nth <= 6; ++nth) {
      for (int error_number : {EIO, ENOSPC, EINTR}) {
        SCOPED_TRACE(std::string(call_name(call)) + " #" + std::to_string(nth) + " " +
                     std::strerror(error_number));
        write_file(target(), kOld);
        // Counts from zero for this save alone, so position `nth` means the nth call within one
        // save.
        FaultPort port(call, nth, error_number);
        StoreResult<Commit> result = [&] {
          ScopedSysPort installed(port);
          return save_new();
        }();
        failures_hit += port.hits();
        const std::string now = read_file(target());
        EXPECT_FALSE(has_temporary(dir.path()));
        // The order matters: std::get throws on the wrong alternative, so it is reached only when
        // the result is not an error and holds no Committed. A conflict found after the rename
        // still counts as committed, and the new bytes are then expected on disk.
        const bool committed = result && (std::holds_alternative<Committed>(*result) ||
                                          std::get<VaultWriteConflict>(*result).committed);
        EXPECT_EQ(now, committed ? std::string(kNew) : std::string(kOld));
        // EINTR means the call should simply be repeated, and with no hit nothing went wrong, so
        // in both cases the save has to end in a plain commit.
        if (error_number == EINTR || port.hits() == 0) {
          ASSERT_TRUE(result) << result.error().to_json_text();
          EXPECT_TRUE(std::holds_alternative<Committed>(*result));
        }
      }
    }
  }
  // A save makes fewer calls than the table names times six: the bound only
  // shows that most failures were really injected.
  EXPECT_GT(failures_hit, 40);
}

// Before the rename the target is compared with the bytes read at the start:
// a status change alone lets the save go on, other bytes stop it.
TEST_F(GuardedWriteTest, PreRenameCheckComparesBytesNotStatus) {
  // Longer than three hash chunks, with a short tail, so the comparison before the rename has to
  // go through several chunks and a partial one.
  const std::string large = std::string(3 * kHashChunk + 17, 'x') + "end";
  struct Row {
    const char* what;
    std::string old_bytes;
    std::function<void(const std::string& target, const std::string& old_bytes)> second_writer;
    bool commits;
  };
  const std::vector<Row> rows = {
      {"the same bytes written again", std::string(kOld),
       [](const std::string& t, const std::string& old) { write_file(t, old); }, true},
      {"only the timestamps changed", large,
       [](const std::string& t, const std::string&) {
         // Sets access and modification time to one million seconds after the epoch, far from the
         // time just recorded, without touching a byte.
         const struct timespec times[2] = {{1'000'000, 0}, {1'000'000, 0}};
         ::utimensat(AT_FDCWD, t.c_str(), times, AT_SYMLINK_NOFOLLOW);
       },
       true},
      {"one byte of a large note changed in place", large,
       [](const std::string& t, const std::string& old) {
         // The text ends in "end", so size - 5 is the last 'x' but one, at offset 3 * kHashChunk +
         // 15. It becomes 'y' past the third full chunk, where a comparison that stopped early
         // would miss it.
         const int fd = ::open(t.c_str(), O_WRONLY);
         (void)!::pwrite(fd, "y", 1, static_cast<off_t>(old.size() - 5));
         ::close(fd);
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    write_file(target(), row.old_bytes);
    ScopedWriteStepHook hook([&](const WriteStepContext& at) {
      // By now the old content has been read and the temporary is finished, so what the second
      // writer does can be noticed by the check before the rename alone.
      if (at.step == WriteStep::TempComplete)
        as_second_process([&] { row.second_writer(target(), row.old_bytes); });
    });
    expect_commit_or_stale(save(kNew, content_hash(row.old_bytes)), row.commits);
    if (!row.commits) {
      EXPECT_NE(read_file(target()), row.old_bytes);
    }
  }
}

// Shows every status of the note with one fixed pair of timestamps, a
// minute ahead: as a second writer within one timestamp tick leaves them,
// and always too recent to be trusted.
class OneTickPort : public SysPort {
 public:
  // Fixed once for the life of the port, so statuses taken before and after a rewrite carry
  // identical times.
  OneTickPort() : tick_{static_cast<time_t>(core::unix_seconds() + 60), 0} {}
  int fstat(int fd, struct stat* s) override { return same_tick(SysPort::fstat(fd, s), s); }
  // Looked up by name, just the note gets the fixed times; other entries keep their own.
  int fstatat(int d, const char* n, struct stat* s, int f) override {
    const int rc = SysPort::fstatat(d, n, s, f);
    return std::string_view(n) == "note.md" ? same_tick(rc, s) : rc;
  }

 private:
  int same_tick(int rc, struct stat* s) const {
    // After a failed call the structure holds nothing usable, so it is left alone, and so are
    // directories. Both times are set because a rewrite would normally move each of them.
    if (rc == 0 && S_ISREG(s->st_mode)) s->st_mtim = s->st_ctim = tick_;
    return rc;
  }
  struct timespec tick_;
};

// Whatever the status says, a rewrite in place between the read and the
// rename is found by its bytes: a conflict, and the other writer's bytes stay.
TEST_F(GuardedWriteTest, ARewriteThatLeavesTheStatusAsItWasIsStillAConflict) {
  // "OLD NOTE" has the eight bytes of kOld in other letter case. With inode, size and faked times
  // all equal, nothing but the content differs.
  struct Row {
    const char* what;
    WriteStep step;
    std::string second_bytes;
    bool commits;
  };
  const std::vector<Row> rows = {
      {"other bytes after the read", WriteStep::CurrentRead, "OLD NOTE", false},
      {"other bytes while the temporary is written", WriteStep::TempComplete, "OLD NOTE", false},
      {"the same bytes again", WriteStep::TempComplete, std::string(kOld), true},
  };
  // Runs the rows through both entry points, one given the hash alone and one given the loaded
  // bytes too, since both have to catch the rewrite.
  for (const bool holds_loaded : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (holds_loaded ? ", loaded bytes held" : ""));
      write_file(target(), kOld);
      OneTickPort port;
      ScopedSysPort installed(port);
      ScopedWriteStepHook hook([&](const WriteStepContext& at) {
        if (at.step != row.step) return;
        as_second_process([&] {
          // No O_TRUNC, so the file is never empty in between and keeps its inode and size.
          const int fd = ::open(target().c_str(), O_WRONLY);
          (void)!::pwrite(fd, row.second_bytes.data(), row.second_bytes.size(), 0);
          ::close(fd);
        });
      });
      expect_commit_or_stale(holds_loaded ? save_expecting(kOld) : save_new(), row.commits);
      if (!row.commits) {
        EXPECT_EQ(read_file(target()), row.second_bytes);
      }
    }
  }
}

// A caller that holds the bytes it loaded has them compared with the disk:
// one other byte of the same length is a conflict, and nothing is written.
TEST_F(GuardedWriteTest, HeldLoadedBytesAreComparedWithTheDisk) {
  // "old notE" differs from kOld in its last byte alone, so a comparison of length or of a prefix
  // would let it pass. The second round has the right bytes and must commit.
  for (const std::string_view on_disk : {std::string_view("old notE"), kOld}) {
    SCOPED_TRACE(on_disk);
    write_file(target(), on_disk);
    expect_commit_or_stale(save_expecting(kOld), on_disk == kOld);
    if (on_disk != kOld) {
      EXPECT_EQ(read_file(target()), on_disk);
    }
  }
}

// The hint only sizes the buffer: a file larger or smaller than it is read
// whole, and one byte over the budget is still seen.
TEST(HashedReadTest, ReadsAndHashesWhateverTheHint) {
  TempDir dir;
  const std::string path = dir / "f";
  // `expect_size` is the smaller of the file's size and the budget plus one.
  struct Row {
    std::size_t size;
    std::uint64_t hint;
    std::uint64_t budget;
    std::size_t expect_size;
  };
  // In the last row the file has three chunks and the budget is two. The read stops at 2 *
  // kHashChunk + 1, and that one extra byte tells a file over the budget from one that just fits.
  const std::vector<Row> rows = {
      {0, 0, 16, 0},
      {5 * kHashChunk + 3, 0, kDefaultReadBudget, 5 * kHashChunk + 3},
      {5 * kHashChunk + 3, 5 * kHashChunk + 3, kDefaultReadBudget, 5 * kHashChunk + 3},
      {100, 1'000'000, kDefaultReadBudget, 100},
      {3 * kHashChunk, 10, 2 * kHashChunk, 2 * kHashChunk + 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.size) + " hint " + std::to_string(row.hint));
    std::string bytes(row.size, '\0');
    // Runs through 251 different values before repeating (0, 131, 11, ...), so bytes that were
    // dropped, repeated or misplaced between chunks show up, as they would not in a run of one
    // letter.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    write_file(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const HashedRead read = read_hashed_bounded(fd, row.budget, row.hint);
    ::close(fd);
    EXPECT_FALSE(read.read_error);
    ASSERT_EQ(read.size, row.expect_size);
    const std::string seen(reinterpret_cast<const char*>(read.data.get()), read.size);
    EXPECT_EQ(seen, bytes.substr(0, row.expect_size));
    // The hash covers the bytes returned, so for a file cut off at the budget it is not the hash
    // of the whole file.
    EXPECT_EQ(read.hash, content_hash(seen));
  }
  // The last row left three chunks in the file, so with no size hint there is a second read for
  // the fault to strike.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  FaultPort port(Call::Read, 2, EIO);
  ScopedSysPort installed(port);
  EXPECT_TRUE(read_hashed_bounded(fd, kDefaultReadBudget, 0).read_error);
  ::close(fd);
}

// One scratch hashes file after file, each as a fresh read would, also
// after a read that failed part way through a file.
TEST(HashedReadTest, AReusedScratchHashesEachFileOnItsOwn) {
  TempDir dir;
  // The long text sits between short ones: bytes or digest state left over from its chunks would
  // spoil the hash of "two".
  std::vector<std::string> texts = {"", "one", std::string(2 * kHashChunk + 7, 'x'), "two"};
  HashScratch scratch;
  // Rewrites the same file on each call and hashes it with the one shared scratch, which is
  // captured by reference.
  const auto hash_with = [&](const std::string& text, std::uint64_t budget) {
    const std::string path = dir / "f";
    write_file(path, text);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    BoundedHash hashed = hash_fd_bounded(fd, budget, scratch);
    ::close(fd);
    return hashed;
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size());
    const BoundedHash hashed = hash_with(text, kDefaultReadBudget);
    EXPECT_FALSE(hashed.read_error);
    EXPECT_EQ(hashed.byte_count, text.size());
    EXPECT_EQ(hashed.hash, content_hash(text));
  }
  // Over the budget: the count says so, and the next file is not touched.
  EXPECT_EQ(hash_with(texts[2], kHashChunk).byte_count, kHashChunk + 1);
  // The scratch was last used on a file that was abandoned at the budget, and must start afresh
  // here.
  EXPECT_EQ(hash_with("after", kDefaultReadBudget).hash, content_hash("after"));
  {
    // Lets the first read through and fails the second, which stops the hashing after part of the
    // file has gone into the scratch.
    FaultPort port(Call::Read, 2, EIO);
    ScopedSysPort installed(port);
    EXPECT_TRUE(hash_with(texts[2], kDefaultReadBudget).read_error);
  }
  EXPECT_EQ(hash_with("after", kDefaultReadBudget).hash, content_hash("after"));
}

// A size just taken from the descriptor spares the read that would only see
// the end; a file that is not that size after all is read to its end.
TEST(HashedReadTest, AKnownSizeEndsTheReadsWhereTheFileEnds) {
  struct ReadCounter final : SysPort {
    int reads = 0;
    ssize_t read(int fd, void* buffer, std::size_t size) override {
      ++reads;
      return SysPort::read(fd, buffer, size);
    }
  };
  struct Row {
    std::size_t size;
    std::optional<std::uint64_t> known;
    int reads;
  };
  // One read of 100 bytes that matches the known size is enough; with no size, a second read has
  // to return 0 to show the end. A wrong size, 40 or 400, costs that second read but not the right
  // answer. A file of exactly one chunk takes two reads even though its size is known.
  const std::vector<Row> rows = {
      {100, 100, 1},
      {100, std::nullopt, 2},
      {0, 0, 1},
      {100, 40, 2},   // grew since its size was taken
      {100, 400, 2},  // shrank
      {kHashChunk, kHashChunk, 2},
      {kHashChunk + 5, kHashChunk + 5, 2},
  };
  TempDir dir;
  HashScratch scratch;
  for (const auto& row : rows) {
    // An unknown size appears as 0 in the trace; this affects the message alone.
    SCOPED_TRACE(std::to_string(row.size) + " known " + std::to_string(row.known.value_or(0)));
    const std::string path = dir / "f";
    const std::string bytes(row.size, 'n');
    write_file(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A new counter for each row, installed around the hashing alone, so that setting up the file
    // adds nothing to it.
    ReadCounter counter;
    BoundedHash hashed;
    {
      ScopedSysPort installed(counter);
      hashed = hash_fd_bounded(fd, kDefaultReadBudget, scratch, row.known);
    }
    ::close(fd);
    EXPECT_EQ(counter.reads, row.reads);
    EXPECT_FALSE(hashed.read_error);
    EXPECT_EQ(hashed.byte_count, row.size);
    EXPECT_EQ(hashed.hash, content_hash(bytes));
  }
}

// Whole reads of a file up to one byte past the budget, across the first
// page (read on the stack) and the chunks after it, with reads the file
// answers in short pieces and a read that fails part way.
TEST(BoundedRead, ReadsUpToOnePastTheBudgetAcrossTheFirstPageAndAfter) {
  struct Pieces final : SysPort {
    std::size_t piece = 0;       // 0: as asked
    std::size_t fail_after = 0;  // 0: never
    std::size_t given = 0;
    ssize_t read(int fd, void* buffer, std::size_t size) override {
      // Fails at the first call after `fail_after` bytes were handed out, so that many bytes have
      // already reached the caller. errno is set because a failing read reports its cause there.
      if (fail_after && given >= fail_after) {
        errno = EIO;
        return -1;
      }
      // Asking for less gives a short read in the middle of the file, which the code under test
      // must not take for the end.
      const ssize_t n = SysPort::read(fd, buffer, piece ? std::min(size, piece) : size);
      // An end of file or a failure adds nothing to the count.
      if (n > 0) given += static_cast<std::size_t>(n);
      return n;
    }
  };
  struct Row {
    std::size_t size;
    std::uint64_t budget;
    std::size_t piece;
    std::size_t fail_after;
    bool ok;
    std::size_t expect_size;
  };
  // Sizes 4095, 4096 and 4097 straddle the first page. Budgets of 4095 and 4096 on a 5000-byte
  // file put the one extra byte last in that page and first after it. With pieces of 1000 and a
  // failure after 2000, two reads succeed and the third fails.
  const std::vector<Row> rows = {
      {0, 16, 0, 0, true, 0},
      {1, 16, 0, 0, true, 1},
      {379, kDefaultReadBudget, 0, 0, true, 379},
      {4095, kDefaultReadBudget, 0, 0, true, 4095},
      {4096, kDefaultReadBudget, 0, 0, true, 4096},
      {4097, kDefaultReadBudget, 0, 0, true, 4097},
      {3 * kHashChunk + 5, kDefaultReadBudget, 0, 0, true, 3 * kHashChunk + 5},
      {100, 0, 0, 0, true, 1},
      {5000, 4095, 0, 0, true, 4096},
      {5000, 4096, 0, 0, true, 4097},
      {20, 10, 0, 0, true, 11},
      {5000, kDefaultReadBudget, 7, 0, true, 5000},
      {4096, kDefaultReadBudget, 1000, 0, true, 4096},
      {5000, kDefaultReadBudget, 1000, 2000, false, 2000},
      {9000, kDefaultReadBudget, 0, 4096, false, 4096},
  };
  TempDir dir;
  const std::string path = dir / "f";
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.size) + " budget " + std::to_string(row.budget) + " piece " +
                 std::to_string(row.piece) + " fail after " + std::to_string(row.fail_after));
    std::string bytes(row.size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    write_file(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Pieces port;
    port.piece = row.piece;
    port.fail_after = row.fail_after;
    // Starts with bytes from elsewhere: the read has to replace them, not append to them, and an
    // empty file must leave the vector empty.
    std::vector<std::uint8_t> out = {1, 2, 3};
    bool ok = false;
    {
      ScopedSysPort installed(port);
      ok = read_fd_bounded(fd, row.budget, out);
    }
    ::close(fd);
    EXPECT_EQ(ok, row.ok);
    // Checked on failure too: the bytes read before the error stay in the vector, so a caller must
    // look at the returned flag before using them.
    ASSERT_EQ(out.size(), row.expect_size);
    EXPECT_EQ(std::string(out.begin(), out.end()), bytes.substr(0, row.expect_size));
  }
}

TEST_F(GuardedWriteTest, ReplaceInDirReadsCurrentContentItself) {
  write_file(target(), kOld);
  // No expected hash is passed, so this call does not protect against a change made since the
  // caller last looked.
  auto result = replace_in_dir(scope.root(), "note.md", bytes_of(kNew), "note.md", suppressor);
  ASSERT_TRUE(result);
  EXPECT_TRUE(std::holds_alternative<Committed>(*result));
  EXPECT_EQ(read_file(target()), kNew);
}

TEST_F(GuardedWriteTest, BoundedReadsAcceptExactlyTheBudget) {
  write_file(target(), "12345678");
  EXPECT_EQ(text_of(*read_leaf_bytes_bounded(scope.root(), "note.md", "note.md", 8)), "12345678");
  auto over = read_leaf_bytes_bounded(scope.root(), "note.md", "note.md", 7);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "the document is larger than the read budget");
  EXPECT_EQ(read_leaf_bytes(scope.root(), "none.md", "none.md").error().code(), Code::NotFound);
  // Stays installed to the end of the test, which is why the reads that should work come first.
  FaultPort port(Call::Read, 1, EIO);
  ScopedSysPort installed(port);
  EXPECT_EQ(read_leaf_bytes(scope.root(), "note.md", "note.md").error().message(),
            "cannot read the document");
}

TEST_F(GuardedWriteTest, CreateIsExclusiveAndRollsBackWhatFails) {
  auto made = create_in_dir_bound(scope.root(), "new.md", bytes_of("fresh"), "new.md", suppressor);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->hash, content_hash("fresh"));
  // The identity belongs to the file now under the name; a rollback takes such an identity to
  // recognise the file it may remove.
  EXPECT_EQ(made->id.ino, snap(dir / "new.md").ino);
  EXPECT_EQ(snap(dir / "new.md").mode, 0600u);
  EXPECT_TRUE(
      suppressor.consume_content_if_match("new.md", content_hash("fresh"), suppressor.now()));

  // An existing name is refused with its bytes left alone, even though the new content differs.
  auto again = create_in_dir_bound(scope.root(), "new.md", bytes_of("other"), "new.md", suppressor);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), Code::TargetExists);
  EXPECT_EQ(read_file(dir / "new.md"), "fresh");
  // The refused create left its record too, so a record in the suppressor does not prove that the
  // file was written.
  EXPECT_TRUE(
      suppressor.consume_content_if_match("new.md", content_hash("other"), suppressor.now()));

  struct Row {
    Call call;
    const char* message;
  };
  // Both calls fail after the name has been created, so the listing checks that the half-made f.md
  // was taken away again.
  for (const Row& row : {Row{Call::Write, "cannot write the new document"},
                         Row{Call::Fsync, "cannot flush the new document"}}) {
    FaultPort port(row.call, 1, EIO);
    ScopedSysPort installed(port);
    auto failed = create_in_dir_bound(scope.root(), "f.md", bytes_of("x"), "f.md", suppressor);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), row.message);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"new.md"}));
  }
  {
    // The write claims success but stores 'X' for 'x', so the create has to read its file back to
    // notice.
    CorruptingPort corrupting;
    ScopedSysPort installed(corrupting);
    auto failed = create_in_dir_bound(scope.root(), "f.md", bytes_of("x"), "f.md", suppressor);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "the new document did not read back as written");
  }
  const std::string big(kDefaultReadBudget + 1, 'b');
  auto too_big = create_in_dir_bound(scope.root(), "big.md", bytes_of(big), "big.md", suppressor);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "the document is larger than the read budget");
  // One listing for both failures above: neither the corrupted f.md nor the oversized big.md may
  // remain.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"new.md"}));
}

TEST_F(GuardedWriteTest, RollbackNeverRemovesSomeoneElsesFile) {
  write_file(dir / "a.md", "ours");
  // An identity a.md does not have, playing the part of a created file that someone has since
  // replaced.
  const InodeId ours{static_cast<std::uint64_t>(0), 0};
  // The file under the name is not the created one: it is put back.
  ASSERT_TRUE(rollback_created_leaf(scope.root(), "a.md", "a.md", ours));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.md"}));
  EXPECT_EQ(read_file(dir / "a.md"), "ours");

  // With the file's real identity the rollback removes it. Repeating it on the missing name
  // succeeds as well, so a rollback may be run twice.
  const InodeId real = *inode_at(scope.root(), "a.md", "a.md");
  EXPECT_TRUE(rollback_created_leaf(scope.root(), "a.md", "a.md", real));
  EXPECT_TRUE(names_in(dir.path()).empty());
  EXPECT_TRUE(rollback_created_leaf(scope.root(), "a.md", "a.md", real));  // nothing left

  write_file(dir / "b.md", "foreign");
  {
    // A rollback first renames the file to a quarantine name, then checks its identity there. The
    // second renameat2 is the one that would put a foreign file back, and when it fails the file
    // must survive under the quarantine name.
    FaultPort port(Call::RenameAt2, 2, EIO);
    ScopedSysPort installed(port);
    auto kept = rollback_created_leaf(scope.root(), "b.md", "b.md", ours);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().message(),
              "an external replacement was preserved under a rollback quarantine name");
  }
  const auto names = names_in(dir.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names.begin()->starts_with(".ostrel-rollback-"));
  EXPECT_EQ(read_file(dir / *names.begin()), "foreign");
  ::unlink((dir / *names.begin()).c_str());

  write_file(dir / "c.md", "x");
  // The call itself uses up a number, so the one after it is the next to be issued. No other
  // sequence number may be taken before the rollback below, or the occupied names would no longer
  // match.
  const std::uint64_t next = next_write_sequence() + 1;
  // Fills as many names as a rollback will try, so each attempt finds its name taken.
  for (std::uint64_t i = 0; i < kRollbackAttempts; ++i) {
    write_file(dir / rollback_quarantine_name(::getpid(), next + i), "occupied");
  }
  auto full =
      rollback_created_leaf(scope.root(), "c.md", "c.md", *inode_at(scope.root(), "c.md", "c.md"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "cannot allocate a rollback quarantine name");
  // With no free quarantine name the file was never moved, so it still has its own name and
  // content.
  EXPECT_EQ(read_file(dir / "c.md"), "x");
}

TEST(TemporaryNameTest, NamesStayWithinNameMaxAndKeepTheirWriter) {
  // A leading dot, the leaf, a marker, then the writer's pid and a sequence number. The pid can be
  // read back from the name, which clean-up needs to decide whether the writer still lives.
  EXPECT_EQ(temporary_name("a.md", 42, 7), ".a.md.ostrel-wtmp-42-7");
  EXPECT_EQ(rollback_quarantine_name(42, 7), ".ostrel-rollback-42-7");
  EXPECT_EQ(temporary_name_pid(".a.md.ostrel-wtmp-42-7"), std::optional<pid_t>(42));
  EXPECT_FALSE(temporary_name_pid("a.md"));
  // The number after the pid is missing, so this is not taken for a temporary. The rollback name
  // below has the numbers but not the marker.
  EXPECT_FALSE(temporary_name_pid(".a.md.ostrel-wtmp-42-"));
  EXPECT_FALSE(temporary_name_pid(".ostrel-rollback-42-7"));

  // The first leaf grows to 240 + 10 + 3 = 253 bytes. The largest sequence number has 20 digits,
  // so dots, marker, pid and number would add 42 bytes and pass the 255 that Linux allows; the
  // leaf has to be shortened.
  std::string long_leaf(240, 'n');
  std::string other_leaf = long_leaf + "x";
  long_leaf += "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9.md";
  const std::string a = temporary_name(long_leaf, 4'194'304, UINT64_MAX);
  const std::string b = temporary_name(other_leaf, 4'194'304, UINT64_MAX);
  EXPECT_LE(a.size(), kNameMax);
  EXPECT_LE(b.size(), kNameMax);
  // Both leaves begin with the same 240 letters and use the same pid and sequence number, so
  // cutting them alone could give one name for two documents.
  EXPECT_NE(a, b);
  // A cut in the middle of a two-byte character would leave an invalid name.
  EXPECT_TRUE(core::is_valid_utf8(a));
  EXPECT_EQ(temporary_name_pid(a), std::optional<pid_t>(4'194'304));
}

TEST_F(GuardedWriteTest, LongLeafNamesSaveAndCreate) {
  // 253 bytes, a valid name in itself, but with no room for the additions a temporary's name
  // needs.
  const std::string leaf = std::string(250, 'L') + ".md";
  write_file(dir / leaf, kOld);
  auto saved = write_in_dir_bounded(scope.root(), leaf, bytes_of(kNew), content_hash(kOld), leaf,
                                    suppressor, kDefaultReadBudget);
  ASSERT_TRUE(saved) << saved.error().to_json_text();
  EXPECT_TRUE(std::holds_alternative<Committed>(*saved));
  EXPECT_EQ(read_file(dir / leaf), kNew);
}

TEST_F(GuardedWriteTest, ReconcileRemovesOnlyTemporariesOfDeadWriters) {
  // The child exits at once and is reaped, so its pid belongs to no running process. _exit keeps
  // it from running the exit handlers copied from the test process.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string of_dead = temporary_name("a.md", dead, 1);
  // Uses a number this process has really issued, so it looks like a save still under way and must
  // stay.
  const std::string of_self = temporary_name("a.md", ::getpid(), next_write_sequence());
  // This pid, a name this process never issued: a dead writer's that had it.
  const std::string of_dead_self = temporary_name("a.md", ::getpid(), next_write_sequence() + 1);
  const std::string of_parent = temporary_name("a.md", ::getppid(), 3);
  // Stays although its writer is dead: a quarantined file may be someone else's document, not a
  // leftover copy.
  const std::string quarantine = rollback_quarantine_name(dead, 4);
  for (const auto& name : {of_dead, of_self, of_dead_self, of_parent, quarantine})
    write_file(dir / name, "t");
  auto removed = reconcile_write_temporaries(scope.root(), "");
  ASSERT_TRUE(removed);
  // The two removed are the dead child's temporary and the one with this pid but an unissued
  // number.
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{of_self, of_parent, quarantine}));
}

TEST(WriteRecordsTest, JsonFormsKeepDeclaredOrder) {
  // The JSON is compared as whole text, so a changed key order fails just as a wrong value does.
  const auto c = conflict(Kind::StaleHash, false, "sha256:b", std::string("sha256:c"), "m");
  EXPECT_EQ(
      c.to_json().dump(),
      R"({"kind":"stale-hash","recoverable":true,"committed":false,"beforeHash":"sha256:b","currentHash":"sha256:c","message":"m"})");
  // Absent hashes are written as null and keep their keys, so a reader finds the same set of
  // fields in each conflict.
  const VaultWriteConflict bare{Kind::ExternalChange, true, true, std::nullopt, std::nullopt, "x"};
  EXPECT_EQ(
      bare.to_json().dump(),
      R"({"kind":"external-change","recoverable":true,"committed":true,"beforeHash":null,"currentHash":null,"message":"x"})");

  const VaultDocumentObjectRefV1 ref{"6f1c0e52-4b7a-4d8e-9c1f-2a3b4c5d6e7f", std::nullopt};
  const std::string ref_text =
      R"({"schemaVersion":1,"namespace":"ostrel.knowledge","objectType":"vault-document","ownerContext":"knowledge","stableId":"6f1c0e52-4b7a-4d8e-9c1f-2a3b4c5d6e7f","revisionHint":null})";
  EXPECT_EQ(ref.to_json_text(), ref_text);
  EXPECT_EQ(ref.to_json().dump(), ref_text);

  const WriteOutcome written{WrittenOutcome{ref, "notes/a.md", "sha256:a", 12, std::nullopt}};
  EXPECT_EQ(
      written.to_json_text(),
      R"({"outcome":"written","objectRef":)" + ref_text +
          R"(,"relPath":"notes/a.md","afterHash":"sha256:a","byteSize":12,"modifiedMs":null})");
  // The direct text form and the dump of the JSON value must agree byte for byte, since both are
  // offered for the same record.
  EXPECT_EQ(written.to_json().dump(), written.to_json_text());
  const WriteOutcome conflicted{c};
  EXPECT_EQ(conflicted.to_json_text(),
            R"({"outcome":"conflict","conflict":)" + c.to_json().dump() + "}");
}

TEST(ContentHashTest, FixedFormAndWallClock) {
  EXPECT_EQ(content_hash(""),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Seven characters of "sha256:" and 64 hex digits make 71.
  EXPECT_EQ(content_hash("abc").size(), 71u);
  // Checks the unit: a clock that returned seconds would be about a thousand times too small to
  // pass.
  EXPECT_GT(core::unix_millis_unsigned(), 1'600'000'000'000u);
}

TEST(GuardedWritePermissionTest, AnUnprivilegedSaveThatCannotWriteLeavesTheFile) {
  TempDir dir;
  world_searchable(dir);
  // Other users may write the file itself but not create names in its directory. The save needs a
  // temporary beside the note, so it has to fail and must not fall back to writing in place.
  write_file(dir / "shared.md", kOld, 0666);
  // The whole save, including binding the scope, runs as the unprivileged user and hands back its
  // outcome as text, which is compared outside.
  const std::string out = as_nobody([&] {
    auto scope = VaultScope::bind(dir.path());
    if (!scope) return scope.error().to_json_text();
    SelfWriteSuppressor suppressor;
    auto result =
        write_in_dir_bounded(scope->root(), "shared.md", bytes_of(kNew), content_hash(kOld),
                             "shared.md", suppressor, kDefaultReadBudget);
    if (!result) return result.error().to_json_text();
    return std::string("written");
  });
  EXPECT_EQ(
      out,
      R"({"code":"write-failed","message":"cannot create the temporary file","path":"shared.md"})");
  EXPECT_EQ(read_file(dir / "shared.md"), kOld);
  EXPECT_FALSE(has_temporary(dir.path()));
}

}  // namespace
}  // namespace ostrel::kb
