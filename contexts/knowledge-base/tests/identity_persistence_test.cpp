// Loading and flushing the identity registry on real vault folders: the
// recovery table, the move fence, archives of superseded files, the backup
// rotation, and injected failures of the file steps.
#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

#include "contexts/knowledge-base/identity/identity_journal.hpp"
#include "contexts/knowledge-base/identity/identity_persistence.hpp"
#include "contexts/knowledge-base/tests/test_support.hpp"
#include "contexts/knowledge-base/vault_fs/disk_full.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"

namespace ostrel::kb::identity {
namespace {

using namespace ostrel::kb::testing;

// Both ids have the UUIDv4 shape: the third group starts with 4 and the fourth with 8 or 9. The
// peek test shows why this matters, since an id whose third group starts with 1 gets no answer
// there.
constexpr std::string_view kIdA = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kIdB = "aaaaaaaa-bbbb-4ccc-9ddd-eeeeeeeeeeee";
// The operation a move marker names. The same text is the folder under cross-vault-moves that
// holds the snapshot, so marker and folder must agree.
constexpr std::string_view kOperation = "0b5e7d4c-3a2f-4e1d-8c9b-7a6f5e4d3c2b";
constexpr std::string_view kNotJson = "the identity registry is not valid JSON";

// Uses EXPECT, not ASSERT, because a fatal gtest assertion needs a function that returns void. No
// note has to exist on disk for a path to be assigned.
std::string registry_with(std::initializer_list<std::string_view> paths) {
  auto registry = *IdentityRegistry::empty();
  for (auto path : paths) EXPECT_TRUE(registry.assign(path, std::nullopt));
  return *registry.pretty_bytes();
}

// The schema 1 text has no vaultInstanceId, and a load of it comes back dirty even when it is the
// live file.
std::string v1_file() {
  return R"({"schemaVersion":1,"revision":4,"entries":{"old.md":{"stableId":")" +
         std::string(kIdA) + R"(","revision":4}}})";
}

// This format has its own version key, schemaRevision, and a list of entries instead of a map
// keyed by path. Unlike schema 1, it loads clean when it is the live file.
std::string legacy_file(std::string_view path = "legacy.md") {
  return R"({"schemaRevision":2,"entries":[{"canonicalFileId":")" + std::string(kIdB) +
         R"(","exactPath":")" + std::string(path) + R"(","lifecycle":"active"}]})";
}

// Joins code, message and path so that one comparison checks all three. An error without a path
// ends in "-", as in "config-corrupt|invalid migration marker|-".
std::string error_text(const StoreError& e) {
  return std::string(code_text(e.code())) + "|" + e.message() + "|" + e.path().value_or("-");
}

// gtest builds a new fixture object for each test, so every test starts with its own vault folder
// holding nothing but an empty .ostrel.
class IdentityPersistence : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir_ / ".ostrel"); }

  std::string at(std::string_view rel) const { return dir_ / rel; }
  // Creates the parent folders first, so a test can place a file deep under .ostrel, such as a
  // move snapshot, in one call.
  void put(std::string_view rel, std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(at(rel)).parent_path());
    write_file(at(rel), bytes);
  }
  bool exists(std::string_view rel) const { return std::filesystem::exists(at(rel)); }
  VaultScope scope() const { return bind_or_die(dir_.path()); }
  // The streamed error_text runs only when the expectation fails, so error() is not called on a
  // good result. After a failure the test goes on with an empty registry instead of dereferencing
  // a missing one.
  IdentityRegistry load_ok() {
    auto loaded = IdentityRegistry::load(scope());
    EXPECT_TRUE(loaded) << error_text(loaded.error());
    return loaded ? std::move(*loaded) : *IdentityRegistry::empty();
  }
  // The "<ok>" of a load that unexpectedly succeeds cannot equal a code|message|path text, so the
  // comparison in the test fails visibly.
  std::string load_error() {
    auto loaded = IdentityRegistry::load(scope());
    return loaded ? "<ok>" : error_text(loaded.error());
  }
  // A conflicts folder that was never created counts as empty, which lets a test state that
  // nothing was archived without first checking for the folder.
  std::set<std::string> conflicts() const {
    const std::string folder = at(kConflictsDir);
    return std::filesystem::exists(folder) ? names_in(folder) : std::set<std::string>{};
  }

  TempDir dir_;
};

TEST_F(IdentityPersistence, VaultWithoutAppFolderLoadsEmptyAndEnsurePersistedCreatesIt) {
  // filesystem::remove deletes a directory only when it is empty, which .ostrel still is right
  // after SetUp.
  std::filesystem::remove(at(".ostrel"));
  auto registry = load_ok();
  // An absent registry is not pending work: the loaded one is clean. ensure_persisted therefore
  // has to look at whether the file exists, not just at dirty().
  EXPECT_FALSE(registry.dirty());
  EXPECT_TRUE(registry.file().entries.empty());
  EXPECT_FALSE(exists(".ostrel"));

  auto instance = registry.ensure_persisted(scope());
  ASSERT_TRUE(instance) << error_text(instance.error());
  EXPECT_EQ(*instance, registry.file().vault_instance_id);
  EXPECT_FALSE(registry.dirty());
  EXPECT_EQ(read_file(at(kRegistryPath)), *registry.pretty_bytes());
  // The folder is created with mode 0700, so other users of the machine can neither list nor enter
  // it.
  EXPECT_EQ(std::filesystem::status(at(".ostrel")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // With no earlier live file there was nothing to rotate, so the first write leaves no backup.
  EXPECT_FALSE(exists(kRegistryBackupPath));
  EXPECT_EQ(names_in(at(".ostrel")), (std::set<std::string>{"objectref-registry.json"}));
  // Present and nothing pending: nothing is written again.
  EXPECT_EQ(*registry.ensure_persisted(scope()), *instance);
  // A second write would have rotated the live file into the backup, so its absence shows that the
  // repeated call wrote nothing.
  EXPECT_FALSE(exists(kRegistryBackupPath));
}

// A readable live file wins, whatever the backup holds. A corrupt or missing one hands over to the
// backup. When both are bad, the error is that of the live file; with no live file, it is that of
// the backup.
TEST_F(IdentityPersistence, RecoveryTable) {
  const std::string good = registry_with({"a.md"});
  const std::string other = registry_with({"b.md"});
  // Well-formed JSON with a schema the loader does not support, so its error text differs from
  // kNotJson and shows which of two bad files was reported.
  const std::string bad_schema =
      R"({"schemaVersion":3,"vaultInstanceId":"x","revision":0,"entries":{}})";
  struct Case {
    const char* name;
    std::optional<std::string> live, backup;
    // "<ok>" and the flags of the result, or the error text.
    std::string outcome;
    std::optional<std::string> entry;  // the one path the result tracks
  };
  // The row "live unsupported, backup not json" fixes whose error is kept: the live file's schema
  // message comes out, not the parse message of the "]" in the backup.
  const std::vector<Case> cases = {
      {"live ok", good, other, "<ok> clean", "a.md"},
      {"live corrupt, backup ok", "{oops", other, "<ok> restored", "b.md"},
      {"live corrupt, backup corrupt",
       "{oops",
       "also bad",
       "config-corrupt|" + std::string(kNotJson) + "|-",
       {}},
      {"live corrupt, no backup",
       "{oops",
       {},
       "config-corrupt|" + std::string(kNotJson) + "|-",
       {}},
      {"live unsupported, backup not json",
       bad_schema,
       "]",
       "config-corrupt|unsupported identity registry schema|-",
       {}},
      {"live legacy", legacy_file(), other, "<ok> clean legacy", "legacy.md"},
      {"live corrupt, backup legacy", "{oops", legacy_file(), "<ok> restored legacy", "legacy.md"},
      {"live corrupt, backup schema 1", "{oops", v1_file(), "<ok> restored legacy", "old.md"},
      {"live missing, backup ok", {}, other, "<ok> restored", "b.md"},
      {"live missing, backup corrupt",
       {},
       bad_schema,
       "config-corrupt|unsupported identity registry schema|-",
       {}},
      {"live missing, backup legacy", {}, legacy_file(), "<ok> restored legacy", "legacy.md"},
      {"live schema 1", v1_file(), {}, "<ok> dirty legacy", "old.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files go before each row, since a row with no live file or no backup must not see the
    // one left by the row before.
    std::filesystem::remove(at(kRegistryPath));
    std::filesystem::remove(at(kRegistryBackupPath));
    if (c.live) put(kRegistryPath, *c.live);
    if (c.backup) put(kRegistryBackupPath, *c.backup);
    auto loaded = IdentityRegistry::load(scope());
    std::string outcome;
    if (loaded) {
      outcome = "<ok>";
      // A restored registry is dirty too, but that shows only by the missing " clean": "live
      // missing, backup ok" yields "<ok> restored". The word " dirty" is kept for a registry that
      // is pending without a restore, as with a live schema 1 file.
      if (!loaded->dirty()) outcome += " clean";
      if (loaded->restored_from_backup()) outcome += " restored";
      if (loaded->dirty() && !loaded->restored_from_backup()) outcome += " dirty";
      if (loaded->legacy_bytes()) outcome += " legacy";
      // This must stop the test on failure, because the next line dereferences begin(), which is
      // undefined on an empty map.
      ASSERT_EQ(loaded->file().entries.size(), 1u);
      EXPECT_EQ(loaded->file().entries.begin()->first, c.entry);
    } else {
      outcome = error_text(loaded.error());
    }
    EXPECT_EQ(outcome, c.outcome);
    // A load never writes.
    EXPECT_EQ(names_in(at(".ostrel")).size(),
              std::size_t(c.live.has_value()) + std::size_t(c.backup.has_value()));
  }
}

TEST_F(IdentityPersistence, SizeBudgetIsExactAndItsErrorSkipsTheBackup) {
  // A good backup lies ready during the whole test, so the error at the end shows that an
  // oversized live file is reported and not replaced by the backup.
  put(kRegistryBackupPath, registry_with({"b.md"}));
  std::string exact = registry_with({"a.md"});
  // Spaces after the closing brace are legal JSON whitespace, so the file grows to exactly the
  // budget and still parses. One more space below takes it over the limit by a single byte.
  exact.resize(kRegistryReadBudget, ' ');
  put(kRegistryPath, exact);
  EXPECT_EQ(load_ok().file().entries.begin()->first, "a.md");
  exact.push_back(' ');
  put(kRegistryPath, exact);
  EXPECT_EQ(load_error(), "config-corrupt|the identity registry exceeds its size budget|-");
}

// A registry the read budget would refuse is never written: the vault
// keeps the file it can open, and the identities stay to be written.
TEST_F(IdentityPersistence, AFlushOverTheReadBudgetFailsAndLeavesTheLiveFile) {
  auto registry = *IdentityRegistry::empty();
  ASSERT_TRUE(registry.assign("a.md", std::nullopt));
  ASSERT_TRUE(registry.flush_with_policy(scope(), FlushPolicy::Ordinary));
  const std::string live = read_file(at(kRegistryPath));
  const std::size_t files_before = names_in(at(".ostrel")).size();

  const std::string segment(200, 'x');
  const std::string folder = segment + "/" + segment + "/" + segment + "/" + segment + "/";
  // The tally is a lower bound of the encoded size, so once it passes the budget the real text
  // must have passed it too. The folder part is 4 * 201 = 804 characters, so the first path,
  // ending in "0.md", has 808 and counts as 872.
  for (std::size_t written = 0, i = 0; written <= kRegistryReadBudget; ++i) {
    const std::string path = folder + std::to_string(i) + ".md";
    ASSERT_TRUE(registry.assign(path, std::nullopt));
    written += path.size() + 64;  // the path and its stable id, at the least
  }
  auto flushed = registry.flush_with_policy(scope(), FlushPolicy::Ordinary);
  ASSERT_FALSE(flushed);
  EXPECT_EQ(error_text(flushed.error()),
            "write-failed|the identity registry would exceed its size budget|" +
                std::string(kRegistryPath));
  EXPECT_TRUE(registry.dirty());
  EXPECT_EQ(read_file(at(kRegistryPath)), live);
  EXPECT_EQ(names_in(at(".ostrel")).size(), files_before);  // no temporary file left
  // Only "a.md" from the first flush comes back, so the refused flush did not disturb what a later
  // load sees.
  EXPECT_EQ(load_ok().file().entries.size(), 1u);
}

TEST_F(IdentityPersistence, CorruptLiveFileIsArchivedBeforeItIsReplacedAndTheBackupSurvives) {
  const std::string corrupt_bytes = "{\"schemaVersion\":2, \"half written";
  const std::string backup = registry_with({"b.md"});
  put(kRegistryPath, corrupt_bytes);
  put(kRegistryBackupPath, backup);
  auto registry = load_ok();
  ASSERT_TRUE(registry.restored_from_backup());
  // The load keeps the raw bytes it could not parse, since the flush needs them for the archive
  // before it replaces the file.
  ASSERT_EQ(registry.unreadable_bytes(), corrupt_bytes);

  ASSERT_TRUE(registry.flush_with_policy(scope(), FlushPolicy::Ordinary));
  // The archive name comes from the content: substr(7) drops the seven-character prefix before the
  // digest. Equal bytes therefore always lead to the same name.
  const std::string archive = archive_path(ArchiveKind::Unreadable, corrupt_bytes);
  EXPECT_EQ(archive, std::string(kConflictsDir) + "/unreadable-registry-" +
                         content_hash(corrupt_bytes).substr(7) + ".json");
  EXPECT_EQ(read_file(at(archive)), corrupt_bytes);
  EXPECT_EQ(read_file(at(kRegistryPath)), *registry.pretty_bytes());
  // The usual rotation is skipped here. Moving the corrupt live file into the backup would destroy
  // the copy this registry was just restored from.
  EXPECT_EQ(read_file(at(kRegistryBackupPath)), backup);
  // A successful flush clears all three states together. If the unreadable bytes or the restored
  // flag stayed, the next flush would again be treated as a recovery and not rotate.
  EXPECT_FALSE(registry.dirty());
  EXPECT_FALSE(registry.restored_from_backup());
  EXPECT_FALSE(registry.unreadable_bytes());

  // The flush after that rotates normally.
  const std::string first = read_file(at(kRegistryPath));
  ASSERT_TRUE(registry.assign("c.md", std::nullopt));
  ASSERT_TRUE(registry.flush_with_policy(scope(), FlushPolicy::Ordinary));
  EXPECT_EQ(read_file(at(kRegistryBackupPath)), first);
  EXPECT_EQ(conflicts().size(), 1u);
}

// During a move the snapshot comes before the backup: both are readable here, and the snapshot's
// "moved.md" is what loads.
TEST_F(IdentityPersistence, MoveSnapshotRestoresAMissingLiveFileAndTheMarkerFencesEveryFlush) {
  const std::string snapshot = registry_with({"moved.md"});
  put(kRegistryBackupPath, registry_with({"b.md"}));
  put(kMoveMarkerPath, R"({"operationId":")" + std::string(kOperation) + R"("})");
  put(".ostrel/cross-vault-moves/" + std::string(kOperation) + "/identity-before.json", snapshot);
  auto registry = load_ok();
  // Although the live file is missing, a load from the snapshot is neither dirty nor restored,
  // unlike a load from the backup.
  EXPECT_FALSE(registry.dirty());
  EXPECT_FALSE(registry.restored_from_backup());
  EXPECT_EQ(registry.file().entries.begin()->first, "moved.md");

  const std::string fence = "write-failed|" + std::string(kMoveFenceMessage) + "|-";
  // The fence is checked even when nothing is pending, so a clean registry is refused as well. The
  // same error must come from the dirty flush and from ensure_persisted below.
  auto clean = registry.flush_observation(scope());
  ASSERT_FALSE(clean);
  EXPECT_EQ(error_text(clean.error()), fence);
  ASSERT_TRUE(registry.assign("new.md", std::nullopt));
  auto dirty = registry.flush_with_policy(scope(), FlushPolicy::Ordinary);
  ASSERT_FALSE(dirty);
  EXPECT_EQ(error_text(dirty.error()), fence);
  EXPECT_TRUE(registry.dirty());
  auto ensured = registry.ensure_persisted(scope());
  ASSERT_FALSE(ensured);
  EXPECT_EQ(error_text(ensured.error()), fence);
  EXPECT_FALSE(exists(kRegistryPath));

  // Flushes look for the marker each time, so the same registry object can write as soon as the
  // marker is gone, and the identity assigned meanwhile was not lost.
  std::filesystem::remove(at(kMoveMarkerPath));
  ASSERT_TRUE(registry.flush_with_policy(scope(), FlushPolicy::Ordinary));
  EXPECT_TRUE(exists(kRegistryPath));
}

// No row has a live file, which is what makes the load consult the marker. A bad marker or a
// corrupt snapshot is an error even with a good backup beside it; only an absent snapshot lets the
// backup, or an empty registry, take over.
TEST_F(IdentityPersistence, MarkerTable) {
  const std::string backup = registry_with({"b.md"});
  const std::string snapshot = registry_with({"moved.md"});
  struct Case {
    const char* name;
    std::string marker;
    // The value "corrupt" is not a folder name: it asks for an unparsable snapshot in the folder
    // of kOperation.
    std::optional<std::string> snapshot_dir;  // where the snapshot lies, if any
    bool with_backup;
    std::string outcome;  // tracked path, "<empty>", or the error
  };
  // Braced, urn and hyphenless spellings of the id are accepted, and each snapshot is found under
  // the spelling in the marker. A loader that normalized the id before building the path would
  // miss these folders and return "b.md" instead.
  const std::string braced = "{" + std::string(kOperation) + "}";
  const std::string urn = "urn:uuid:" + std::string(kOperation);
  std::string simple(kOperation);
  // Without its four hyphens the 36-character id becomes 32 hex digits.
  std::erase(simple, '-');
  const std::vector<Case> cases = {
      {"empty marker", "", std::nullopt, true, "config-corrupt|invalid migration marker|-"},
      {"marker not json", "{", std::nullopt, true, "config-corrupt|invalid migration marker|-"},
      {"no operation", "{}", std::nullopt, true, "config-corrupt|invalid migration operation|-"},
      {"operation not text", R"({"operationId":7})", std::nullopt, true,
       "config-corrupt|invalid migration operation|-"},
      {"operation not a uuid", R"({"operationId":"move-1"})", std::nullopt, true,
       "config-corrupt|invalid migration operation|-"},
      {"braced id, snapshot under the text", R"({"operationId":")" + braced + R"("})", braced, true,
       "moved.md"},
      {"urn id", R"({"operationId":")" + urn + R"("})", urn, true, "moved.md"},
      {"simple id", R"({"operationId":")" + simple + R"("})", simple, true, "moved.md"},
      {"snapshot missing, backup", R"({"operationId":")" + std::string(kOperation) + R"("})",
       std::nullopt, true, "b.md"},
      {"snapshot missing, no backup", R"({"operationId":")" + std::string(kOperation) + R"("})",
       std::nullopt, false, "<empty>"},
      {"snapshot corrupt", R"({"operationId":")" + std::string(kOperation) + R"("})", "corrupt",
       true, "config-corrupt|" + std::string(kNotJson) + "|-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears marker, backup and snapshots of the previous row at once; put creates .ostrel again.
    std::filesystem::remove_all(at(".ostrel"));
    put(kMoveMarkerPath, c.marker);
    if (c.with_backup) put(kRegistryBackupPath, backup);
    if (c.snapshot_dir) {
      const bool corrupt_snapshot = *c.snapshot_dir == "corrupt";
      const std::string folder = corrupt_snapshot ? std::string(kOperation) : *c.snapshot_dir;
      put(".ostrel/cross-vault-moves/" + folder + "/identity-before.json",
          corrupt_snapshot ? "nope" : snapshot);
    }
    auto loaded = IdentityRegistry::load(scope());
    std::string outcome;
    if (!loaded) outcome = error_text(loaded.error());
    else if (loaded->file().entries.empty()) outcome = "<empty>";
    else outcome = loaded->file().entries.begin()->first;
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST_F(IdentityPersistence, MarkerBesideAnIntactLiveFileBlocksFlushesButNotLoads) {
  put(kRegistryPath, registry_with({"a.md"}));
  // An empty marker fails a load that needs it, as MarkerTable shows. With a readable live file
  // the load does not depend on it, while the fence blocks flushes by the marker's presence,
  // whatever it contains.
  put(kMoveMarkerPath, "");
  auto registry = load_ok();
  EXPECT_EQ(registry.file().entries.begin()->first, "a.md");
  auto flushed = registry.flush_observation(scope());
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message(), kMoveFenceMessage);
}

TEST_F(IdentityPersistence, SchemaOneFileIsArchivedMigratedAndRotated) {
  put(kRegistryPath, v1_file());
  auto registry = load_ok();
  ASSERT_TRUE(registry.flush_with_policy(scope(), FlushPolicy::Ordinary));
  const std::string archive = archive_path(ArchiveKind::Legacy, v1_file());
  EXPECT_EQ(archive, std::string(kConflictsDir) + "/legacy-registry-" +
                         content_hash(v1_file()).substr(7) + ".json");
  EXPECT_EQ(read_file(at(archive)), v1_file());
  // The old bytes end up in two places: the archive, which keeps them, and the backup, which the
  // next ordinary flush replaces.
  EXPECT_EQ(read_file(at(kRegistryBackupPath)), v1_file());
  EXPECT_EQ(read_file(at(kRegistryPath)), *registry.pretty_bytes());
  EXPECT_FALSE(registry.legacy_bytes());
  // Archives are readable and writable by the owner alone, mode 0600.
  EXPECT_EQ(std::filesystem::status(at(archive)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto reloaded = load_ok();
  // The schema 1 text carries no vault instance id, so equality here also shows that the id in use
  // since the load was written and stays the same afterwards.
  EXPECT_EQ(reloaded.file(), registry.file());
  EXPECT_FALSE(reloaded.dirty());
}

TEST_F(IdentityPersistence, ClaimedLiveFileIsWrittenOnlyOnceSomethingMakesItDirty) {
  put(kRegistryPath, legacy_file());
  auto registry = load_ok();
  // The legacy registry loaded clean, so this flush succeeds without touching the file or making
  // an archive.
  ASSERT_TRUE(registry.flush_observation(scope()));
  EXPECT_EQ(read_file(at(kRegistryPath)), legacy_file());
  EXPECT_TRUE(conflicts().empty());
  // The legacy text has no vaultInstanceId, so a returned id would be lost at the next load unless
  // it is written now. That write archives and rotates the old file like any other migration.
  auto instance = registry.ensure_persisted(scope());
  ASSERT_TRUE(instance);
  EXPECT_EQ(conflicts(), (std::set<std::string>{"legacy-registry-" +
                                                content_hash(legacy_file()).substr(7) + ".json"}));
  EXPECT_EQ(read_file(at(kRegistryBackupPath)), legacy_file());
  auto reloaded = load_ok();
  EXPECT_EQ(reloaded.file().vault_instance_id, *instance);
  // The migration keeps the stable id the legacy file gave the note; a fresh id would break what
  // refers to the old one.
  EXPECT_EQ(*reloaded.id_at("legacy.md"), kIdB);
}

TEST_F(IdentityPersistence, ObservationFlushKeepsALegacyBackupAndOrdinaryReplacesIt) {
  put(kRegistryPath, registry_with({"a.md"}));
  put(kRegistryBackupPath, legacy_file());
  auto registry = load_ok();
  ASSERT_TRUE(registry.assign("b.md", std::nullopt));
  // Only the backup is spared: the live file is still replaced, and its new text is what the
  // ordinary flush below rotates over the legacy backup.
  ASSERT_TRUE(registry.flush_observation(scope()));
  EXPECT_EQ(read_file(at(kRegistryBackupPath)), legacy_file());
  const std::string observed = read_file(at(kRegistryPath));
  ASSERT_TRUE(registry.assign("c.md", std::nullopt));
  ASSERT_TRUE(registry.flush_with_policy(scope(), FlushPolicy::Ordinary));
  EXPECT_EQ(read_file(at(kRegistryBackupPath)), observed);
  // Under observation a backup that is an ordinary registry rotates.
  const std::string ordinary = read_file(at(kRegistryPath));
  ASSERT_TRUE(registry.assign("d.md", std::nullopt));
  ASSERT_TRUE(registry.flush_observation(scope()));
  EXPECT_EQ(read_file(at(kRegistryBackupPath)), ordinary);
}

TEST_F(IdentityPersistence, EqualSupersededFilesShareOneArchive) {
  // The second round puts the same old bytes back as the live file. Their archive already exists
  // under the name derived from the content, so the flush must accept it instead of failing or
  // adding another.
  for (int round = 0; round < 2; ++round) {
    put(kRegistryPath, v1_file());
    auto registry = load_ok();
    ASSERT_TRUE(registry.flush_with_policy(scope(), FlushPolicy::Ordinary));
  }
  EXPECT_EQ(conflicts().size(), 1u);
  EXPECT_FALSE(has_temporary(at(kConflictsDir)));
}

TEST_F(IdentityPersistence, ReadBytesRefusesPathsOutsideAppPrivateData) {
  auto refused = read_bytes(scope(), "notes/a.md");
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()),
            "protected|app-private writer refused a path outside .ostrel|notes/a.md");
  // A missing file inside .ostrel is a successful read with an empty optional, even when its
  // parent folder is missing too. The star unwraps the result, and the expectation tests the
  // optional.
  EXPECT_FALSE(*read_bytes(scope(), ".ostrel/missing/deeper.json"));
}

// A file that cannot be read is reported as read-failed with its path, unlike content that cannot
// be parsed, which gives config-corrupt and no path.
TEST_F(IdentityPersistence, ReadErrorOfTheLiveFileNamesItsPath) {
  std::filesystem::create_directories(at(kRegistryPath));  // a directory reads with EISDIR
  EXPECT_EQ(load_error(),
            "read-failed|cannot read the identity registry|.ostrel/objectref-registry.json");
}

TEST_F(IdentityPersistence, FifoInPlaceOfTheRegistryDoesNotHangTheLoad) {
  // A plain blocking open of a FIFO for reading waits until a writer appears. Opened without
  // blocking it reads as end of file, and the empty text then fails as not JSON.
  ASSERT_EQ(::mkfifo(at(kRegistryPath).c_str(), 0600), 0);
  EXPECT_EQ(load_error(), "config-corrupt|" + std::string(kNotJson) + "|-");
}

// Counts the fsync calls of one ordinary flush, so a test can fail the last
// one (the directory sync) whatever the file layer's own sync does.
int fsyncs_of_one_flush(const std::string& root) {
  auto registry = *IdentityRegistry::empty();
  // The second argument is the number of the call that fails. A million is never reached in one
  // flush, so the port only counts. It is declared before the scope that installs it, and so
  // outlives the installation.
  FaultPort counter(Call::Fsync, 1'000'000, EIO);
  ScopedSysPort installed(counter);
  (void)registry.ensure_persisted(bind_or_die(root));
  return counter.calls();
}

TEST_F(IdentityPersistence, FailingDirectorySyncReportsWithTheNewFileLiveAndStaysDirty) {
  // Counting happens in a separate folder, so the vault under test still has no registry, backup
  // or log from the probe.
  TempDir probe;
  const int syncs = fsyncs_of_one_flush(probe.path());
  // One sync for the file and one for the directory are the least; with fewer, the last sync could
  // not be told apart from the file's own.
  ASSERT_GE(syncs, 2);
  put(kRegistryPath, registry_with({"a.md"}));
  auto registry = load_ok();
  ASSERT_TRUE(registry.assign("b.md", std::nullopt));
  const std::string before = read_file(at(kRegistryPath));
  {
    FaultPort port(Call::Fsync, syncs, EIO);
    ScopedSysPort installed(port);
    auto flushed = registry.flush_with_policy(scope(), FlushPolicy::Ordinary);
    ASSERT_FALSE(flushed);
    EXPECT_EQ(error_text(flushed.error()), "write-failed|cannot sync the parent directory|.ostrel");
  }
  // The rename came before the failed sync, so the new text is already visible. It may still be
  // lost in a crash, which is why the registry stays dirty and the flush can be repeated.
  EXPECT_EQ(read_file(at(kRegistryPath)), *registry.pretty_bytes());
  EXPECT_TRUE(registry.dirty());
  ASSERT_TRUE(registry.flush_with_policy(scope(), FlushPolicy::Ordinary));
  // The retry rotates the live file, which already holds the new text, so backup and live file end
  // up equal and the older text is in neither.
  EXPECT_EQ(read_file(at(kRegistryBackupPath)), *registry.pretty_bytes());
  EXPECT_NE(before, *registry.pretty_bytes());
}

// A registry of many notes is written a piece at a time, never held whole:
// the file is still the whole text, the log appends on top of it, and a
// piece that fails leaves the old file and no temporary behind.
TEST_F(IdentityPersistence, LargeRegistryIsWrittenInPiecesAndAFailedPieceKeepsTheOldFile) {
  auto registry = load_ok();
  for (int i = 0; i < 6000; ++i) {
    ASSERT_TRUE(registry.assign(
        "notes/folder-" + std::to_string(i % 40) + "/a-long-note-name-" + std::to_string(i) + ".md",
        std::nullopt));
  }
  const std::string whole = *registry.pretty_bytes();
  // More than three times the spill size means at least four pieces, which the count of write
  // calls below confirms.
  ASSERT_GT(whole.size(), 3 * kRegistrySpillBytes);
  {
    FaultPort counter(Call::Write, 1'000'000, EIO);
    ScopedSysPort installed(counter);
    ASSERT_TRUE(registry.flush_with_policy(scope(), FlushPolicy::Ordinary));
    EXPECT_GT(counter.calls(), 3);
  }
  EXPECT_EQ(read_file(at(kRegistryPath)), whole);

  ASSERT_TRUE(registry.assign("later.md", std::nullopt));
  {
    // Two writes succeed and the third finds the disk full, so the temporary file is already
    // partly filled when the flush gives up. A full disk is reported as persist-failed, not as the
    // write-failed of other errors.
    FaultPort port(Call::Write, 3, ENOSPC);
    ScopedSysPort installed(port);
    auto flushed = registry.flush_with_policy(scope(), FlushPolicy::Ordinary);
    ASSERT_FALSE(flushed);
    EXPECT_EQ(error_text(flushed.error()), "persist-failed|" + std::string(kDiskFullMessage) +
                                               "|.ostrel/objectref-registry.json");
  }
  EXPECT_EQ(read_file(at(kRegistryPath)), whole);
  // There is no backup either: the old file is not rotated when a piece fails, so it stays the
  // live one.
  EXPECT_EQ(names_in(at(".ostrel")), (std::set<std::string>{"objectref-registry.json"}));
  EXPECT_TRUE(registry.dirty());
  ASSERT_TRUE(registry.flush_with_policy(scope(), FlushPolicy::Ordinary));
  EXPECT_EQ(read_file(at(kRegistryPath)), *registry.pretty_bytes());

  // The log extends the file just written: its hash was taken piece by piece.
  ASSERT_TRUE(registry.assign("appended.md", std::nullopt));
  // Appending leaves the registry file as it is and records the change in the journal. The load
  // below has to combine the two to see "appended.md".
  ASSERT_TRUE(registry.flush_appending(scope(), FlushPolicy::Observation));
  EXPECT_TRUE(exists(kJournalPath));
  auto reloaded = load_ok();
  EXPECT_TRUE(reloaded.file().entries.contains("appended.md"));
  EXPECT_TRUE(reloaded.file().entries.contains("later.md"));
  EXPECT_EQ(reloaded.file().entries.size(), registry.file().entries.size());
}

// Positioned reads that fail, or that find one more byte than the file had
// when it was opened (a writer appending meanwhile).
class PreadPort : public SysPort {
 public:
  // With grows false every positioned read fails with EIO. With grows true the reads work, except
  // for the one-byte probe at the end of the file.
  explicit PreadPort(bool grows) : grows_(grows) {}
  ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) override {
    ++preads_;
    if (!grows_) {
      errno = EIO;
      return -1;
    }
    struct stat st {};
    // A one-byte read exactly at the file's size would normally return 0. Answering it with a
    // newline makes the file look longer than it was at opening, without changing it on disk.
    if (size == 1 && ::fstat(fd, &st) == 0 && offset == st.st_size) {
      static_cast<char*>(buffer)[0] = '\n';
      return 1;
    }
    return SysPort::pread(fd, buffer, size, offset);
  }
  ssize_t read(int fd, void* buffer, std::size_t size) override {
    ++reads_;
    return SysPort::read(fd, buffer, size);
  }
  // The two counters tell the paths apart: positioned reads for the pieces, plain reads for the
  // single pass that follows.
  int preads_ = 0;
  int reads_ = 0;

 private:
  bool grows_;
};

// A registry of many megabytes is read in pieces at their offsets; when a
// piece cannot be read, or the file is longer than it was, it is read again
// from the start in one pass, and loads the same.
TEST_F(IdentityPersistence, ALargeRegistryIsReadInPiecesAndAgainInOnePassWhenAPieceFails) {
  IdentityRegistryFile file;
  file.vault_instance_id = "6f1c2a40-8d1e-4b7a-9c3d-0123456789ab";
  for (int i = 0; i < 45000; ++i) {
    // An id has 36 characters, 8+4+4+4+12 and four hyphens, and one more byte for the terminator.
    // For i = 42 it is 0000002a-2222-4333-8444-00000000002a, so the ids are distinct and keep the
    // UUIDv4 shape.
    char id[37];
    std::snprintf(id, sizeof id, "%08x-2222-4333-8444-%012x", i, i);
    file.entries.emplace(
        "notes/folder-" + std::to_string(i % 90) + "/note " + std::to_string(i) + ".md",
        IdentityEntry{id, 1, std::nullopt, "sha256:" + std::string(64, 'c')});
  }
  const std::string bytes = *encode_registry_file_pretty(file);
  // 8 << 20 is 8,388,608 bytes, so the 45,000 entries must average about 187 bytes each. A shorter
  // entry format would fail here instead of quietly testing the path for small files.
  ASSERT_GT(bytes.size(), std::size_t{8} << 20);
  put(kRegistryPath, bytes);
  EXPECT_EQ(load_ok().file(), file);
  for (bool grows : {false, true}) {
    PreadPort port(grows);
    ScopedSysPort installed(port);
    EXPECT_EQ(load_ok().file(), file) << grows;
    // Both counts must be above zero: the pieces were tried first, and the load then fell back to
    // the single pass.
    EXPECT_GT(port.preads_, 0) << grows;
    EXPECT_GT(port.reads_, 0) << grows;
  }
}

TEST_F(IdentityPersistence, FailingWritesKeepTheOldFileAndEverythingPending) {
  put(kRegistryPath, v1_file());
  auto registry = load_ok();
  {
    // The first write of this flush belongs to the archive, so the error names the archive's path
    // and not the registry's.
    FaultPort port(Call::Write, 1, ENOSPC);
    ScopedSysPort installed(port);
    auto flushed = registry.flush_with_policy(scope(), FlushPolicy::Ordinary);
    ASSERT_FALSE(flushed);
    EXPECT_EQ(error_text(flushed.error()), "persist-failed|" + std::string(kDiskFullMessage) + "|" +
                                               archive_path(ArchiveKind::Legacy, v1_file()));
  }
  // The legacy bytes are let go only after they are safely archived. Dropping them here would let
  // the retry replace the old file with no archive made.
  EXPECT_TRUE(registry.legacy_bytes());
  EXPECT_TRUE(registry.dirty());
  EXPECT_TRUE(conflicts().empty());
  {
    // The archive's write succeeds, the registry's fails.
    FaultPort port(Call::Write, 2, ENOSPC);
    ScopedSysPort installed(port);
    auto flushed = registry.flush_with_policy(scope(), FlushPolicy::Ordinary);
    ASSERT_FALSE(flushed);
    EXPECT_EQ(error_text(flushed.error()), "persist-failed|" + std::string(kDiskFullMessage) +
                                               "|.ostrel/objectref-registry.json");
  }
  EXPECT_FALSE(registry.legacy_bytes());  // the archive is durable
  EXPECT_TRUE(registry.dirty());
  EXPECT_EQ(read_file(at(kRegistryPath)), v1_file());
  EXPECT_FALSE(has_temporary(at(".ostrel")));
  for (const auto& name : names_in(at(".ostrel")))
    EXPECT_EQ(name.find(kIdentityTempMarker), std::string::npos);
  // The retry has no archive left to make, but it still rotates the old live file into the backup.
  ASSERT_TRUE(registry.flush_with_policy(scope(), FlushPolicy::Ordinary));
  EXPECT_EQ(read_file(at(kRegistryBackupPath)), v1_file());
}

TEST_F(IdentityPersistence, FailingRotationLeavesTheLiveFileUntouched) {
  put(kRegistryPath, registry_with({"a.md"}));
  const std::string before = read_file(at(kRegistryPath));
  auto registry = load_ok();
  ASSERT_TRUE(registry.assign("b.md", std::nullopt));
  {
    // The first rename of the flush fails, before the new text has taken the place of the live
    // file. The old file stays, with no backup and no temporary beside it.
    FaultPort port(Call::RenameAt, 1, EIO);
    ScopedSysPort installed(port);
    ASSERT_FALSE(registry.flush_with_policy(scope(), FlushPolicy::Ordinary));
  }
  EXPECT_EQ(read_file(at(kRegistryPath)), before);
  EXPECT_FALSE(exists(kRegistryBackupPath));
  EXPECT_EQ(names_in(at(".ostrel")), (std::set<std::string>{"objectref-registry.json"}));
  EXPECT_TRUE(registry.dirty());
}

}  // namespace
}  // namespace ostrel::kb::identity

namespace ostrel::kb::identity {
namespace {

// The head peek answers only what the full load would answer, and leaves
// every other file to the load (whose error then stays the answer).
TEST_F(IdentityPersistence, TheInstancePeekAnswersOnlyWhatTheLoadWould) {
  std::vector<std::string> paths;
  for (int i = 0; i < 600; ++i) paths.push_back("folder/note-" + std::to_string(i) + ".md");
  auto big = *IdentityRegistry::empty();
  for (const auto& path : paths) ASSERT_TRUE(big.assign(path, std::nullopt));
  const std::string large = *big.pretty_bytes();
  // The file must be longer than the head the peek reads, otherwise the row would not show that
  // the id is found without the rest.
  ASSERT_GT(large.size(), kInstanceHeadBytes);
  const std::string small = registry_with({"a.md"});
  const std::string id(kIdA);
  // Ends right after the closing quote of the id, with no comma or brace, so that rows can cut or
  // extend it at that point.
  const std::string head = R"({"schemaVersion":2,"vaultInstanceId":")" + id + "\"";
  struct Case {
    const char* name;
    std::string bytes;
    bool answers;
  };
  // A value counts only if the bytes after it show that it is complete. A trailing
  // "schemaVersion":2 could be the start of 20, so it gets no answer. The same head is refused
  // when it ends at the id's quote and answered when ,"revision" follows.
  const Case cases[] = {
      {"a large pretty file, id past nothing but its head", large, true},
      {"a small file", small, true},
      {"a head whose tail is cut", head + R"(,"revision":0,"entr)", true},
      {"not JSON", "{not json", false},
      {"empty", "", false},
      {"cut inside the id", head.substr(0, head.size() - 9), false},
      {"cut after the schema", R"({"schemaVersion":2,)", false},
      {"cut right after the id", head, false},
      {"schema last, cut inside its number",
       R"({"vaultInstanceId":")" + id + R"(","schemaVersion":2)", false},
      {"schema 1", v1_file(), false},
      {"legacy format", legacy_file(), false},
      {"schema as text", R"({"schemaVersion":"2","vaultInstanceId":")" + id + "\"}", false},
      {"schema 3", R"({"schemaVersion":3,"vaultInstanceId":")" + id + "\"}", false},
      {"id not UUIDv4",
       R"({"schemaVersion":2,"vaultInstanceId":"11111111-2222-1333-8444-555555555555"})", false},
      {"id not text", R"({"schemaVersion":2,"vaultInstanceId":7})", false},
      {"entries first", R"({"entries":{},"schemaVersion":2,"vaultInstanceId":")" + id + "\"}",
       false},
      {"schema repeated",
       R"({"schemaVersion":2,"schemaVersion":2,"vaultInstanceId":")" + id + "\"}", false},
      {"an array", "[2]", false},
  };
  for (const auto& c : cases) {
    put(kRegistryPath, c.bytes);
    // The second argument is the smallest file size worth peeking at; 0 lets the small rows
    // through.
    const auto peeked = IdentityRegistry::peek_instance_id(scope(), 0);
    EXPECT_EQ(peeked.has_value(), c.answers) << c.name;
    if (!peeked) continue;
    auto loaded = IdentityRegistry::load(scope());
    // A cut tail is what the peek does not see; every whole file it answers
    // for loads with the same id.
    if (c.bytes.starts_with(head) && c.bytes.ends_with("entr")) {
      EXPECT_EQ(*peeked, id) << c.name;
      EXPECT_FALSE(loaded) << c.name;
      continue;
    }
    ASSERT_TRUE(loaded) << c.name << ": " << error_text(loaded.error());
    EXPECT_EQ(*peeked, loaded->file().vault_instance_id) << c.name;
  }
  // Below the size a caller peeks from, and with no file, the load decides.
  put(kRegistryPath, large);
  // The threshold is inclusive: a file of exactly that size is peeked at, and asking for one byte
  // more gives no answer.
  EXPECT_TRUE(IdentityRegistry::peek_instance_id(scope(), large.size()));
  EXPECT_FALSE(IdentityRegistry::peek_instance_id(scope(), large.size() + 1));
  std::filesystem::remove(at(kRegistryPath));
  EXPECT_FALSE(IdentityRegistry::peek_instance_id(scope(), 0));
}

}  // namespace
}  // namespace ostrel::kb::identity
