// The store's property side on real files: the journalled commit killed at
// each of its steps, recovery's decisions, two processes on one note, a full
// disk, the lifecycle hooks, and property reads, patches and listings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "contexts/knowledge-base/properties/local_property_store.hpp"
#include "contexts/knowledge-base/properties/property_actions.hpp"
#include "contexts/knowledge-base/properties/property_manifest.hpp"
#include "contexts/knowledge-base/properties/property_snapshot.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/tests/test_support.hpp"
#include "contexts/knowledge-base/vault_fs/disk_full.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/vault_fs/sys_port.hpp"
#include "platform/core/tests/same_times_edit.hpp"

namespace ostrel::kb {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// While this file exists a commit is unsettled, so the tests use its presence to tell an
// interrupted save from a finished or recovered one.
constexpr const char* kJournal = ".ostrel/properties/transaction.json";
constexpr const char* kManifest = ".ostrel-properties.json";

// Each test gets its own folder with an open store. The folder is declared before the store, so
// the store is destroyed first and does not outlive the files it works on.
struct PropertyStore : ::testing::Test {
  TempDir dir;
  std::unique_ptr<DocumentStore> store;
  void SetUp() override { reopen(); }
  // The new store is opened while the old one still exists, and the old one goes away only at the
  // assignment. A failed open ends this function and leaves the old store in place.
  void reopen() {
    auto opened = DocumentStore::open(dir.path());
    ASSERT_TRUE(opened) << opened.error().to_json_text();
    store = std::move(*opened);
  }
  // The note is created through the store, so it gets an identity and a manifest entry in the same
  // operation. On failure the test is marked failed and the returned identity is empty.
  std::string make(std::string_view rel, std::string_view text) {
    auto receipt = store->create_with_initial_identity(rel, text, true, std::nullopt, std::nullopt,
                                                       std::nullopt);
    EXPECT_TRUE(receipt) << receipt.error().to_json_text();
    return receipt ? receipt->object_ref.stable_id : "";
  }
  // This parses the file on disk each time and bypasses the store, so a test can compare what was
  // really written with what the store reports.
  Json manifest() { return core::parse_json(read_file(dir / kManifest)).value(); }
  bool journal() { return fs::exists(dir / kJournal); }
  // The current hash is read just before the write, because a write names the content it expects
  // to replace. Tests that need an outdated hash must call write themselves.
  WriteOutcome save(const std::string& id, std::string_view text) {
    auto current = store->read(id);
    EXPECT_TRUE(current) << current.error().to_json_text();
    auto out = store->write(id, text, current->hash);
    EXPECT_TRUE(out) << out.error().to_json_text();
    return out ? *out : WriteOutcome{};
  }
};

// A save in a child process that dies (no unwinding, no clean-up) at one
// point of the commit.
void save_and_die(const std::string& root, const std::string& id, const std::string& text,
                  const std::function<bool(const WriteStepContext&)>& at) {
  // The child opens its own store. Codes 3 and 4 mean that it failed before the save began. Code 0
  // is used both for dying at the chosen step and for getting through the whole save, so callers
  // check the journal to learn which happened.
  testing::as_second_process([&] {
    auto store = DocumentStore::open(root);
    if (!store) ::_exit(3);
    auto current = (*store)->read(id);
    if (!current) ::_exit(4);
    // The hook goes in after the open and the read, so it sees the steps of this one save and not
    // those of opening the store.
    ScopedWriteStepHook hook([&](const WriteStepContext& ctx) {
      if (at(ctx)) ::_exit(0);
    });
    (void)(*store)->write(id, text, current->hash);
    ::_exit(0);
  });
}

TEST_F(PropertyStore, ACommitKilledAtEachStepRecoversToAgreement) {
  struct Case {
    const char* name;
    WriteStep step;
    bool on_manifest;  // the step of the manifest's write, else the note's
    const char* note_after;
    int revision_step;
  };
  // The rows walk through the commit's order: journal, text, manifest. Before the text is in place
  // recovery goes back, with the note still "one" and the revision unchanged. Once the text has
  // been renamed into place it goes forward, to "two" and one revision more.
  const std::vector<Case> cases = {
      {"after the journal", WriteStep::TempComplete, false, "one", 0},
      {"after the text", WriteStep::Renamed, false, "two", 1},
      {"after the manifest", WriteStep::Renamed, true, "two", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "a" + std::to_string(n++) + ".md";
    const auto id = make(rel, "one");
    const auto revision = manifest()["manifestRevision"].get<int>();
    // The same kinds of step occur for both files, so the hook also compares the file's name;
    // otherwise Renamed would match the note before the manifest's turn came.
    const std::string leaf = c.on_manifest ? kManifest : rel;
    save_and_die(dir.path(), id, "two", [&](const WriteStepContext& ctx) {
      return ctx.step == c.step && ctx.name == leaf;
    });
    // This shows that the child died inside the commit; a save that had run to its end would have
    // left no journal, and the checks below would prove nothing.
    ASSERT_TRUE(journal());
    reopen();
    // Any operation that recovers first settles it; a property read does.
    auto snapshot = store->read_properties(id);
    // The read itself carries out the recovery, so the snapshot must already show the settled
    // revision and not the one from before.
    ASSERT_TRUE(snapshot) << snapshot.error().to_json_text();
    EXPECT_FALSE(journal());
    EXPECT_EQ(read_file(dir / rel), c.note_after);
    EXPECT_EQ(manifest()["manifestRevision"].get<int>(), revision + c.revision_step);
    EXPECT_EQ(snapshot->manifest_revision, static_cast<std::uint64_t>(revision + c.revision_step));
    // A journal that recovery can settle is removed, not set aside; the abandoned folder is not
    // even created.
    EXPECT_FALSE(fs::exists(dir / ".ostrel/properties/abandoned"));
  }
}

TEST_F(PropertyStore, AJournalMatchingNoStateIsSetAsideOnceAndTheVaultGoesOn) {
  const auto id = make("a.md", "one");
  const auto other = make("b.md", "other");
  // Death after the note's rename leaves the new text beside the old manifest, a state recovery
  // could still finish. The outside edit below is what takes that possibility away.
  save_and_die(dir.path(), id, "two", [](const WriteStepContext& c) {
    return c.step == WriteStep::Renamed && c.name == "a.md";
  });
  ASSERT_TRUE(journal());
  const std::string kept = read_file(dir / kJournal);
  const auto op = core::parse_json(kept).value()["operationId"].get<std::string>();
  write_file(dir / "a.md", "edited elsewhere");  // neither the old text nor the new
  reopen();
  // A save of another note is not refused; it reports the set-aside once.
  auto out = save(other, "other 2");
  ASSERT_TRUE(std::holds_alternative<WrittenOutcome>(out.value));
  const auto& notice = std::get<WrittenOutcome>(out.value).properties_notice;
  ASSERT_TRUE(notice);
  // The notice carries the operation's identity, which is also the name of the set-aside file, so
  // a reader of the message can find the material.
  EXPECT_NE(notice->find(op), std::string::npos);
  EXPECT_FALSE(journal());
  // The journal's bytes must be moved unchanged, because they hold the old and the new text, and
  // the note on disk now matches neither.
  EXPECT_EQ(read_file(dir / (".ostrel/properties/abandoned/" + op + ".json")), kept);
  // The notice belongs to the operation that did the setting aside. With the journal gone, the
  // next save has nothing to recover and nothing to report.
  auto again = save(other, "other 3");
  EXPECT_FALSE(std::get<WrittenOutcome>(again.value).properties_notice);
  // The edited note saves too.
  EXPECT_TRUE(std::holds_alternative<WrittenOutcome>(save(id, "three").value));
  EXPECT_EQ(read_file(dir / "a.md"), "three");
}

TEST_F(PropertyStore, ADocumentGoneWhileTheManifestIsOldCountsAsRolledBack) {
  const auto id = make("a.md", "one");
  const auto other = make("b.md", "b");
  save_and_die(dir.path(), id, "two", [](const WriteStepContext& c) {
    return c.step == WriteStep::TempComplete && c.name == "a.md";
  });
  ASSERT_TRUE(journal());
  // The temporary file was complete but not yet renamed, so neither the old text nor the new one
  // is on disk after this. The unchanged manifest alone shows that the commit did not take effect.
  fs::remove(dir / "a.md");
  reopen();
  // The read goes through the other note, since the first has gone; recovery concerns the whole
  // vault and not just the document asked for.
  auto snapshot = store->read_properties(other);
  ASSERT_TRUE(snapshot) << snapshot.error().to_json_text();
  EXPECT_FALSE(journal());
  EXPECT_FALSE(fs::exists(dir / ".ostrel/properties/abandoned"));
}

TEST_F(PropertyStore, RecoveryRefusesDamagedJournals) {
  const auto id = make("a.md", "one");
  const auto hash = content_hash(std::string_view("one"));
  // The base journal is consistent: both texts are "one" and both hashes match. Each case changes
  // or adds a single member, so the refusal is due to that member. The file is overwritten every
  // time, because a refused journal stays where it is.
  const auto journal_with = [&](const Json& changes) {
    Json j = {{"schemaVersion", 1},    {"operationId", "8d1f4c2a-3b5e-4f6a-9c7d-1e2f3a4b5c6d"},
              {"stableId", id},        {"oldSource", "one"},
              {"newSource", "one"},    {"oldSourceHash", hash},
              {"newSourceHash", hash}, {"newManifest", "{}"}};
    j.update(changes);
    fs::create_directories(dir / ".ostrel/properties");
    write_file(dir / kJournal, j.dump());
  };
  // The cases are an unknown schema, a hash that does not belong to the text beside it, an
  // operation identity that is no UUID, and an extra member. They differ in message but share the
  // code ConfigCorrupt.
  const std::vector<std::pair<Json, const char*>> cases = {
      {{{"schemaVersion", 2}}, "PROPERTY_RECOVERY_REQUIRED: snapshot invalid"},
      {{{"oldSourceHash", content_hash(std::string_view("x"))}},
       "PROPERTY_RECOVERY_REQUIRED: snapshot invalid"},
      {{{"operationId", "op-1"}}, "invalid property transaction"},
      {{{"extra", 1}}, "PROPERTY_RECOVERY_REQUIRED: journal corrupt, materials retained"},
  };
  for (const auto& [changes, message] : cases) {
    SCOPED_TRACE(message);
    journal_with(changes);
    auto read = store->read_properties(id);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), message);
    EXPECT_EQ(read.error().code(), StoreErrorCode::ConfigCorrupt);
    // A damaged journal may hold the only copy of a text, so reading must neither delete it nor
    // set it aside.
    EXPECT_TRUE(journal());  // left as it is
  }
  // A manifest-only journal at the document's hash is rolled forward, an
  // absent oldManifest reading as no manifest file.
  const auto bytes = read_file(dir / kManifest);
  // With the manifest removed, the disk shows the state before the commit. The journal written
  // next has no oldManifest member to contradict that, and its newManifest holds the removed
  // bytes.
  fs::remove(dir / kManifest);
  Json j = {{"schemaVersion", 1},    {"operationId", "8d1f4c2a-3b5e-4f6a-9c7d-1e2f3a4b5c6d"},
            {"stableId", id},        {"oldSource", "one"},
            {"newSource", "one"},    {"oldSourceHash", hash},
            {"newSourceHash", hash}, {"newManifest", bytes}};
  write_file(dir / kJournal, j.dump());
  // The read has to finish the commit by writing newManifest, so the file comes back with exactly
  // its former bytes.
  ASSERT_TRUE(store->read_properties(id));
  EXPECT_FALSE(journal());
  EXPECT_EQ(read_file(dir / kManifest), bytes);
}

// Full disk: the journal cannot be written.
class NoSpaceForWrites : public SysPort {
 public:
  // Only writing fails; opening, reading and renaming still go through the base class. The errno
  // matters, because it is what tells a full disk from other write errors.
  ssize_t write(int, const void*, std::size_t) override {
    errno = ENOSPC;
    return -1;
  }
};

TEST_F(PropertyStore, AFullDiskNamesTheNoteAndSaysTheDiskIsFull) {
  const auto id = make("n.md", "old text");
  const auto manifest_before = read_file(dir / kManifest);
  // The hash is read before the failing port is installed, so the save has a valid expectation and
  // the failure comes from its writes.
  auto current = store->read(id);
  ASSERT_TRUE(current);
  NoSpaceForWrites port;
  // The lambda limits how long the port is installed: it is gone before the checks below look at
  // the files.
  StoreResult<WriteOutcome> out = [&] {
    ScopedSysPort installed(port);
    return store->write(id, std::string(900'000, 'x'), current->hash);
  }();
  ASSERT_FALSE(out);
  EXPECT_EQ(code_text(out.error().code()), "persist-failed");
  EXPECT_EQ(out.error().message(), kDiskFullMessage);
  // The error names the note being saved, although the write that failed may have been the
  // journal's; the user knows the note and not the journal.
  EXPECT_EQ(out.error().path(), std::optional<std::string>("n.md"));
  EXPECT_EQ(read_file(dir / "n.md"), "old text");
  EXPECT_EQ(read_file(dir / kManifest), manifest_before);
  EXPECT_FALSE(journal());
  // A temporary file opened before the failed write must be cleaned up, or each attempt on a full
  // disk would leave another one behind.
  EXPECT_FALSE(testing::has_temporary(dir / ".ostrel/properties"));
}

TEST_F(PropertyStore, TwoProcessesRacingOnOneNoteLeaveAVaultThatSaves) {
  const auto id = make("n.md", "start");
  // Both processes run this many rounds, so up to 400 writes compete for one note and one
  // manifest.
  constexpr int kRounds = 200;
  std::vector<pid_t> children;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      auto opened = DocumentStore::open(dir.path());
      if (!opened) ::_exit(2);
      auto& s = **opened;
      std::string failures;
      for (int round = 0; round < kRounds; ++round) {
        auto current = s.read(id);
        if (!current) {
          // The child cannot report through the test framework, since its counters belong to the
          // parent. It gathers error texts and sends them through the pipe, so a failure shows
          // what went wrong.
          failures += current.error().to_json_text() + "\n";
          continue;
        }
        auto out =
            s.write(id, "p" + std::to_string(p) + " r" + std::to_string(round), current->hash);
        // Only an error result counts as a failure here. The kind of outcome is not examined,
        // because another writer may well have changed the note between the read and the write.
        if (!out) failures += out.error().to_json_text() + "\n";
      }
      (void)!::write(report[1], failures.data(), failures.size());
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(report[1]);
  std::string failures;
  char buf[4096];
  ssize_t n = 0;
  // The loop ends when no process holds the write end any more, which is why the parent closed its
  // own first. Reading before waiting also matters: a child with much to report would block on a
  // full pipe, and the parent would wait for it forever.
  while ((n = ::read(report[0], buf, sizeof buf)) > 0)
    failures.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(failures, "");
  EXPECT_FALSE(journal());
  EXPECT_FALSE(fs::exists(dir / ".ostrel/properties/abandoned"));
  // The last save comes from a newly opened store, so it depends on what the race left on disk.
  reopen();
  auto out = save(id, "after the race");
  EXPECT_TRUE(std::holds_alternative<WrittenOutcome>(out.value));
  EXPECT_FALSE(journal());
}

TEST_F(PropertyStore, APropertySideFailureNeverBlocksATextSave) {
  const auto id = make("a.md", "one");
  write_file(dir / kManifest, "{not json");
  auto out = save(id, "two");
  ASSERT_TRUE(std::holds_alternative<WrittenOutcome>(out.value));
  // The text is saved and the trouble with the properties travels in the outcome as a notice.
  // Callers that look only for an error would miss it.
  EXPECT_EQ(std::get<WrittenOutcome>(out.value).properties_notice,
            std::optional<std::string>("property manifest corrupt; originals retained"));
  EXPECT_EQ(read_file(dir / "a.md"), "two");
  EXPECT_EQ(read_file(dir / kManifest), "{not json");
  EXPECT_FALSE(journal());
  // Creation is refused before it touches anything.
  auto created = store->create_with_initial_identity("b.md", "x", true, std::nullopt, std::nullopt,
                                                     std::nullopt);
  // Creation is stricter than saving: a new note needs its manifest entry, so an unreadable
  // manifest stops it and no file is left behind.
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "property manifest corrupt; originals retained");
  EXPECT_FALSE(fs::exists(dir / "b.md"));
}

TEST_F(PropertyStore, FiftyThousandEntriesFitAndSave) {
  const auto id = make("a.md", "one");
  auto loaded = properties::manifest_at(store->scope(), properties::kManifestFile, "vault");
  ASSERT_TRUE(loaded);
  auto m = loaded->manifest;
  char key[37];
  // The count starts at the entries already there. With the one made above, 49,999 are added,
  // which fills the manifest to the 50,000 that validation still accepts.
  for (int i = m.documents.size(); i < 50'000; ++i) {
    std::snprintf(key, sizeof key, "%08x-0000-4000-8000-000000000000", i);
    auto& audit = m.documents[key].audit;
    // Filled audit stamps give the entries the size they have in real use; empty entries would
    // make the file smaller than the check below asks for.
    audit.created_by = audit.updated_by = "本机用户";
    audit.created_at = audit.updated_at = 1'765'800'000'000ull;
  }
  auto bytes = properties::encoded(m);
  ASSERT_TRUE(bytes) << bytes.error().message();
  // The floor is 8 * 1024 * 1024 = 8,388,608 bytes. It makes sure that the save below really deals
  // with a manifest beyond 8 MiB.
  EXPECT_GT(bytes->size(), 8u * 1024 * 1024);
  write_file(dir / kManifest, *bytes);
  auto out = save(id, "two");
  ASSERT_TRUE(std::holds_alternative<WrittenOutcome>(out.value));
  EXPECT_FALSE(std::get<WrittenOutcome>(out.value).properties_notice);
  // The save updates the entry of a note that is already listed, so the count stays at the limit
  // and does not pass it.
  EXPECT_EQ(manifest()["documents"].size(), 50'000u);
}

// The parse of the manifest is kept between saves; a manifest changed by
// anyone else, even in place with its size and modification time kept, is
// read again, and the next save stamps on top of it.
TEST_F(PropertyStore, AManifestChangedOutsideTheStoreIsReadAgain) {
  struct Case {
    const char* name;
    bool in_place;
  };
  // The two cases defeat different ways of noticing a change: the first keeps the size and the
  // modification time, the second puts another file in the manifest's place.
  for (const Case c : {Case{"in place, same size, old mtime", true}, Case{"renamed over", false}}) {
    SCOPED_TRACE(c.name);
    const auto id = make(std::string(c.in_place ? "p.md" : "r.md"), "one");
    save(id, "two");
    const std::string path = dir / kManifest;
    // The loaded bytes are compared with the file on every read, so a kept parse that no longer
    // matches fails even when its revision happens to agree.
    const auto read_revision = [&] {
      auto loaded = properties::manifest_at(store->scope(), properties::kManifestFile, "vault");
      EXPECT_TRUE(loaded) << loaded.error().message();
      EXPECT_EQ(loaded->bytes, read_file(path));
      return loaded ? loaded->manifest.manifest_revision : 0;
    };
    const auto revision = read_revision();
    ASSERT_GT(revision, 0u);
    // Past the clock's tick, so the file's status alone now stands for it.
    ::usleep(30'000);
    // Two reads follow the wait so that a parse kept from the first can answer the second; the
    // change below then meets a parse that is in use.
    EXPECT_EQ(read_revision(), revision);
    EXPECT_EQ(read_revision(), revision);

    std::string bytes = read_file(path);
    const std::string from = "\"manifestRevision\":" + std::to_string(revision);
    // The edit must not change the number of digits, or the file's size would give it away. 4
    // becomes 5, but 9 becomes 8 and 19 becomes 18, since adding one to 9 would need a second
    // digit.
    const std::uint64_t edited = revision % 10 == 9 ? revision - 1 : revision + 1;
    const std::string to = "\"manifestRevision\":" + std::to_string(edited);
    ASSERT_EQ(from.size(), to.size());
    bytes.replace(bytes.find(from), from.size(), to);
    if (c.in_place) {
      ASSERT_TRUE(core::testing::rewrite_keeping_times(path, bytes));
    } else {
      write_file(path + ".other", bytes);
      fs::rename(path + ".other", path);
    }
    EXPECT_EQ(read_revision(), edited);
    save(id, "three");
    // The save must count on from the edited number. Starting from the parse it had kept would
    // give revision + 1 and silently undo the outside change.
    EXPECT_EQ(manifest()["manifestRevision"], edited + 1);
    EXPECT_EQ(read_revision(), edited + 1);
    // An edit hands the kept parse over and keeps its successor: the next
    // edit and read start from what is on disk.
    ASSERT_TRUE(store->touch_property_audit(id));
    // The check stands between two edits so that a read meets the parse left by the first. It
    // writes nothing, hence the sum below: edited + 1 from the save and one more for each of the
    // two stamps.
    ASSERT_TRUE(store->validate_property_manifest());
    ASSERT_TRUE(store->touch_property_audit(id));
    EXPECT_EQ(manifest()["manifestRevision"], edited + 3);
    EXPECT_EQ(read_revision(), edited + 3);
  }
}

// Counts the opens of the vault's manifest.
class ManifestOpens final : public SysPort {
 public:
  int openat(int dir, const char* name, int flags, mode_t mode) override {
    // The exact name is compared, so temporary files and the journal do not count; the open itself
    // is passed on unchanged.
    if (std::string_view(name) == kManifest) ++count;
    return SysPort::openat(dir, name, flags, mode);
  }
  int count = 0;
};

// Once the manifest's status has settled, a kept parse answers a read and
// an edit from that status without opening the file; a write by another
// process, renamed over or in place at the same size with its old
// modification time, is still read before either.
TEST_F(PropertyStore, AKeptParseAnsweredByStatusStillSeesAnotherProcesssWrite) {
  const std::string root = dir.path();
  const std::string path = dir / kManifest;
  const auto id = make("k.md", "one");
  save(id, "two");
  const auto read_revision = [&] {
    auto loaded = properties::manifest_at(store->scope(), properties::kManifestFile, "vault");
    EXPECT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->bytes, read_file(path));
    return loaded ? loaded->manifest.manifest_revision : 0;
  };
  // Reads until one is answered unopened: the status has settled and been
  // seen settled. Bounded only against a hang.
  const auto until_kept = [&] {
    ManifestOpens opens;
    ScopedSysPort installed(opens);
    for (int i = 0; i < 10'000; ++i) {
      // The counter is compared around a single read. Equal numbers mean that the store answered
      // without opening the manifest, which is the state the tests below have to start from.
      const int before = opens.count;
      (void)read_revision();
      if (opens.count == before) return true;
      ::usleep(1'000);
    }
    return false;
  };
  const auto revision_on_disk = [&]() -> std::uint64_t { return manifest()["manifestRevision"]; };
  // The change is made in another process, so nothing held in this process's memory can learn of
  // it; the file itself is the only trace. The new number has as many digits as the old one, as
  // the unchanged size requires.
  const auto rewrite_in_place = [&] {
    testing::as_second_process([&] {
      std::string bytes = read_file(path);
      const std::uint64_t revision = revision_on_disk();
      const std::string from = "\"manifestRevision\":" + std::to_string(revision);
      const std::string to = "\"manifestRevision\":" +
                             std::to_string(revision % 10 == 9 ? revision - 1 : revision + 1);
      bytes.replace(bytes.find(from), from.size(), to);
      if (!core::testing::rewrite_keeping_times(path, bytes)) ::_exit(2);
    });
  };
  // The other store commits in the regular way and adds one to the revision, while this store is
  // not told.
  const auto commit_elsewhere = [&] {
    testing::as_second_process([&] {
      auto other = DocumentStore::open(root);
      if (!other || !(*other)->touch_property_audit(id)) ::_exit(2);
    });
  };
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  for (const Case& c : {Case{"another store's commit", commit_elsewhere},
                        Case{"in place, same size, old mtime", rewrite_in_place}}) {
    SCOPED_TRACE(c.name);
    // The store must be answering from the kept parse when the write comes. Without this wait it
    // might open the file anyway, and the test would pass without testing anything.
    ASSERT_TRUE(until_kept());
    c.write();
    // The number is taken from the file and not computed, because the rewrite in place may lower
    // the revision while a commit raises it.
    const std::uint64_t written = revision_on_disk();
    EXPECT_EQ(read_revision(), written);

    ASSERT_TRUE(until_kept());
    c.write();
    const std::uint64_t again = revision_on_disk();
    // This time no read comes between the outside write and the edit, so the edit itself has to
    // notice that its kept parse is out of date. Losing the other write would show as a wrong
    // revision.
    ASSERT_TRUE(store->touch_property_audit(id));
    EXPECT_EQ(revision_on_disk(), again + 1);
    EXPECT_EQ(read_revision(), again + 1);
  }
}

// An edit right after a read, before the file's status has settled, may
// start from the parse that read kept, but only while the file's status is
// the one read: a file changed outside meanwhile is edited as it now is.
TEST_F(PropertyStore, AnEditRightAfterARead) {
  struct Case {
    const char* name;
    bool changed;
    bool in_place;
  };
  for (const Case c : {Case{"unchanged", false, false}, Case{"in place, same size", true, true},
                       Case{"renamed over", true, false}}) {
    SCOPED_TRACE(c.name);
    // Each case gets a note of its own in the same vault: e-u.md for the unchanged one, e-p.md for
    // in place and e-r.md for renamed over.
    const auto id =
        make(std::string("e-") + (c.changed ? (c.in_place ? "p" : "r") : "u") + ".md", "one");
    save(id, "two");
    const std::string path = dir / kManifest;
    // This is the read that keeps the parse. No wait follows, so the edit below comes while the
    // file's status may still be too recent to be relied on alone.
    ASSERT_TRUE(store->validate_property_manifest());
    const std::uint64_t revision = manifest()["manifestRevision"];
    std::uint64_t expected = revision + 1;
    if (c.changed) {
      std::string bytes = read_file(path);
      const std::string from = "\"manifestRevision\":" + std::to_string(revision);
      const std::uint64_t edited = revision % 10 == 9 ? revision - 1 : revision + 1;
      const std::string to = "\"manifestRevision\":" + std::to_string(edited);
      bytes.replace(bytes.find(from), from.size(), to);
      if (c.in_place) {
        // The file is opened without truncation and overwritten from the start with equally many
        // bytes, so inode and size stay. Unlike in the tests above, the file's times are not put
        // back.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
      } else {
        write_file(path + ".other", bytes);
        fs::rename(path + ".other", path);
      }
      // The edit must build on the outside number: from revision 2 the file is changed to 3, and
      // the edit then gives 4. In the unchanged case it simply gives 3.
      expected = edited + 1;
    }
    auto touched = store->touch_property_audit(id);
    ASSERT_TRUE(touched) << touched.error().message();
    EXPECT_EQ(manifest()["manifestRevision"], expected);
  }
}

// Kills the process before the n-th call that changes a file; counts them.
class KillAtChange final : public SysPort {
 public:
  // The number says how many changes may still happen: 0 kills before the first one, 2 lets two
  // through and kills before the third.
  explicit KillAtChange(int n) : left_(n) {}
  int openat(int dir, const char* name, int flags, mode_t mode) override {
    // Opens that only read are not counted. An open that may create, truncate or write is, because
    // it can already change what another process finds.
    if ((flags & (O_CREAT | O_WRONLY | O_RDWR | O_TRUNC)) != 0) step();
    return SysPort::openat(dir, name, flags, mode);
  }
  int mkdirat(int dir, const char* name, mode_t mode) override {
    step();
    return SysPort::mkdirat(dir, name, mode);
  }
  int unlinkat(int dir, const char* name, int flags) override {
    step();
    return SysPort::unlinkat(dir, name, flags);
  }
  int renameat(int a, const char* from, int b, const char* to) override {
    step();
    return SysPort::renameat(a, from, b, to);
  }
  int renameat2(int a, const char* from, int b, const char* to, unsigned flags) override {
    step();
    return SysPort::renameat2(a, from, b, to, flags);
  }
  int linkat(int a, const char* from, int b, const char* to, int flags) override {
    step();
    return SysPort::linkat(a, from, b, to, flags);
  }
  // As in the other overrides, the step comes before the real call, so the file is left just as
  // the previous change made it.
  ssize_t write(int fd, const void* buffer, std::size_t size) override {
    step();
    return SysPort::write(fd, buffer, size);
  }
  int fsync(int fd) override {
    step();
    return SysPort::fsync(fd);
  }
  int fdatasync(int fd) override {
    step();
    return SysPort::fdatasync(fd);
  }

 private:
  void step() {
    // SIGKILL cannot be caught, so no destructor or clean-up runs, as in a real crash. After the
    // count has passed zero it stays negative and the process is left alone.
    if (left_-- == 0) ::kill(::getpid(), SIGKILL);
  }
  int left_;
};

// The first rename of a vault without a manifest creates it. Killed before
// each change it makes, the vault still answers every command that reads
// the manifest.
TEST(FirstManifest, AKillAtAnyStepOfItsCreationNeverWedgesTheVault) {
  constexpr int kMaxSteps = 400;
  bool finished = false;
  // Each round starts from a fresh vault and lets one more change through. The loop ends with the
  // first child that finishes by itself, which means that every kill point before it has been
  // tried.
  for (int n = 0; n < kMaxSteps && !finished; ++n) {
    SCOPED_TRACE("killed before change " + std::to_string(n));
    TempDir dir;
    // The file is written directly and not created through the store, because creating it there
    // would already make a manifest.
    write_file(dir / "a.md", "alpha");
    {
      // Listing here does the first-time work of the vault in advance, so the changes counted in
      // the child belong to the rename. The check after this block confirms that a listing makes
      // no manifest.
      auto store = DocumentStore::open(dir.path());
      ASSERT_TRUE(store);
      ASSERT_TRUE((*store)->list(std::nullopt));
    }
    ASSERT_FALSE(fs::exists(dir / kManifest));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto store = DocumentStore::open(dir.path());
      if (!store) ::_exit(3);
      auto listed = (*store)->list(std::nullopt);
      if (!listed || listed->empty() || !(*listed)[0].object_ref) ::_exit(4);
      const std::string id = (*listed)[0].object_ref->stable_id;
      // The port is installed after the child's own listing, so change number n is counted from
      // the start of the rename.
      KillAtChange port(n);
      ScopedSysPort installed(port);
      (void)(*store)->rename_document(id, "b.md");
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A normal exit means that the rename needed no more than n changes. Codes 3 and 4 would mean
    // that the child never reached the rename, so anything but 0 fails the test.
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
      finished = true;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    auto store = DocumentStore::open(dir.path());
    ASSERT_TRUE(store) << store.error().to_json_text();
    auto listed = (*store)->list(std::nullopt);
    ASSERT_TRUE(listed) << listed.error().to_json_text();
    ASSERT_EQ(listed->size(), 1u);
    const std::string id = (*listed)[0].object_ref->stable_id;
    // The identity is used here, because the note may be called a.md or b.md depending on where
    // the child died. Each command that follows needs a readable manifest.
    auto renamed = (*store)->rename_document(id, "c.md");
    ASSERT_TRUE(renamed) << renamed.error().to_json_text();
    auto created = (*store)->create_with_initial_identity("d.md", "delta", true, std::nullopt,
                                                          std::nullopt, std::nullopt);
    ASSERT_TRUE(created) << created.error().to_json_text();
    ASSERT_TRUE((*store)->duplicate_document(id));
    auto properties = (*store)->list_properties();
    ASSERT_TRUE(properties) << properties.error().to_json_text();
    // Three documents are expected: the renamed note, the created one and the duplicate of the
    // first.
    EXPECT_EQ(properties->size(), 3u);
    EXPECT_FALSE(fs::is_empty(dir / kManifest));
  }
  EXPECT_TRUE(finished) << "the rename needs more than " << kMaxSteps << " changes";
}

// An empty manifest, as a creation cut short by an older build leaves it,
// is no manifest yet; the next commit replaces it.
TEST_F(PropertyStore, AnEmptyManifestFileReadsAsNoneAndTheNextCommitReplacesIt) {
  write_file(dir / kManifest, "");
  // No bytes at all are treated like an absent file: revision 0 and no documents. That differs
  // from text that is not a manifest, which other tests see refused as corrupt.
  auto loaded = properties::manifest_at(store->scope(), kManifest, "vault");
  ASSERT_TRUE(loaded) << loaded.error().to_json_text();
  EXPECT_EQ(loaded->manifest.manifest_revision, 0u);
  EXPECT_TRUE(loaded->manifest.documents.empty());
  const auto id = make("a.md", "one");
  EXPECT_EQ(manifest()["manifestRevision"], 1);
  EXPECT_TRUE(manifest()["documents"].contains(id));
  // The first creation still loses cleanly to one that got there first.
  TempDir other;
  auto scope = VaultScope::bind(other.path());
  ASSERT_TRUE(scope);
  write_file(other / kManifest, "{}");
  // Passing no expected manifest says "create it", so a file that is already there must be
  // reported and left alone. Overwriting it would lose the entries of whoever came first.
  auto raced = properties::commit_manifest(*scope, kManifest, std::nullopt, "{\"x\":1}");
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().code(), StoreErrorCode::TargetExists);
  EXPECT_EQ(read_file(other / kManifest), "{}");
  // The folder must hold nothing but the manifest, which shows that the refused commit also
  // removed any temporary file it had made.
  for (const auto& e : fs::directory_iterator(other.path())) {
    EXPECT_EQ(e.path().filename(), kManifest) << "left behind: " << e.path();
  }
}

TEST_F(PropertyStore, LifecycleHooks) {
  const auto id = make("a.md", "one");
  auto first = manifest();
  const auto& audit = first["documents"][id]["audit"];
  EXPECT_EQ(audit["createdBy"], "本机用户");
  // Creation stamps both members with the same time, so an entry that has not been touched since
  // can be recognized by their being equal.
  EXPECT_EQ(audit["createdAt"], audit["updatedAt"]);
  EXPECT_EQ(first["manifestRevision"], 1);
  // A renamed document without entry gets one with only the update stamp.
  const std::string lone = "00000000-0000-4000-8000-000000000001";
  // The identity belongs to no file in this vault; the stamp works on the manifest entry alone.
  // The creation members stay null because nobody recorded that creation.
  ASSERT_TRUE(store->touch_property_audit(lone));
  auto touched = manifest();
  EXPECT_TRUE(touched["documents"][lone]["audit"]["createdAt"].is_null());
  EXPECT_EQ(touched["documents"][lone]["audit"]["updatedBy"], "本机用户");
  EXPECT_EQ(touched["manifestRevision"], 2);
  // A copy takes the values, not the audit.
  auto action = properties::decode_action(
      core::parse_json(R"({"action":"present","hidden":["tags"],"pinned":[],"summaryHidden":true})")
          .value());
  // A patch needs the revision and hash of a current read, and the stamp above has just raised the
  // revision, so the snapshot is taken here and not earlier.
  auto snap = store->read_properties(id);
  ASSERT_TRUE(snap && action);
  ASSERT_TRUE(store->patch_properties(id, snap->manifest_revision, snap->source_hash, *action));
  const std::string copy = "00000000-0000-4000-8000-000000000002";
  ASSERT_TRUE(store->copy_properties(id, copy));
  auto copied = manifest()["documents"][copy];
  EXPECT_EQ(copied["hidden"], Json::array({"tags"}));
  EXPECT_EQ(copied["summaryHidden"], true);
  // The copy has creation stamps of its own, which shows that it was registered as a new document
  // and did not simply share the source's entry.
  EXPECT_FALSE(copied["audit"]["createdAt"].is_null());
  EXPECT_EQ(copied["audit"]["createdBy"], "本机用户");
  // Creating under an identity whose audit exists changes nothing.
  const auto before = read_file(dir / kManifest);
  // Equal bytes mean more than an unchanged entry: the revision did not move either, so repeating
  // the call does not make other readers' expectations stale.
  ASSERT_TRUE(store->initialize_property_audit(id));
  EXPECT_EQ(read_file(dir / kManifest), before);
  EXPECT_FALSE(journal());
  // A corrupt manifest refuses the check the structural operations run first.
  write_file(dir / kManifest, "[]");
  EXPECT_EQ(store->validate_property_manifest().error().message(),
            "property manifest corrupt; originals retained");
}

// This store's renames with another store changing the manifest between
// them, from another process or beside it in this one: every change of
// either stays, and the file stays the manifest's own encoding of itself.
TEST_F(PropertyStore, RenamesBesideAnotherStoresChangesLoseNothing) {
  const std::string root = dir.path();
  const auto a = make("a.md", "one");
  const auto b = make("b.md", "two");
  const std::string path = dir / kManifest;
  // Another store's changes: a rename of b and a copy of b's entry.
  const auto others_changes = [&](DocumentStore& other, const std::string& copy) {
    // The new name depends on the current one, so this can run once for each case: b.md becomes
    // b2.md and then b.md again. The rename and the copy are two commits, which explains the step
    // of 2 checked below.
    const auto name = other.document_name(b);
    return name && other.rename_document(b, *name == "b.md" ? "b2.md" : "b.md") &&
           other.copy_properties(b, copy);
  };
  const auto in_another_process = [&](const std::string& copy) {
    testing::as_second_process([&] {
      auto other = DocumentStore::open(root);
      if (!other || !others_changes(**other, copy)) ::_exit(2);
    });
  };
  const auto beside_in_this_process = [&](const std::string& copy) {
    auto other = DocumentStore::open(root);
    ASSERT_TRUE(other);
    ASSERT_TRUE(others_changes(**other, copy));
  };
  // The bytes are compared with a full encoding of what they decode to. A write that splices one
  // entry into older text would show here if it left a wrong order, a stray comma or a missing
  // default.
  const auto canonical = [&] {
    const std::string bytes = read_file(path);
    auto decoded = properties::decode_manifest(bytes);
    EXPECT_TRUE(decoded);
    return decoded && properties::encode_manifest(*decoded).value() == bytes;
  };
  const auto rename_a = [&] {
    const auto name = store->document_name(a);
    ASSERT_TRUE(name);
    auto renamed = store->rename_document(a, *name == "a.md" ? "a2.md" : "a.md");
    ASSERT_TRUE(renamed) << renamed.error().to_json_text();
    // A rename reports trouble with the properties as a notice and not as an error, so success
    // alone would not show that the entry was stamped.
    EXPECT_FALSE(renamed->properties_notice);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> elsewhere;
    const char* copy;
  };
  for (const Case& c :
       {Case{"another process", in_another_process, "00000000-0000-4000-8000-00000000000a"},
        Case{"another store in this process", beside_in_this_process,
             "ffffffff-0000-4000-8000-00000000000b"}}) {
    SCOPED_TRACE(c.name);
    // Twice, so the next rename would encode a's entry alone into the text
    // this store wrote.
    rename_a();
    rename_a();
    // The revision is noted after this store's last write; all later numbers are counted from it:
    // + 2 for the other store, + 1 for each of three rounds, then one for the new note and one for
    // the last rename.
    const std::uint64_t ours = manifest()["manifestRevision"];
    c.elsewhere(c.copy);
    Json theirs = manifest();
    ASSERT_EQ(theirs["manifestRevision"], ours + 2);
    ASSERT_TRUE(theirs["documents"].contains(c.copy));
    for (int round = 1; round <= 3; ++round) {
      // First the audit step alone, without the check a rename runs before
      // it (which reads the file again).
      if (round == 1) {
        auto touched = store->touch_property_audit(a);
        ASSERT_TRUE(touched) << touched.error().message();
      } else {
        rename_a();
      }
      Json now = manifest();
      EXPECT_EQ(now["manifestRevision"], ours + 2 + round);
      // Two stamps can fall within the same tick of the clock, so the time may stay equal but must
      // not go back.
      EXPECT_GE(now["documents"][a]["audit"]["updatedAt"].get<std::uint64_t>(),
                theirs["documents"][a]["audit"]["updatedAt"].get<std::uint64_t>());
      // The entry of a is the one that a round may change. It is removed from both sides, and the
      // rest, including the other store's copy, has to match exactly.
      now["documents"].erase(a);
      theirs["documents"].erase(a);
      EXPECT_EQ(now["documents"], theirs["documents"]);
      EXPECT_TRUE(canonical());
      theirs = manifest();
    }
    // A new note's entry, added through the journal, and a rename after it.
    const auto fresh = make(std::string("n-") + (c.copy[0] == '0' ? "p" : "s") + ".md", "new");
    Json created = manifest();
    EXPECT_EQ(created["manifestRevision"], ours + 6);
    EXPECT_EQ(created["documents"][fresh]["audit"]["createdBy"], "本机用户");
    created["documents"].erase(fresh);
    EXPECT_EQ(created["documents"], theirs["documents"]);
    EXPECT_TRUE(canonical());
    // The entry is remembered before the rename, because a write that starts from text older than
    // the note's creation would drop it or change it.
    const Json fresh_entry = manifest()["documents"][fresh];
    rename_a();
    EXPECT_EQ(manifest()["manifestRevision"], ours + 7);
    EXPECT_EQ(manifest()["documents"][fresh], fresh_entry);
    EXPECT_TRUE(canonical());
  }
}

// Both steps must succeed, so this is meant for actions known to be well formed; whether they can
// be applied is still decided by the patch.
properties::PropertyAction act(const char* text) {
  return properties::decode_action(core::parse_json(text).value()).value();
}

TEST_F(PropertyStore, ReadsPatchesAndListings) {
  // The upper-case ending still makes this a note: the format below is "md", and its properties
  // are written into the front matter.
  const auto id = make("Note.MD", "---\ntitle: old\n---\nbody\n");
  write_file(dir / "r.pdf", "%PDF");
  ASSERT_TRUE(store->list(std::nullopt));
  auto snap = store->read_properties(id);
  ASSERT_TRUE(snap) << snap.error().to_json_text();
  EXPECT_EQ(snap->format, "md");
  EXPECT_EQ(snap->fields.size(), 34u);
  EXPECT_EQ(snap->scope, "vault");
  EXPECT_EQ(snap->source_hash, content_hash(*snap->markdown));

  auto patched =
      store->patch_properties(id, snap->manifest_revision, snap->source_hash,
                              act(R"({"action":"setValue","key":"tags","value":["a","b"]})"));
  ASSERT_TRUE(patched) << patched.error().to_json_text();
  // The new line goes to the end of the front matter, and the lines that were there, like the
  // body, keep their bytes.
  EXPECT_EQ(read_file(dir / "Note.MD"), "---\ntitle: old\ntags: [\"a\",\"b\"]\n---\nbody\n");
  EXPECT_EQ(patched->manifest_revision, snap->manifest_revision + 1);
  EXPECT_EQ(patched->document.overrides, (properties::KeySet{"tags"}));
  // For a note the value lives in its text. The manifest records only that the key was set by
  // hand, so there are not two copies that could disagree.
  EXPECT_TRUE(patched->document.values.empty());
  EXPECT_FALSE(journal());

  // The old expectations are stale now.
  auto stale = store->patch_properties(id, snap->manifest_revision, snap->source_hash,
                                       act(R"({"action":"restoreExtracted","key":"tags"})"));
  // The patch above changed both the revision and the text, so neither expectation holds any more.
  // The caller has to read again before trying anew.
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "PROPERTY_CONFLICT: 文档或属性已变化；请重新加载后比较");

  // A field created on a note never rewrites its text.
  const auto text = read_file(dir / "Note.MD");
  auto created = store->patch_properties(
      id, patched->manifest_revision, patched->source_hash,
      act(R"({"action":"createField","field":{"id":"k","key":"k","label":"K","kind":"text","layer":"custom"}})"));
  ASSERT_TRUE(created);
  EXPECT_EQ(read_file(dir / "Note.MD"), text);
  // A front matter that cannot be edited refuses and writes nothing.
  write_file(dir / "Note.MD", "---\n- x\n---\n");
  // The file was changed behind the store, so a fresh snapshot is needed; with the old one the
  // patch would be refused as a conflict and the front matter would not be reached.
  auto fresh = store->read_properties(id);
  ASSERT_TRUE(fresh);
  auto refused = store->patch_properties(id, fresh->manifest_revision, fresh->source_hash,
                                         act(R"({"action":"setValue","key":"title","value":"t"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "complex frontmatter requires source edit");

  // Other documents keep their values in the manifest.
  auto listed = store->list_properties();
  ASSERT_TRUE(listed) << listed.error().to_json_text();
  ASSERT_EQ(listed->size(), 2u);
  // The order of the listing is not assumed, so the PDF is looked up by its name.
  const auto& pdf = listed->at(0).file_name == "r.pdf" ? listed->at(0) : listed->at(1);
  EXPECT_FALSE(pdf.markdown);
  // For a file that is no note the hash member holds a text beginning with "revision:" and not a
  // hash of its content. It is passed back to the patch in the same way.
  EXPECT_TRUE(pdf.source_hash.starts_with("revision:"));
  EXPECT_EQ(pdf.byte_size, 4u);
  auto on_pdf = store->patch_properties(pdf.stable_id, pdf.manifest_revision, pdf.source_hash,
                                        act(R"({"action":"setValue","key":"title","value":"t"})"));
  ASSERT_TRUE(on_pdf);
  EXPECT_EQ(on_pdf->document.values.at("title"), "t");
  EXPECT_EQ(read_file(dir / "r.pdf"), "%PDF");

  // 101 folders are more than one listing visits.
  for (int i = 0; i < 100; ++i) fs::create_directories(dir / ("d" + std::to_string(i)));
  // The limit refuses the whole listing; a shortened one would look complete to the caller.
  auto too_many = store->list_properties();
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "属性查找目录超过本轮上限，请缩小知识库");
}

}  // namespace
}  // namespace ostrel::kb

namespace ostrel::kb {
namespace {

TEST(LocalPropertyStore, EntriesRevisionsAndRefusals) {
  TempDir dir;
  auto store = properties::LocalPropertyStore::open(dir.path());
  ASSERT_TRUE(store);
  auto empty = store->retained();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->scope, "local-files");
  // Reading with no file yet gives an empty manifest at revision 0, so callers need no special
  // case before the first document.
  EXPECT_EQ(empty->manifest_revision, 0u);
  const std::string id = "8D1F4C2A3B5E4F6A9C7D1E2F3A4B5C6D";  // simple form, capitals
  ASSERT_TRUE(store->initialize(id));
  const auto file = dir / "knowledge-content-properties.json";
  const auto first = read_file(file);
  auto m = core::parse_json(first).value();
  EXPECT_EQ(m["manifestRevision"], 1);
  EXPECT_EQ(m["scope"], "local-files");
  // The entry is found under the identity exactly as it was passed in, capitals and missing
  // hyphens included; it is not rewritten to the usual form.
  EXPECT_EQ(m["documents"][id]["audit"]["createdBy"], "本机导入用户");
  EXPECT_EQ(m["documents"][id]["audit"]["createdAt"], m["documents"][id]["audit"]["updatedAt"]);
  ASSERT_TRUE(store->initialize(id));
  EXPECT_EQ(read_file(file), first);

  const auto set =
      properties::decode_action(
          core::parse_json(R"({"action":"setValue","key":"title","value":"t"})").value())
          .value();
  // The first initialize raised the revision to 1, so a patch that expects 0 is refused; the same
  // action with 1 goes through and leads to 2.
  auto stale = store->patch(id, 0, set);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "PROPERTY_CONFLICT: metadata changed");
  ASSERT_TRUE(store->patch(id, 1, set));
  auto read = store->read(id, {"a.pdf", "h", "1:2", 2, 1, std::nullopt});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->manifest_revision, 2u);
  EXPECT_EQ(read->document.values.at("title"), "t");

  write_file(file, "corrupt");
  auto bad_id = store->patch("not-a-uuid", 2, set);
  // The manifest on disk is corrupt at this point, yet the message concerns the identity: that
  // check comes before the file's content can matter.
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().message(), "invalid local identity");
  write_file(
      file,
      R"({"schemaVersion":1,"manifestRevision":0,"scope":"vault","customDefinitions":[],"typeProfileOverrides":{},"documents":{}})");
  // This text is a well-formed manifest, but its scope is "vault". The refusal keeps a vault's
  // manifest from being taken for that of the local files.
  EXPECT_EQ(store->retained().error().message(), "property scope mismatch");
}

// First opens write their one new entry beside the ones kept from the last
// write; whatever else changed the file in between (a patch, a second store
// on the same folder, a hand edit, a failed open), each file written is the
// whole-manifest encoding of what it holds, with every entry it should have.
TEST(LocalPropertyStore, FirstOpensKeepTheFileInItsFormWhateverChangedItBetween) {
  TempDir dir;
  auto store = properties::LocalPropertyStore::open(dir.path());
  auto other = properties::LocalPropertyStore::open(dir.path());
  ASSERT_TRUE(store && other);
  const auto file = dir / "knowledge-content-properties.json";
  // The number is written as eight hex digits, so the identities sort in the order of their
  // numbers and a step can choose where its entry lands.
  const auto id = [](int n) {
    char text[37];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-000000000000", n);
    return std::string(text);
  };
  // The value has an accented letter and quotation marks, so the text of the patched entry
  // contains escapes that later writes must carry over correctly.
  const auto set =
      properties::decode_action(
          core::parse_json(R"({"action":"setValue","key":"title","value":"\u00e9 \"t\""})").value())
          .value();
  std::set<std::string> expected;
  std::uint64_t revision = 0;
  enum class Between { nothing, patch, other_store, hand_edit, refused };
  // The numbers are out of order on purpose: 5 comes first, 3 goes before it, 9 behind it and
  // later ones in between. The second member is what happens just before that step, so kept text
  // meets each kind of change.
  const std::vector<std::pair<int, Between>> steps = {
      {5, Between::nothing}, {3, Between::nothing},     {9, Between::patch},
      {1, Between::nothing}, {7, Between::other_store}, {2, Between::hand_edit},
      {8, Between::refused}, {4, Between::nothing},     {6, Between::patch}};
  for (const auto& [n, between] : steps) {
    SCOPED_TRACE(n);
    switch (between) {
      case Between::nothing: break;
      case Between::patch:
        // The smallest identity so far is patched: 3 before step 9, and 1 before step 6. The last
        // read of the test relies on the second of these.
        ASSERT_TRUE(store->patch(*expected.begin(), revision, set));
        ++revision;
        break;
      case Between::other_store:
        // Adding 100 keeps this identity apart from those of the steps; for 7 it is 107, or
        // 0000006b in hex, which sorts behind them all.
        ASSERT_TRUE(other->initialize(id(100 + n)));
        expected.insert(id(100 + n));
        ++revision;
        break;
      case Between::hand_edit: {
        // The same manifest with white space and another revision.
        auto m = core::parse_json(read_file(file)).value();
        // Both the layout and the number change, so text kept from the last write fits neither.
        // The next initialize must return to the compact form and count on from this revision.
        m["manifestRevision"] = ++revision;
        write_file(file, m.dump(2));
        break;
      }
      case Between::refused: {
        // The refused call must leave no trace on disk, and the initialize after it shows that the
        // failure did not spoil what the store keeps for its next write.
        const auto before = read_file(file);
        auto refused = store->initialize("not-a-uuid");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "invalid property identity");
        EXPECT_EQ(read_file(file), before);
        break;
      }
    }
    ASSERT_TRUE(store->initialize(id(n)));
    expected.insert(id(n));
    ++revision;
    const auto bytes = read_file(file);
    auto parsed = properties::decode_manifest(bytes);
    ASSERT_TRUE(parsed);
    // The file has to equal a full encoding of its own content, however it was put together; the
    // revision and the set of identities below show that nothing was lost or counted twice.
    EXPECT_EQ(properties::encode_manifest(*parsed).value(), bytes);
    EXPECT_EQ(parsed->manifest_revision, revision);
    std::set<std::string> held;
    for (const auto& [key, document] : parsed->documents) held.insert(key);
    EXPECT_EQ(held, expected);
    EXPECT_EQ(parsed->documents.at(id(n)).audit.created_by, "本机导入用户");
  }
  auto patched = store->read(*expected.begin(), {"a.pdf", "h", "1:2", 2, 1, std::nullopt});
  ASSERT_TRUE(patched);
  // The value must come back as one accented letter and plain quotation marks, after the entry was
  // written again with the sixth document's.
  EXPECT_EQ(patched->document.values.at("title"), "\u00e9 \"t\"");
}

}  // namespace
}  // namespace ostrel::kb
