// Saved versions on real files: names, listing, recording, pins, pruning,
// the first-save baseline, adoption of interim baselines, checkpoints and
// restores through the store.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/tests/test_support.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/versions/versioning.hpp"

namespace ostrel::kb {
namespace {

using namespace ostrel::kb::testing;
namespace fs = std::filesystem;

// Has the length and alphabet of a SHA-256 digest in lower-case hex, for names that are parsed
// without any content behind them.
const std::string kHex(64, 'a');

// Refuses to create temporary snapshot files, so recording history fails
// while every document write goes on.
class NoSnapshots : public SysPort {
 public:
  // Only creating a file is refused, so existing snapshots can still be read and listed while this
  // port is installed. Failure is told as openat tells it, with -1 and errno.
  int openat(int dir, const char* name, int flags, mode_t mode) override {
    if ((flags & O_CREAT) && std::strstr(name, ".snapshot.tmp-")) {
      errno = ENOSPC;
      return -1;
    }
    return SysPort::openat(dir, name, flags, mode);
  }
};

// Counts what the store tells the search index.
struct Upserts final : StoreListener {
  std::vector<std::string> paths;
  void upsert_after_mutation(DocumentStore& /*store*/, std::string_view rel) override {
    // Copied into a string, because the view need not outlive the call.
    paths.emplace_back(rel);
  }
};

// One document with a store around it. "hash" must follow the document's content, since a save or
// restore passes it as the content it expects to replace; a test that writes by another way has to
// update it or pass its own.
struct Versions : ::testing::Test {
  TempDir dir;
  std::shared_ptr<Upserts> hooks = std::make_shared<Upserts>();
  std::unique_ptr<DocumentStore> store;
  std::string id;
  std::string hash;

  void SetUp() override {
    // Written before the store opens, so "v0" is text the store did not save itself and no version
    // of it exists yet.
    write_file(dir / "note.md", "v0");
    auto opened = DocumentStore::open(dir.path(), {hooks});
    ASSERT_TRUE(opened) << opened.error().to_json_text();
    store = std::move(*opened);
    const std::vector<std::string> paths{"note.md"};
    // Observing the path gives the note the identity under which its versions are filed.
    auto refs = store->observe_paths(paths);
    ASSERT_TRUE(refs && refs->size() == 1);
    id = (*refs)[0].stable_id;
    hash = content_hash(std::string_view("v0"));
  }
  std::string version_dir() const { return dir / (".ostrel/versions/" + id); }
  // On an error the test is marked failed and an empty list is returned, so the caller goes on;
  // callers that index the list check its size first where it matters.
  std::vector<versions::DocumentVersion> listed() {
    auto out = store->versions(id);
    EXPECT_TRUE(out) << out.error().to_json_text();
    return out ? *out : std::vector<versions::DocumentVersion>{};
  }
  // A save of `text` over the current content.
  void save(std::string_view text) {
    auto out = store->write(id, text, hash);
    ASSERT_TRUE(out) << out.error().to_json_text();
    // A stale hash is not an error but another outcome in the same variant, so the kind has to be
    // checked before the new hash is taken out.
    ASSERT_TRUE(std::holds_alternative<WrittenOutcome>(out->value));
    hash = std::get<WrittenOutcome>(out->value).after_hash;
  }
  // There are two layers of result: an error fails the test here, while an empty optional means
  // that the content equals the newest version and nothing was written.
  std::optional<versions::DocumentVersion> record(
      std::string_view text, versions::VersionSource source = versions::VersionSource::Manual) {
    auto out = store->record_version(id, bytes_of(text), source);
    EXPECT_TRUE(out) << out.error().to_json_text();
    return out ? *out : std::nullopt;
  }
};

// A version's bytes in the reply: the version record, then its bytes as
// numbers.
TEST(VersionBytesText, KeepsItsBytes) {
  const std::string id = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  auto version =
      versions::parse(id, "1765800000000-0000000000000007-manual-" + kHex + ".snapshot", 3, true);
  ASSERT_TRUE(version);
  // The three bytes are a NUL, a letter and one that cannot occur in UTF-8. Written as numbers,
  // they all survive in JSON text.
  EXPECT_EQ((versions::DocumentVersionBytes{*version, {0, 65, 255}}.to_json_text()),
            "{\"version\":{\"versionId\":\"1765800000000-0000000000000007-manual-" + kHex +
                ".snapshot\",\"stableId\":\"" + id +
                "\",\"createdMs\":1765800000000,\"hash\":\"sha256:" + kHex +
                "\",\"byteSize\":3,\"source\":\"manual\",\"pinned\":true},\"bytes\":[0,65,255]}");
}

TEST(VersionNames, ParseTheTwoFormsAndRefuseTheRest) {
  const std::string id = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  // A name holds the time in milliseconds, a sequence number of sixteen digits, the source and the
  // hash. The size and the pin are not part of it and are passed in.
  auto four =
      versions::parse(id, "1765800000000-0000000000000007-manual-" + kHex + ".snapshot", 3, true);
  ASSERT_TRUE(four);
  EXPECT_EQ(core::dump_compact(four->to_json()).value(),
            "{\"versionId\":\"1765800000000-0000000000000007-manual-" + kHex +
                ".snapshot\",\"stableId\":\"" + id +
                "\",\"createdMs\":1765800000000,\"hash\":\"sha256:" + kHex +
                "\",\"byteSize\":3,\"source\":\"manual\",\"pinned\":true}");
  // The older form has no source between sequence and hash; it is accepted and the source stays
  // empty.
  auto legacy =
      versions::parse(id, "1765800000000-0000000000000007-" + kHex + ".snapshot", 0, false);
  ASSERT_TRUE(legacy);
  EXPECT_FALSE(legacy->source);

  struct Case {
    std::string name;
    std::string_view message;
  };
  // Most of these break the shape: a time of nine digits, a sequence of fifteen, a hash in
  // capitals, another ending, or a path separator. "Manual" has the right shape but is no known
  // source. The time of twenty nines also has the right shape, but exceeds what 64 bits can hold,
  // hence the message about the date.
  const Case refused[] = {
      {"notes.snapshot", versions::kInvalidHandle},
      {".snapshot", versions::kInvalidHandle},
      {"1765800000000-0000000000000007-Manual-" + kHex + ".snapshot", versions::kInvalidSource},
      {"176580000-0000000000000007-" + kHex + ".snapshot", versions::kInvalidHandle},
      {"1765800000000-000000000000007-" + kHex + ".snapshot", versions::kInvalidHandle},
      {"1765800000000-0000000000000007-" + std::string(64, 'A') + ".snapshot",
       versions::kInvalidHandle},
      {"1765800000000-0000000000000007-" + kHex + ".snap", versions::kInvalidHandle},
      {"99999999999999999999-0000000000000007-" + kHex + ".snapshot", versions::kInvalidDate},
      {"../1765800000000-0000000000000007-" + kHex + ".snapshot", versions::kInvalidHandle},
      {"a/1765800000000-0000000000000007-" + kHex + ".snapshot", versions::kInvalidHandle},
  };
  for (const auto& c : refused) {
    auto out = versions::parse(id, c.name, 0, false);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message(), c.message) << c.name;
    EXPECT_EQ(out.error().code(), StoreErrorCode::ConfigCorrupt);
  }
  // Identities: canonical version 4 only, hex of either case.
  EXPECT_TRUE(versions::dir("6BA7B810-9DAD-41D1-B0B4-00C04FD430C8"));
  // Wrong in turn are the version digit, the variant digit, the missing dashes, a path in place of
  // an identity, and nothing at all. The identity becomes part of a folder path, so such a string
  // must not get through.
  for (std::string bad :
       {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6ba7b810-9dad-41d1-c0b4-00c04fd430c8",
        "6ba7b8109dad41d180b400c04fd430c8", "../../etc", ""}) {
    auto out = versions::dir(bad);
    ASSERT_FALSE(out) << bad;
    EXPECT_EQ(out.error().message(), versions::kInvalidIdentity);
  }
  // Before 2001 the time is padded to the ten digits a name needs.
  EXPECT_TRUE(versions::parse(
      id, versions::snapshot_name(5, 1, versions::VersionSource::Auto, kHex), 0, false));
}

// A new text is compared with the newest version alone, not with the whole history.
TEST_F(Versions, RecordingKeepsOneSnapshotPerChangeNewestFirst) {
  // Nothing has been recorded yet; that is an empty list, not an error.
  EXPECT_TRUE(listed().empty());
  auto a = record("A");
  ASSERT_TRUE(a);
  EXPECT_FALSE(record("A"));  // same as the newest: nothing written
  ASSERT_TRUE(record("B"));
  ASSERT_TRUE(record("A"));  // equal to an older one only: recorded again
  const auto versions = listed();
  ASSERT_EQ(versions.size(), 3u);
  // Names compare as text in the order of recording, because the time comes first and the
  // zero-padded sequence decides between equal times.
  EXPECT_GT(versions[0].version_id, versions[1].version_id);
  EXPECT_GT(versions[1].version_id, versions[2].version_id);
  EXPECT_EQ(versions[2].version_id, a->version_id);
  EXPECT_EQ(versions[2].hash, content_hash(std::string_view("A")));
  EXPECT_EQ(versions[2].byte_size, 1u);
  EXPECT_EQ(read_file(version_dir() + "/" + a->version_id), "A");
  // Readable and writable by the owner alone, since a snapshot holds the full text of the
  // document.
  EXPECT_EQ(fs::status(version_dir() + "/" + a->version_id).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto text = store->read_version(id, a->version_id);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "A");
  EXPECT_EQ(names_in(version_dir()).size(), 3u);  // no temporary file left
}

TEST_F(Versions, StrayEntriesAndDamagedSnapshots) {
  auto a = record("A");
  ASSERT_TRUE(a);
  fs::create_directory(version_dir() + "/x.snapshot");  // a folder: ignored
  // A leading dot also takes a file out of the listing, without an error.
  write_file(version_dir() + "/.tmp-leftover", "x");
  EXPECT_EQ(listed().size(), 1u);
  // A regular file with the right ending but an unreadable name is not skipped: the whole listing
  // fails.
  write_file(version_dir() + "/notes.snapshot", "x");
  auto broken = store->versions(id);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), versions::kInvalidHandle);
  // Has to go before the next steps, or they would meet this error instead of their own.
  fs::remove(version_dir() + "/notes.snapshot");

  // The name still carries the hash of "A", so the mismatch shows when the bytes are read back.
  write_file(version_dir() + "/" + a->version_id, "tampered");
  auto read = store->read_version_bytes(id, a->version_id);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), versions::kHashMismatch);
  // Recording what the damaged newest should hold reports the damage.
  auto again = store->record_version(id, bytes_of("A"), versions::VersionSource::Manual);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), versions::kHashMismatch);

  // The handle is well formed but no such file exists, which is told apart from a malformed
  // handle.
  auto gone =
      store->read_version_bytes(id, "1765800000000-0000000000000001-auto-" + kHex + ".snapshot");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), StoreErrorCode::NotFound);
  auto unknown = store->versions("6ba7b810-9dad-41d1-80b4-00c04fd430c8");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), StoreErrorCode::NotFound);
}

TEST_F(Versions, PinsAreIdempotentAndRefuseAForeignMarker) {
  auto a = record("A");
  auto b = record("B");
  ASSERT_TRUE(a && b);
  // Setting a pin that is set, and below clearing one that is clear, both succeed.
  ASSERT_TRUE(store->pin_version(id, a->version_id, true));
  ASSERT_TRUE(store->pin_version(id, a->version_id, true));
  auto versions = listed();
  // The list is newest first, so "a" is at index 1 and "b" at 0.
  EXPECT_TRUE(versions[1].pinned);
  EXPECT_FALSE(versions[0].pinned);
  // The pin is a file beside the snapshot, named after it, so the snapshot itself is not touched.
  EXPECT_TRUE(fs::is_regular_file(version_dir() + "/" + a->version_id + ".pinned"));
  ASSERT_TRUE(store->pin_version(id, a->version_id, false));
  ASSERT_TRUE(store->pin_version(id, a->version_id, false));
  EXPECT_FALSE(listed()[1].pinned);

  // A folder holds the marker's name. Pinning reports it instead of replacing it, and the listing
  // does not take it for a pin.
  fs::create_directory(version_dir() + "/" + b->version_id + ".pinned");
  auto pinned = store->pin_version(id, b->version_id, true);
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().message(), versions::kPinNotRegular);
  EXPECT_FALSE(listed()[0].pinned);
}

// Writes a snapshot file by hand with a chosen time.
void plant(const std::string& dir, std::uint64_t created_ms, std::uint64_t seq,
           std::string_view text) {
  // Skips the seven characters of "sha256:", because a snapshot's name holds the bare hex.
  const auto hex = content_hash(text).substr(7);
  write_file(
      dir + "/" + versions::snapshot_name(created_ms, seq, versions::VersionSource::Manual, hex),
      text);
}

TEST_F(Versions, PruningDropsOldUnpinnedVersionsBeyondTheNewestTen) {
  // Files are planted by hand before anything was recorded, so the folder has to be made here.
  fs::create_directories(version_dir());
  // One day (86,400,000 ms) beyond the pruning age, so the slow running of a test cannot move
  // these across the limit.
  const std::uint64_t old_ms = versions::now_ms() - versions::kPruneAgeMs - 86'400'000;
  plant(version_dir(), old_ms, 1, "old-1");
  plant(version_dir(), old_ms, 2, "old-2");
  for (int i = 0; i < 9; ++i)
    plant(version_dir(), versions::now_ms() - 1000, 10 + i, std::to_string(i));
  // The two old versions share their time, so the lower sequence makes "old-1" the last in the
  // list.
  auto oldest = listed().back();
  ASSERT_TRUE(store->pin_version(id, oldest.version_id, true));
  // Two old and nine recent ones. Listing alone prunes nothing, although "old-2" is already past
  // the age.
  ASSERT_EQ(listed().size(), 11u);
  ASSERT_TRUE(record("new"));  // 12 listed: positions 10 and 11 are the old ones
  const auto versions = listed();
  // Twelve less one: "old-2" is old, unpinned and beyond the newest ten, so it goes. The pin saves
  // "old-1", which is older still.
  ASSERT_EQ(versions.size(), 11u);
  EXPECT_EQ(versions.back().version_id, oldest.version_id);  // pinned stays
  EXPECT_TRUE(versions.back().pinned);
}

TEST_F(Versions, RecordingIsRefusedAtFiveThousandVersions) {
  fs::create_directories(version_dir());
  for (std::uint64_t i = 0; i < versions::kRecordRefusedAt; ++i) {
    // All share one time, so the sequence alone orders them and the last one planted is the
    // newest.
    plant(version_dir(), 1765800000000, i, "same" + std::to_string(i));
  }
  const std::string newest = "same" + std::to_string(versions::kRecordRefusedAt - 1);
  EXPECT_FALSE(record(newest));  // unchanged content still answers none
  // The folder holds exactly the limit, so a record that would add one more is refused.
  auto refused = store->record_version(id, bytes_of("changed"), versions::VersionSource::Manual);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), versions::kOverVersionCount);
  // Files with a leading dot are not listed as versions, but they still count against the number
  // of entries a listing may go through.
  for (int i = 0; i < 5001; ++i) write_file(version_dir() + "/.x" + std::to_string(i), "");
  auto over = store->versions(id);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), versions::kOverMetadataBudget);
}

TEST_F(Versions, TheFirstSaveKeepsABaselineAndLaterSavesDoNot) {
  save("v1");
  save("v2");
  auto versions = listed();
  // Only the text from before the first save is kept. The second save replaces "v1" without
  // recording it.
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].source, versions::VersionSource::Baseline);
  EXPECT_EQ(read_file(version_dir() + "/" + versions[0].version_id), "v0");
  EXPECT_FALSE(store->version_warning(id));
}

TEST_F(Versions, AFailedBaselineLeavesAWarningAndTheSaveGoesOn) {
  {
    // The port is confined to this block, so that the later steps can create snapshots again.
    NoSnapshots port;
    ScopedSysPort scoped(port);
    save("v1");
  }
  EXPECT_EQ(read_file(dir / "note.md"), "v1");
  const auto warning = store->version_warning(id);
  ASSERT_TRUE(warning);
  EXPECT_TRUE(warning->starts_with(versions::kBaselineWarning)) << *warning;
  EXPECT_GT(warning->size(), versions::kBaselineWarning.size());  // the error's message follows
  auto list = store->list_versions(id);
  ASSERT_TRUE(list);
  // The listing carries the same warning, so a caller needs no second question.
  EXPECT_EQ(list->warning, warning);
  // The next successful record clears it.
  ASSERT_TRUE(record("v1"));
  EXPECT_FALSE(store->list_versions(id)->warning);
}

// Listing is what triggers the adoption: the old copy becomes a snapshot and is then removed.
TEST_F(Versions, InterimBaselinesBecomeBaselineVersionsOnce) {
  const std::string legacy = dir / (".ostrel/versions/by-id/" + id);
  fs::create_directories(legacy);
  write_file(legacy + "/1765800000123-4.baseline", "first words");
  // A temporary file left by an interrupted write; its torn content must not become a version.
  write_file(legacy + "/.1765800000123-4.baseline.ostrel-wtmp-1-2", "torn");
  auto versions = listed();
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].created_ms, 1765800000123u);
  EXPECT_EQ(versions[0].source, versions::VersionSource::Baseline);
  // The new name follows wholly from the old one and the content: time 1765800000123, sequence 4,
  // source baseline and the hash. Adopting the same copy twice therefore leads to the same name,
  // which is why repeating it makes no double.
  EXPECT_EQ(versions[0].version_id,
            versions::snapshot_name(1765800000123, 4, versions::VersionSource::Baseline,
                                    content_hash(std::string_view("first words")).substr(7)));
  EXPECT_EQ(read_file(version_dir() + "/" + versions[0].version_id), "first words");
  EXPECT_FALSE(fs::exists(legacy + "/1765800000123-4.baseline"));
  // Interrupted after the snapshot was named: the old copy goes, no double.
  write_file(legacy + "/1765800000123-4.baseline", "first words");
  EXPECT_EQ(listed().size(), 1u);
  EXPECT_FALSE(fs::exists(legacy + "/1765800000123-4.baseline"));
  // A copy beside the snapshots is adopted as well.
  write_file(version_dir() + "/1765800000200-9.baseline", "other words");
  versions = listed();
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].created_ms, 1765800000200u);
  // A document with adopted history gets no second baseline.
  save("v1");
  // The save would have kept "v0" as a baseline had the history been empty.
  EXPECT_EQ(listed().size(), 2u);
}

TEST_F(Versions, CheckpointsRecordTheCurrentText) {
  // The hash is that of "x" while the document holds "v0", so the caller is looking at an outdated
  // text.
  auto stale = store->checkpoint_version(id, content_hash(std::string_view("x")),
                                         versions::VersionSource::Manual);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), versions::kCheckpointStale);
  EXPECT_EQ(stale.error().code(), StoreErrorCode::WriteFailed);
  // A stale request is answered with an error but leaves no lasting warning, unlike the failed
  // write further down.
  EXPECT_FALSE(store->version_warning(id));
  auto made = store->checkpoint_version(id, hash, versions::VersionSource::External);
  // The outer value says that the call succeeded, the inner one that a version was written.
  ASSERT_TRUE(made && *made);
  EXPECT_EQ((*made)->source, versions::VersionSource::External);
  auto again = store->checkpoint_version(id, hash, versions::VersionSource::External);
  ASSERT_TRUE(again);
  // The text is still that of the newest version, so this is a success without a new version.
  EXPECT_FALSE(*again);
  {
    NoSnapshots port;
    ScopedSysPort scoped(port);
    // The text has to differ from the newest version. Otherwise there would be nothing to record,
    // no file would be created and the port would have nothing to refuse.
    write_file(dir / "note.md", "changed");
    auto failed = store->checkpoint_version(id, content_hash(std::string_view("changed")),
                                            versions::VersionSource::Manual);
    ASSERT_FALSE(failed);
  }
  auto warning = store->version_warning(id);
  ASSERT_TRUE(warning);
  EXPECT_TRUE(warning->starts_with(versions::kCheckpointWarning));
}

TEST_F(Versions, RestoreKeepsTheHistoryAroundTheWrite) {
  save("v1");
  save("v2");
  auto first = listed().back();  // the baseline "v0"
  // Forgets the calls made by the two saves, so that what follows is the restore's alone.
  hooks->paths.clear();
  auto restored = store->restore_version(id, first.version_id, hash);
  ASSERT_TRUE(restored) << restored.error().to_json_text();
  EXPECT_EQ(hooks->paths, std::vector<std::string>{"note.md"});  // the index follows
  ASSERT_TRUE(std::holds_alternative<WrittenOutcome>(restored->write.value));
  ASSERT_TRUE(restored->content);
  EXPECT_EQ(restored->content->text, "v0");
  EXPECT_FALSE(restored->history_warning);
  EXPECT_EQ(read_file(dir / "note.md"), "v0");
  auto versions = listed();
  // The restore added two to the baseline: the text it was about to replace, "v2", as auto, and
  // after the write the restored "v0" as restore.
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[0].source, versions::VersionSource::Restore);
  EXPECT_EQ(versions[1].source, versions::VersionSource::Auto);
  EXPECT_EQ(read_file(version_dir() + "/" + versions[1].version_id), "v2");
  // The document changed, so the next restores need its new hash or they would end in a conflict.
  hash = std::get<WrittenOutcome>(restored->write.value).after_hash;

  // Stale before-hash: a conflict, nothing recorded.
  hooks->paths.clear();
  auto stale =
      store->restore_version(id, versions[1].version_id, content_hash(std::string_view("x")));
  ASSERT_TRUE(stale);
  EXPECT_TRUE(hooks->paths.empty());
  // As with a save, the conflict is an outcome and not an error.
  EXPECT_TRUE(std::holds_alternative<VaultWriteConflict>(stale->write.value));
  EXPECT_FALSE(stale->content);
  EXPECT_EQ(listed().size(), 3u);
  EXPECT_EQ(read_file(dir / "note.md"), "v0");

  // Restoring the newest while the document holds it records nothing.
  auto same = store->restore_version(id, versions[0].version_id, hash);
  ASSERT_TRUE(same);
  // The document and the newest version both hold "v0", so neither the record before the write nor
  // the one after it has anything new.
  EXPECT_EQ(listed().size(), 3u);

  // The "restore" record failing after the write: a warning, kept.
  {
    NoSnapshots port;
    ScopedSysPort scoped(port);
    // The document holds "v0", as does the newest version, so the record before the write needs no
    // file. The first snapshot this port can refuse is the one after the write, and by then "v2"
    // is in place.
    auto failed = store->restore_version(id, versions[1].version_id, hash);
    ASSERT_TRUE(failed) << failed.error().to_json_text();
    ASSERT_TRUE(failed->history_warning);
    EXPECT_TRUE(failed->history_warning->starts_with(versions::kRestoreRecordWarning));
  }
  EXPECT_EQ(read_file(dir / "note.md"), "v2");
  // The warning also stays with the document after the call, for later listings.
  EXPECT_EQ(store->list_versions(id)->warning, store->version_warning(id));
}

TEST_F(Versions, RestoreRefusesManagedAndUndecodableVersions) {
  write_file(dir / "t.csv", "a,b");
  const std::vector<std::string> paths{"t.csv"};
  auto refs = store->observe_paths(paths);
  ASSERT_TRUE(refs);
  const auto csv = (*refs)[0].stable_id;
  ASSERT_TRUE(store->record_version(csv, bytes_of("a,b"), versions::VersionSource::Manual));
  const auto csv_version = store->versions(csv)->front();
  // The hash is the current one, so the refusal is about the kind of document and not a conflict.
  auto refused =
      store->restore_version(csv, csv_version.version_id, content_hash(std::string_view("a,b")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), StoreErrorCode::PermissionDenied);
  // The refusal comes before the current text would be recorded.
  EXPECT_EQ(store->versions(csv)->size(), 1u);  // no "auto" version

  // Neither byte can occur in UTF-8, so this version can be stored but not decoded as text.
  auto binary = record("\xff\xfe");
  ASSERT_TRUE(binary);
  auto text = store->restore_version(id, binary->version_id, hash);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), versions::kNotUtf8);
  // The same hash still fits, which shows that the refused text restore left the document alone.
  // This way copies the bytes without decoding them.
  auto bytes = store->restore_binary_version(id, binary->version_id, hash);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(std::holds_alternative<WrittenOutcome>(bytes->value));
  EXPECT_EQ(read_file(dir / "note.md"), "\xff\xfe");
}

}  // namespace
}  // namespace ostrel::kb
