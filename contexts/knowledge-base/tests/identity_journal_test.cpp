// The registry's log: appended changes survive a load without the live file
// being rewritten; a cut or damaged record ends the log; a log beside
// another live file is ignored; the log is folded into the live file when
// it outgrows it or a reader of the live file alone needs it; a tentative
// batch rolls back to the registry it started from.
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "contexts/knowledge-base/identity/identity_journal.hpp"
#include "contexts/knowledge-base/identity/identity_persistence.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/tests/test_support.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb::identity {
namespace {

using namespace ostrel::kb::testing;

constexpr std::string_view kFingerprint =
    "sha256:0000000000000000000000000000000000000000000000000000000000000001";

struct Stamp {
  ino_t ino = 0;
  std::int64_t mtime_ns = 0;
  off_t size = 0;
  bool operator==(const Stamp&) const = default;
};
Stamp stamp(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, st.st_size};
}

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = *IdentityRegistry::empty();
    ASSERT_TRUE(registry_.assign("base.md", std::nullopt));
    ASSERT_TRUE(registry_.flush_appending(scope_, FlushPolicy::Ordinary));
    ASSERT_FALSE(registry_.journal_pending());
  }
  void flush() {
    auto flushed = registry_.flush_appending(scope_, FlushPolicy::Ordinary);
    ASSERT_TRUE(flushed) << flushed.error().message();
  }
  IdentityRegistry load() {
    auto loaded = IdentityRegistry::load(scope_);
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded ? std::move(*loaded) : *IdentityRegistry::empty();
  }
  std::string live() const { return dir_ / std::string(kRegistryPath); }
  std::string log() const { return dir_ / std::string(kJournalPath); }

  TempDir dir_;
  VaultScope scope_ = bind_or_die(dir_.path());
  IdentityRegistry registry_ = *IdentityRegistry::empty();
};

TEST_F(Journal, EveryKindOfEntryChangeIsDurableWithoutRewritingTheLiveFile) {
  const Stamp written = stamp(live());
  ASSERT_TRUE(registry_.assign("a.md", std::nullopt));
  flush();
  ASSERT_TRUE(registry_.assign("dir/b.md", std::string_view(kVaultDocument)));
  ASSERT_TRUE(registry_.carry_through_rename("dir", "moved"));
  flush();
  registry_.update_fingerprint("a.md", kFingerprint);
  ASSERT_FALSE(registry_.release("base.md").empty());
  flush();
  ASSERT_TRUE(registry_.reinstate("base.md", "11111111-2222-4333-8444-555555555555"));
  flush();

  EXPECT_EQ(stamp(live()), written);
  EXPECT_TRUE(registry_.journal_pending());
  EXPECT_FALSE(registry_.dirty());
  const IdentityRegistry loaded = load();
  EXPECT_EQ(loaded.file(), registry_.file());
  EXPECT_FALSE(loaded.dirty());
  EXPECT_EQ(loaded.file().entries.at("a.md").fingerprint, std::string(kFingerprint));
  EXPECT_FALSE(loaded.file().entries.contains("dir/b.md"));
  EXPECT_EQ(loaded.require_rel(*registry_.id_at("moved/b.md")).value(), "moved/b.md");
}

TEST_F(Journal, ACutOrDamagedRecordEndsTheLogAndTheNextAppendReplacesIt) {
  ASSERT_TRUE(registry_.assign("kept.md", std::nullopt));
  flush();
  ASSERT_TRUE(registry_.assign("cut.md", std::nullopt));
  flush();
  const std::string whole = read_file(log());

  for (const bool damage : {false, true}) {
    SCOPED_TRACE(damage ? "damaged" : "cut");
    std::string bytes = whole;
    if (damage) {
      // Same length, one changed character inside the last record.
      bytes[bytes.size() - 80] ^= 1;
    } else {
      bytes.resize(bytes.size() - 10);
    }
    write_file(log(), bytes);
    IdentityRegistry loaded = load();
    EXPECT_TRUE(loaded.id_at("kept.md"));
    EXPECT_FALSE(loaded.id_at("cut.md"));

    // Appending after the last sound record; nothing of the bad one is read.
    ASSERT_TRUE(loaded.assign("after.md", std::nullopt));
    ASSERT_TRUE(loaded.flush_appending(scope_, FlushPolicy::Ordinary));
    const IdentityRegistry again = load();
    EXPECT_EQ(again.file(), loaded.file());
    EXPECT_TRUE(again.id_at("after.md"));
    EXPECT_FALSE(again.id_at("cut.md"));
  }
}

TEST_F(Journal, ARecordThatFailsTheEntryChecksEndsTheLog) {
  ASSERT_TRUE(registry_.assign("kept.md", std::nullopt));
  flush();
  const std::string sound = read_file(log());
  JournalRecord bad{registry_.file().revision + 1, {}};
  bad.changes.emplace_back(
      ".ostrel/inside.md",
      IdentityEntry{std::string(*registry_.id_at("kept.md")), 1, std::nullopt, std::nullopt});
  JournalRecord later{registry_.file().revision + 2, {}};
  later.changes.emplace_back("later.md", IdentityEntry{"22222222-3333-4444-8555-666666666666", 2,
                                                       std::nullopt, std::nullopt});
  write_file(log(), sound + *encode_journal_record(bad) + *encode_journal_record(later));
  const IdentityRegistry loaded = load();
  EXPECT_TRUE(loaded.id_at("kept.md"));
  EXPECT_FALSE(loaded.id_at(".ostrel/inside.md"));
  EXPECT_FALSE(loaded.id_at("later.md"));
  EXPECT_EQ(loaded.file().revision, registry_.file().revision);
}

TEST_F(Journal, ALogBesideAnotherLiveFileIsIgnoredAndAWriterThatSeesItWritesTheWholeFile) {
  ASSERT_TRUE(registry_.assign("logged.md", std::nullopt));
  flush();
  // Another writer replaces the live file with a registry of its own.
  auto other = *IdentityRegistry::empty();
  ASSERT_TRUE(other.assign("other.md", std::nullopt));
  const std::string other_bytes = *other.pretty_bytes();
  std::filesystem::remove(live());
  write_file(live(), other_bytes);
  IdentityRegistry loaded = load();
  EXPECT_EQ(loaded.file(), other.file());
  EXPECT_FALSE(loaded.journal_pending());

  // The first registry no longer owns the live file: its next flush writes
  // everything it holds as a whole file, never a record for someone else's.
  ASSERT_TRUE(registry_.assign("next.md", std::nullopt));
  flush();
  EXPECT_EQ(*decode_registry_file(read_file(live())), registry_.file());
  EXPECT_EQ(load().file(), registry_.file());
}

TEST_F(Journal, TheLogIsFoldedIntoTheLiveFileOnceItOutgrowsIt) {
  const Stamp first = stamp(live());
  int next = 0;
  for (int round = 0; round < 40 && stamp(live()) == first; ++round) {
    for (int i = 0; i < 500; ++i)
      ASSERT_TRUE(registry_.assign("n" + std::to_string(next++), std::nullopt));
    flush();
  }
  EXPECT_NE(stamp(live()), first) << "never folded";
  const std::uint64_t log_bytes =
      std::filesystem::exists(log()) ? std::filesystem::file_size(log()) : 0;
  EXPECT_LE(log_bytes,
            std::max<std::uint64_t>(kJournalFoldFloor, std::filesystem::file_size(live())));
  EXPECT_EQ(load().file(), registry_.file());
}

TEST_F(Journal, EnsurePersistedFoldsAPendingLogSoTheLiveFileAloneHoldsEverything) {
  ASSERT_TRUE(registry_.assign("logged.md", std::nullopt));
  flush();
  IdentityRegistry loaded = load();
  ASSERT_TRUE(loaded.journal_pending());
  ASSERT_FALSE(decode_registry_file(read_file(live()))->entries.contains("logged.md"));
  ASSERT_TRUE(loaded.ensure_persisted(scope_));
  EXPECT_FALSE(loaded.journal_pending());
  EXPECT_FALSE(std::filesystem::exists(log()));
  EXPECT_EQ(*decode_registry_file(read_file(live())), registry_.file());
}

// Every file below ".ostrel", by name, with its bytes.
std::map<std::string, std::string> app_files(const TempDir& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir / ".ostrel")) {
    if (e.is_regular_file())
      out[std::filesystem::relative(e.path(), dir.path()).string()] = read_file(e.path());
  }
  return out;
}

// The whole-file size the registry would have, as a fold writes it.
std::size_t whole_size(const IdentityRegistry& registry) { return registry.pretty_bytes()->size(); }

// Entries a whole file within the budget could not hold are refused before
// anything is written, and taken back: the registry in memory is the one
// on disk, and changes that add no entry still go to the log.
TEST_F(Journal, GrowthPastTheBudgetWritesNothingAndTakesItsEntriesBack) {
  const ScopedRegistryBudget budget(8 * 1024);
  int next = 0;
  const auto add = [&](int count) {
    for (int i = 0; i < count; ++i)
      EXPECT_TRUE(registry_.assign("note " + std::to_string(next++) + ".md", std::nullopt));
    return registry_.flush_appending(scope_, FlushPolicy::Ordinary);
  };
  // One note at a time until one is refused: some went to the log, some
  // into whole files, none past the budget.
  StoreStatus refused;
  for (int round = 0; round < 200 && (refused = add(1)); ++round) {
  }
  ASSERT_FALSE(refused) << "never refused";
  EXPECT_EQ(refused.error().code(), StoreErrorCode::WriteFailed);
  EXPECT_EQ(refused.error().message(), kRegistryWouldExceedBudget);
  const auto files = app_files(dir_);
  const IdentityRegistry loaded = load();
  EXPECT_EQ(registry_.file().entries, loaded.file().entries);
  EXPECT_FALSE(registry_.dirty());
  EXPECT_LE(whole_size(loaded), 8 * 1024u);
  EXPECT_FALSE(registry_.id_at("note " + std::to_string(next - 1) + ".md"));

  // Refused again without a write; a rename and a fingerprint (no entry
  // added) are written, and a fold of everything fits.
  ASSERT_FALSE(add(1));
  EXPECT_EQ(app_files(dir_), files);
  ASSERT_TRUE(registry_.carry_through_rename("note 0.md", "note 0 renamed.md"));
  registry_.update_fingerprint("note 1.md", kFingerprint);
  flush();
  EXPECT_NE(app_files(dir_), files);
  IdentityRegistry reloaded = load();
  EXPECT_EQ(reloaded.file().entries, registry_.file().entries);
  ASSERT_TRUE(reloaded.fold(scope_));
  EXPECT_FALSE(std::filesystem::exists(log()));
  EXPECT_EQ(load().file().entries, registry_.file().entries);
}

// A registry an older build let grow past the budget, in its live file and
// its log, still loads whole; its fold cannot write one file, so it leaves
// both as they are, and the registry goes on appending to the log.
TEST_F(Journal, ARegistryAlreadyPastTheBudgetLoadsAndAFailedFoldKeepsTheLog) {
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(registry_.assign("live " + std::to_string(i) + ".md", std::nullopt));
  ASSERT_TRUE(registry_.flush_with_policy(scope_, FlushPolicy::Ordinary));
  IdentityRegistry grown = load();
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(grown.assign("logged " + std::to_string(i) + ".md", std::nullopt));
  ASSERT_TRUE(grown.flush_appending(scope_, FlushPolicy::Ordinary));
  ASSERT_TRUE(grown.journal_pending());
  const std::uint64_t live_bytes = std::filesystem::file_size(live());
  const std::uint64_t log_bytes = std::filesystem::file_size(log());
  const std::size_t whole = whole_size(grown);
  // Each file fits the budget; the two together would not.
  const ScopedRegistryBudget budget(std::max(live_bytes, log_bytes) + 16);
  ASSERT_GT(whole, registry_budget());

  IdentityRegistry reopened = load();
  EXPECT_EQ(reopened.file(), grown.file());
  const auto files = app_files(dir_);
  auto folded = reopened.fold(scope_);
  ASSERT_FALSE(folded);
  EXPECT_EQ(folded.error().message(), kRegistryWouldExceedBudget);
  EXPECT_EQ(app_files(dir_), files);
  // A rename is appended; an added entry is refused.
  ASSERT_TRUE(reopened.carry_through_rename("live 3.md", "live 3 moved.md"));
  auto renamed = reopened.flush_appending(scope_, FlushPolicy::Ordinary);
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(std::filesystem::file_size(live()), live_bytes);
  ASSERT_TRUE(reopened.assign("one more.md", std::nullopt));
  ASSERT_FALSE(reopened.flush_appending(scope_, FlushPolicy::Ordinary));
  EXPECT_FALSE(reopened.dirty());
  const IdentityRegistry last = load();
  EXPECT_EQ(last.file().entries, reopened.file().entries);
  EXPECT_TRUE(last.id_at("live 3 moved.md"));
  EXPECT_FALSE(last.id_at("one more.md"));
}

// Counts the syncs of each kind; a chosen kind can be made to fail.
struct SyncPort final : SysPort {
  int fsyncs = 0;
  int data_syncs = 0;
  bool fail_data_sync = false;
  int fsync(int fd) override {
    ++fsyncs;
    return SysPort::fsync(fd);
  }
  int fdatasync(int fd) override {
    ++data_syncs;
    if (fail_data_sync) {
      errno = EIO;
      return -1;
    }
    return SysPort::fdatasync(fd);
  }
};

TEST_F(Journal, AnAppendWaitsForOneDataSyncOfTheLogAndAFailedOneWritesTheWholeFile) {
  ASSERT_TRUE(registry_.assign("first.md", std::nullopt));
  flush();
  ASSERT_TRUE(registry_.journal_pending());
  const Stamp written = stamp(live());
  {
    SyncPort port;
    ScopedSysPort installed(port);
    ASSERT_TRUE(registry_.assign("second.md", std::nullopt));
    flush();
    // No name was created, so no folder sync; the live file stays.
    EXPECT_EQ(port.data_syncs, 1);
    EXPECT_EQ(port.fsyncs, 0);
  }
  EXPECT_EQ(stamp(live()), written);
  EXPECT_EQ(load().file(), registry_.file());

  SyncPort failing;
  failing.fail_data_sync = true;
  {
    ScopedSysPort installed(failing);
    ASSERT_TRUE(registry_.assign("third.md", std::nullopt));
    flush();
  }
  EXPECT_GE(failing.data_syncs, 1);
  EXPECT_GE(failing.fsyncs, 1);
  EXPECT_NE(stamp(live()), written);
  EXPECT_FALSE(registry_.dirty());
  const IdentityRegistry loaded = load();
  EXPECT_EQ(loaded.file(), registry_.file());
  EXPECT_TRUE(loaded.id_at("third.md"));
  EXPECT_EQ(*decode_registry_file(read_file(live())), registry_.file());
}

struct NothingPresent final : PathProbe {
  StoreResult<bool> present(std::string_view) override { return false; }
};

TEST_F(Journal, ARolledBackTentativeBatchLeavesTheRegistryAsItWas) {
  ASSERT_TRUE(registry_.assign("a.md", std::nullopt));
  registry_.update_fingerprint("a.md", kFingerprint);
  flush();
  const IdentityRegistryFile before = registry_.file();
  const std::string id = *registry_.id_at("a.md");

  registry_.begin_tentative();
  NothingPresent gone;
  // The file moved outside: carried by its fingerprint, then more changes.
  ASSERT_EQ(registry_.assign_observed(gone, "b.md", kFingerprint, std::nullopt).value(), id);
  ASSERT_TRUE(registry_.assign_observed(gone, "c.md", std::nullopt, std::nullopt));
  ASSERT_TRUE(registry_.assign("base.md", std::nullopt));
  registry_.update_fingerprint("base.md", kFingerprint);
  ASSERT_TRUE(registry_.dirty());
  registry_.rollback_tentative();

  EXPECT_EQ(registry_.file(), before);
  EXPECT_FALSE(registry_.dirty());
  EXPECT_EQ(registry_.require_rel(id).value(), "a.md");
  // Nothing of the batch reaches the disk either.
  flush();
  EXPECT_EQ(load().file(), before);
}

// The store's single-note operations go to the log, and a new store of the
// vault finds every identity where the operations left it.
TEST(StoreJournal, RenameMoveTrashAndRestoreAreDurableWithoutRewritingTheLiveFile) {
  TempDir dir;
  std::filesystem::create_directories(dir / "f");
  std::filesystem::create_directories(dir / "g");
  write_file(dir / "f/a.md", "a");
  write_file(dir / "f/b.md", "b");
  std::string a_id, b_id;
  {
    auto store = std::move(*DocumentStore::open(dir.path()));
    auto listed = store->list(std::string_view("f"));
    ASSERT_TRUE(listed);
    a_id = (*listed)[0].object_ref->stable_id;
    b_id = (*listed)[1].object_ref->stable_id;
    const Stamp written = stamp(dir / std::string(kRegistryPath));
    ASSERT_TRUE(store->rename_document(a_id, "renamed.md"));
    ASSERT_TRUE(store->move_document(a_id, "g"));
    auto trashed = store->remove(b_id);
    ASSERT_TRUE(trashed);
    ASSERT_TRUE(store->restore(trashed->trash_id));
    ASSERT_TRUE(store->rename_document(b_id, "b2.md"));
    EXPECT_EQ(stamp(dir / std::string(kRegistryPath)), written);
  }
  auto reopened = std::move(*DocumentStore::open(dir.path()));
  auto g = reopened->list(std::string_view("g"));
  auto f = reopened->list(std::string_view("f"));
  ASSERT_TRUE(g && f);
  ASSERT_EQ(g->size(), 1u);
  ASSERT_EQ(f->size(), 1u);
  EXPECT_EQ((*g)[0].name, "renamed.md");
  EXPECT_EQ((*g)[0].object_ref->stable_id, a_id);
  EXPECT_EQ((*f)[0].name, "b2.md");
  EXPECT_EQ((*f)[0].object_ref->stable_id, b_id);
}

// What a value tree makes of a record: the bytes the log has always held.
std::optional<std::string> through_tree(const JournalRecord& record) {
  core::Json set = core::Json::object();
  core::Json drop = core::Json::array();
  for (const auto& [path, entry] : record.changes) {
    if (!entry) {
      drop.push_back(path);
      continue;
    }
    core::Json value = {{"stableId", entry->stable_id}, {"revision", entry->revision}};
    if (entry->object_type) value["objectType"] = *entry->object_type;
    if (entry->fingerprint) value["fingerprint"] = *entry->fingerprint;
    set[path] = std::move(value);
  }
  auto text = core::dump_compact(core::Json{
      {"revision", record.revision}, {"set", std::move(set)}, {"drop", std::move(drop)}});
  if (!text) return std::nullopt;
  return *text;
}

TEST(JournalRecordCodec, RecordsAreTheValueTreesBytesAndReadBack) {
  const IdentityEntry plain{"id-1", 3, std::nullopt, std::nullopt};
  const IdentityEntry full{"id-\"2\"", 18446744073709551615ull, "note", std::string(kFingerprint)};
  const std::string odd = std::string("tab\t, quote\", back\\slash, bell\x07, ") + "\x7f, 文, 😀.md";
  const std::vector<std::pair<const char*, JournalRecord>> cases = {
      {"empty", {0, {}}},
      {"sets only", {7, {{"a.md", plain}, {"b/c.md", full}}}},
      {"drops only", {8, {{"gone.md", std::nullopt}, {"z/gone.md", std::nullopt}}}},
      {"mixed, odd text", {9, {{"A.md", std::nullopt}, {"a.md", full}, {odd, plain}}}},
      // Out of order and repeated: the tree sorts and the last entry wins.
      {"unsorted", {10, {{"b.md", plain}, {"a.md", std::nullopt}, {"b.md", full}}}},
  };
  for (const auto& [name, record] : cases) {
    SCOPED_TRACE(name);
    auto encoded = encode_journal_record(record);
    ASSERT_TRUE(encoded);
    const auto tab = encoded->find('\t');
    ASSERT_NE(tab, std::string::npos);
    EXPECT_EQ(encoded->substr(0, tab), through_tree(record).value());
    ASSERT_TRUE(encoded->ends_with("\n"));

    const std::string base = "sha256:" + std::string(64, 'b');
    auto parsed = parse_journal(encode_journal_header(base) + *encoded, base);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->records.size(), 1u);
    EXPECT_EQ(parsed->records[0].revision, record.revision);
    std::map<std::string, std::optional<IdentityEntry>> want;
    for (const auto& [path, entry] : record.changes) want[path] = entry;
    std::map<std::string, std::optional<IdentityEntry>> got(parsed->records[0].changes.begin(),
                                                            parsed->records[0].changes.end());
    EXPECT_EQ(got, want);
  }
  const std::string bad = "bad-\xff.md";
  for (const auto& record :
       {JournalRecord{1, {{bad, plain}}}, JournalRecord{1, {{bad, std::nullopt}}},
        JournalRecord{1, {{"a.md", IdentityEntry{"id", 1, std::nullopt, "x\xc3"}}}}}) {
    EXPECT_FALSE(encode_journal_record(record));
  }
}

// A flush appends its record to a buffer that may hold other bytes: they
// stay, the record is encode_journal_record's, and a record that cannot be
// encoded leaves the buffer as it was.
TEST(JournalRecordCodec, AnAppendedRecordFollowsWhatTheBufferHeld) {
  const IdentityEntry entry{"id-1", 3, "note", std::string(kFingerprint)};
  const JournalRecord record{5, {{"a.md", std::nullopt}, {"b.md", entry}}};
  const std::vector<JournalChange> changes = {{"a.md", nullptr}, {"b.md", &entry}};
  std::string out = "before\n";
  ASSERT_TRUE(append_journal_record(out, 5, changes));
  EXPECT_EQ(out, "before\n" + encode_journal_record(record).value());

  const IdentityEntry bad{"id-2", 4, std::nullopt, "x\xc3"};
  const std::vector<JournalChange> unencodable = {{"c.md", &entry}, {"d.md", &bad}};
  const std::string kept = out;
  EXPECT_FALSE(append_journal_record(out, 6, unencodable));
  EXPECT_EQ(out, kept);
}

}  // namespace
}  // namespace ostrel::kb::identity
