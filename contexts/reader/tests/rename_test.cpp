/*
 * Checks that a rename keeps the name on disk and the identity in the database in step. The store
 * writes a journal row, updates the identity and then calls the RenameStep for the disk; if it
 * fails after that, it calls the step again to undo. The tests break this chain with a failing
 * step, a failing rename_checkpoint hook or a killed process, then look at the disk, the journal
 * table and checked_file. A row left in the journal blocks its identity until a recovery settles
 * it.
 */
#include <stdio.h>

#include "contexts/reader/tests/reader_test_support.hpp"

namespace ostrel::reader::testing {
namespace {

// Renames on disk as the reader's file action does, refusing to replace.
RenameStep disk_rename(const fs::path& from, const fs::path& to, bool undo_fails = false) {
  // Both paths are copied into the step, so it doesn't depend on the arguments still being alive.
  // undo_fails makes only the way back fail.
  return [=](RenameDirection direction) -> ReaderStatus {
    if (direction == RenameDirection::undo && undo_fails)
      return core::fail(ReaderError("reader_scope_denied"));
    const fs::path& a = direction == RenameDirection::forward ? from : to;
    const fs::path& b = direction == RenameDirection::forward ? to : from;
    // RENAME_NOREPLACE makes the kernel refuse an existing target as part of the rename itself, so
    // no other process can slip a file in between a check and the move. Each failure is reported
    // as a name conflict.
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) != 0) {
      return core::fail(ReaderError("reader_name_conflict"));
    }
    return {};
  };
}

class RenameTest : public ::testing::Test {
 protected:
  // fresh gets a newly made database only for comparing schemas. The store under test isn't opened
  // here, because some tests give it their own hooks.
  void SetUp() override {
    write_file(files / "a.pdf", make_pdf("a"));
    fs::path fresh_dir = fresh.path();
    ASSERT_NE(open_store(fresh_dir), nullptr);
  }
  std::string db(const std::string& sql) { return sqlite(data.path() / kDatabaseFile, sql); }
  // One line per pending rename, as id|source|target, and empty when nothing waits.
  std::string journal() {
    return db("SELECT stable_id,source_locator,target_locator FROM reader_file_rename_pending;");
  }
  void expect_clean_database() {
    expect_clean(data.path() / kDatabaseFile, fresh.path() / kDatabaseFile);
  }

  TempDir data;
  TempDir files;
  TempDir fresh;
};

TEST_F(RenameTest, RenameMovesTheFileAndTheIdentityTogether) {
  auto store = open_store(data.path());
  const auto a = store->resolve_pdf(files / "a.pdf").value();
  // This step would fail, as its target exists, so success shows that the store answers without it
  // when the name stays the same.
  auto same = store->rename_file(a, "a.pdf", disk_rename(files / "a.pdf", files / "a.pdf"));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, a);
  auto renamed = store->rename_file(a, "b.pdf", disk_rename(files / "a.pdf", files / "b.pdf"));
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->locator, (files / "b.pdf").string());
  EXPECT_EQ(renamed->title, "b");
  // Renaming changes neither the size nor the modification time, so the old hint still fits and
  // finds the file under its new name below.
  EXPECT_EQ(renamed->revision_hint, a.revision_hint);
  EXPECT_TRUE(fs::exists(files / "b.pdf"));
  EXPECT_FALSE(fs::exists(files / "a.pdf"));
  EXPECT_EQ(journal(), "");
  auto checked = store->checked_file(a.stable_id, a.revision_hint);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->locator, (files / "b.pdf").string());
  // The byte 0xff isn't valid UTF-8. The step itself is given a usable target, so the refusal
  // comes from the name.
  EXPECT_EQ(store
                ->rename_file(*renamed, std::string("\xff.pdf"),
                              disk_rename(files / "b.pdf", files / "c.pdf"))
                .error(),
            "reader_name_invalid");
}

TEST_F(RenameTest, FailuresLeaveFileAndIdentityWhereTheyWere) {
  auto store = open_store(data.path());
  const auto a = store->resolve_pdf(files / "a.pdf").value();
  write_file(files / "taken.pdf", make_pdf("taken"));
  const auto taken = store->resolve_pdf(files / "taken.pdf").value();
  // Another identity holds the target: the database refuses first.
  EXPECT_EQ(
      store->rename_file(a, "taken.pdf", disk_rename(files / "a.pdf", files / "taken.pdf")).error(),
      "reader_name_conflict");
  // The step refuses (the name exists on disk).
  write_file(files / "disk.pdf", "x");
  // No identity holds disk.pdf, so the journal row is already written when the step refuses; it
  // must be gone again afterwards.
  EXPECT_EQ(
      store->rename_file(a, "disk.pdf", disk_rename(files / "a.pdf", files / "disk.pdf")).error(),
      "reader_name_conflict");
  // A stale record.
  LocalFileRecord stale = a;
  // This record and the next each differ from a in one field: a wrong hint means a changed file,
  // an unknown id a missing identity.
  stale.revision_hint = "1:1";
  EXPECT_EQ(
      store->rename_file(stale, "b.pdf", disk_rename(files / "a.pdf", files / "b.pdf")).error(),
      "reader_file_changed");
  LocalFileRecord unknown = a;
  unknown.stable_id = "unknown";
  EXPECT_EQ(
      store->rename_file(unknown, "b.pdf", disk_rename(files / "a.pdf", files / "b.pdf")).error(),
      "reader_identity_missing");
  EXPECT_EQ(journal(), "");
  EXPECT_TRUE(fs::exists(files / "a.pdf"));
  EXPECT_TRUE(store->checked_file(a.stable_id, a.revision_hint));
  EXPECT_TRUE(store->checked_file(taken.stable_id, taken.revision_hint));
  expect_clean_database();
}

TEST_F(RenameTest, FailedCommitTakesTheNameBackOrLeavesTheJournalForRecovery) {
  // Captured by reference, so clearing the flag later still reaches the hook, although the store
  // holds its own copy of it.
  bool fail_commit = true;
  auto n = neighbours();
  n.rename_checkpoint = [&](RenameStage stage) -> ReaderStatus {
    if (stage == RenameStage::file_renamed && fail_commit)
      return core::fail(ReaderError("disk full"));
    return {};
  };
  auto store = open_store(data.path(), n);
  const auto a = store->resolve_pdf(files / "a.pdf").value();
  // The file had already moved when the hook failed, and the undo brings it back. Nothing is left
  // to settle, so the journal is empty, and the caller sees storage_unavailable, not the hook's
  // own text.
  EXPECT_EQ(store->rename_file(a, "b.pdf", disk_rename(files / "a.pdf", files / "b.pdf")).error(),
            "storage_unavailable");
  EXPECT_TRUE(fs::exists(files / "a.pdf"));
  EXPECT_EQ(journal(), "");

  // Now the undo fails too: the file stays at b.pdf although the commit failed, and the journal
  // row keeps both paths for the recovery.
  EXPECT_EQ(
      store->rename_file(a, "b.pdf", disk_rename(files / "a.pdf", files / "b.pdf", true)).error(),
      "reader_rename_recovery_required");
  EXPECT_TRUE(fs::exists(files / "b.pdf"));
  EXPECT_EQ(journal(), a.stable_id + "|" + (files / "a.pdf").string() + "|" +
                           (files / "b.pdf").string() + "\n");
  // Until recovery settles it, nothing else may rename it.
  fail_commit = false;
  // The hook no longer fails, so this refusal comes from the pending row alone.
  EXPECT_EQ(store->rename_file(a, "c.pdf", disk_rename(files / "a.pdf", files / "c.pdf")).error(),
            "reader_rename_recovery_required");
  // The file is at the target only: checking recovers and finds it there.
  auto checked = store->checked_file(a.stable_id, a.revision_hint);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->locator, (files / "b.pdf").string());
  EXPECT_EQ(journal(), "");
  expect_clean_database();
}

TEST_F(RenameTest, UndecidableJournalRowsWaitAndBlockTheIdentity) {
  auto n = neighbours();
  n.rename_checkpoint = [](RenameStage stage) -> ReaderStatus {
    if (stage == RenameStage::file_renamed) return core::fail(ReaderError("disk full"));
    return {};
  };
  auto store = open_store(data.path(), n);
  const auto a = store->resolve_pdf(files / "a.pdf").value();
  ASSERT_EQ(
      store->rename_file(a, "b.pdf", disk_rename(files / "a.pdf", files / "b.pdf", true)).error(),
      "reader_rename_recovery_required");
  // Both paths hold the journaled file: undecidable.
  ASSERT_EQ(::link((files / "b.pdf").c_str(), (files / "a.pdf").c_str()), 0);
  // Success means that the recovery ran, not that it settled each row; one it can't decide stays
  // in the journal.
  EXPECT_TRUE(store->recover_file_renames());
  EXPECT_NE(journal(), "");
  // A symbolic link at the target never passes; the source is gone.
  fs::remove(files / "a.pdf");
  // The journaled file lives on under a third name and b.pdf only links to it. Following the link
  // would find a match, but the row must wait all the same.
  fs::rename(files / "b.pdf", files / "elsewhere.pdf");
  ASSERT_EQ(::symlink((files / "elsewhere.pdf").c_str(), (files / "b.pdf").c_str()), 0);
  EXPECT_TRUE(store->recover_file_renames());
  EXPECT_NE(journal(), "");
  EXPECT_EQ(store->checked_file(a.stable_id, a.revision_hint).error(),
            "reader_rename_recovery_required");
  // Neither path: the file was changed.
  fs::remove(files / "b.pdf");
  // The new label is six letters longer than the old one, so the size differs even if both files
  // carry the same time.
  write_file(files / "b.pdf", make_pdf("changed"));
  EXPECT_TRUE(store->recover_file_renames());
  EXPECT_NE(journal(), "");
  // A waiting row blocks its own identity, not the listing.
  ASSERT_TRUE(store->list_history());
  expect_clean_database();
}

// A child process renames and is killed at a step; the next opening
// settles what it left.
struct CrashCase {
  const char* name;
  std::optional<RenameStage> stage;  // none: killed right after the rename returned
  bool renamed;                      // where the file ends up
};

class RenameCrashTest : public RenameTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(RenameCrashTest, NextOpeningSettlesTheRename) {
  const CrashCase c = GetParam();
  std::string stable_id, hint;
  {
    // Closed at the end of this block, before the fork, because an SQLite connection must not be
    // carried into a child process.
    auto store = open_store(data.path());
    const auto a = store->resolve_pdf(files / "a.pdf").value();
    stable_id = a.stable_id;
    hint = a.revision_hint;
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto n = neighbours();
    n.rename_checkpoint = [&](RenameStage stage) -> ReaderStatus {
      // SIGKILL leaves no chance for destructors or a rollback, as in a real crash.
      if (c.stage && stage == *c.stage) ::kill(::getpid(), SIGKILL);
      return {};
    };
    // Opened without open_store: an expectation that failed in the child would not reach the
    // parent, so trouble is told by exit codes 3 and 4.
    auto store = KnowledgeReaderStore::open(data.path(), n);
    if (!store) ::_exit(3);
    auto a = (*store)->checked_file(stable_id, hint);
    if (!a) ::_exit(4);
    (void)(*store)->rename_file(*a, "b.pdf", disk_rename(files / "a.pdf", files / "b.pdf"));
    ::kill(::getpid(), SIGKILL);
    ::_exit(5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child that exited by itself didn't get as far as the kill, and its code tells where it
  // stopped.
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  EXPECT_EQ(fs::exists(files / "b.pdf"), c.renamed);
  EXPECT_EQ(fs::exists(files / "a.pdf"), !c.renamed);

  auto store = open_store(data.path());
  ASSERT_NE(store, nullptr);
  // Opening alone must have emptied the journal, before checked_file gets a chance to recover
  // anything.
  EXPECT_EQ(journal(), "");
  auto checked = store->checked_file(stable_id, hint);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->locator, (files / (c.renamed ? "b.pdf" : "a.pdf")).string());
  expect_clean_database();
}

// The first two stages lie before the disk step, so the file is still at a.pdf; at the third it
// has moved but the rename hasn't finished. The last has no stage, so the hook lets the rename
// return and the kill after it strikes. The names become parts of the test names, which allow only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, RenameCrashTest,
    ::testing::Values(CrashCase{"journal", RenameStage::journal_committed, false},
                      CrashCase{"identity", RenameStage::identity_updated, false},
                      CrashCase{"renamed", RenameStage::file_renamed, true},
                      CrashCase{"committed", std::nullopt, true}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace ostrel::reader::testing
