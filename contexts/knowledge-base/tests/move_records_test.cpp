// The JSON forms of the move records and the journal, and the file
// operations of a move in one vault.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/moves/cross_vault_move.hpp"
#include "contexts/knowledge-base/moves/move_journal.hpp"
#include "contexts/knowledge-base/moves/move_metadata.hpp"
#include "contexts/knowledge-base/moves/move_publish.hpp"
#include "contexts/knowledge-base/tests/move_test_support.hpp"
#include "platform/core/json_record.hpp"

namespace ostrel::kb::testing {
namespace {

// Tests the move code on three levels: decoding and encoding of records in memory, the journal on
// disk, and the file operations of one vault. request_of chains parsing and decoding, so a table
// of bad texts can be checked by message alone. The journal tests share a fixture that prepares a
// real move between two vaults, then alter the stored journal or the loaded struct and check what
// load and persist accept. The file operation tests work in a bare temporary directory: they
// create a file, keep the record returned for it, and hand that record back to later calls, which
// compare it with what is on disk.
core::Result<cvm::MoveRequest> request_of(std::string_view text) {
  auto value = OSTREL_TRY(core::parse_record_json(text));
  return cvm::decode_request(value);
}

TEST(MoveRecords, RequestWritesEveryKeyAndReadsBothForms) {
  // The unset new name is still written, as an explicit null, and the empty destination path as an
  // empty string. The array form lists the same seven values in the order of the written keys.
  cvm::MoveRequest r{"op", "id", "s", "t", "", std::nullopt, "sha256:x"};
  const auto text = core::dump_compact(cvm::to_json(r)).value();
  EXPECT_EQ(text,
            R"({"operationId":"op","stableId":"id","sourceRecentId":"s","targetRecentId":"t",)"
            R"("destinationPath":"","newName":null,"expectedSourceHash":"sha256:x"})");
  EXPECT_EQ(request_of(text).value(), r);
  EXPECT_EQ(request_of(R"(["op","id","s","t","",null,"sha256:x"])").value(), r);
  // The new name takes part in equality, so a request with the same operation id but another name
  // counts as different.
  auto named = r;
  named.new_name = "n.md";
  EXPECT_FALSE(named == r);
  struct Case {
    std::string text, message;
  };
  // The first two objects also leave out newName and no error mentions it: that key may be absent,
  // while expectedSourceHash may not. The last case lacks most keys, yet the repeated key is what
  // gets reported.
  const std::vector<Case> cases = {
      {R"({"operationId":"op","stableId":"id","sourceRecentId":"s","targetRecentId":"t","destinationPath":"","expectedSourceHash":"h","x":1})",
       "unknown field `x`, expected one of `operationId`, `stableId`, `sourceRecentId`, "
       "`targetRecentId`, `destinationPath`, `newName`, `expectedSourceHash`"},
      {R"({"operationId":"op","stableId":"id","sourceRecentId":"s","targetRecentId":"t","destinationPath":""})",
       "missing field `expectedSourceHash`"},
      {R"(["op","id","s","t","",null])",
       "invalid length 6, expected struct MoveRequest with 7 elements"},
      {R"("op")", "invalid type: string, expected struct MoveRequest"},
      {R"({"operationId":"a","operationId":"b"})", "duplicate field `operationId`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = request_of(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.message);
  }
}

TEST(MoveRecords, PhasesAreExactAndReceiptsFollowThem) {
  // Phase names match exactly: neither the capitalised form nor the snake_case form is taken for a
  // known phase.
  for (const char* wrong : {R"("Prepared")", R"("source_isolated")"}) {
    auto phase = cvm::decode_phase(core::parse_json(wrong).value());
    ASSERT_FALSE(phase);
    EXPECT_TRUE(phase.error().starts_with("unknown variant")) << phase.error();
  }
  cvm::Journal j;
  j.request.operation_id = "op";
  j.source = {"b-vault", "i1", "a.md"};
  j.target = {"a-vault", "i2", "b.md"};
  cvm::Change c;
  c.recent_id = "c-vault";
  // The same change twice gives its vault two chances to appear in the receipt, which must list it
  // once.
  j.changes = {c, c};
  // Between Committing and SourceIsolated neither place is authoritative, so the receipt names no
  // location. Before that the source counts, from TargetPublished on the target does, and a
  // cancelled move points back to the source.
  const std::pair<cvm::MovePhase, std::optional<cvm::MoveLocation>> expected[] = {
      {cvm::MovePhase::Prepared, j.source},           {cvm::MovePhase::Committing, std::nullopt},
      {cvm::MovePhase::SourceIsolated, std::nullopt}, {cvm::MovePhase::TargetPublished, j.target},
      {cvm::MovePhase::Completed, j.target},          {cvm::MovePhase::Cancelled, j.source}};
  for (const auto& [phase, location] : expected) {
    j.phase = phase;
    EXPECT_EQ(j.receipt().authoritative_location, location);
  }
  const auto receipt = j.receipt();
  // The source is b-vault and the target a-vault, so the expected list is sorted by id and not by
  // role, with the doubled c-vault reduced to one entry.
  EXPECT_EQ(receipt.affected_vault_ids,
            (std::vector<std::string>{"a-vault", "b-vault", "c-vault"}));
  // With no acknowledgement yet, the key is still written, as an empty object.
  EXPECT_EQ(core::dump_compact(cvm::to_json(receipt)).value().find(R"("consumerReceipts":{})") !=
                std::string::npos,
            true);
}

// Prepares one move with a single attachment and keeps the journal's original text. Tests can then
// overwrite the file on disk and still start again from what prepare wrote.
class MoveJournalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture = make_fixture(a.path(), b.path(), 1);
    stores = open_pair(fixture);
    // A fatal failure here keeps the test body from running, so the tests can rely on a journal
    // being present. It is written in the source vault, which is why the path below starts at a.
    ASSERT_TRUE(cvm::prepare_planned(stores.forward(), fixture.request(), fixture.plan()));
    path = a.path() + "/" + cvm::journal_path(fixture.operation_id);
    text = read_file(path);
  }
  StoreResult<cvm::Journal> load() {
    return cvm::load(cvm::metadata::access(*stores.a), stores.a->vault_instance_id(),
                     fixture.operation_id);
  }
  // Parses the text saved in SetUp, not the file, so a change made through put does not carry over
  // into the next call.
  core::Json journal_json() { return core::parse_json(text).value(); }
  void put(const core::Json& j) { write_file(path, core::dump_compact(j).value()); }

  // Members are destroyed in reverse order: the stores go first, while the directories they were
  // opened on still have their TempDir objects.
  TempDir a, b;
  MoveFixture fixture;
  OpenPair stores;
  std::string path, text;
};

TEST_F(MoveJournalFile, LoadRefusesWhatPrepareCouldNotHaveWritten) {
  ASSERT_TRUE(load());
  // Staged files are recorded by hash and inode: no second copy of the bytes.
  const auto staged = journal_json()["changes"][0]["staged"];
  EXPECT_FALSE(staged.contains("bytes"));
  EXPECT_EQ(staged["hash"], journal_json()["changes"][0]["afterHash"]);
  struct Case {
    const char* name;
    std::function<void(core::Json&)> edit;
    std::string message;
  };
  // Each edit breaks one rule in an otherwise valid journal, and the messages tell the stages
  // apart: a wrong shape, a foreign instance, a path outside the allowed material, or bytes that
  // disagree with their hash. The two edits of "after" show the last split: padded text decodes
  // and then fails the checksum, while the same text without padding already fails to decode.
  const std::vector<Case> cases = {
      {"schema 2", [](auto& j) { j["schemaVersion"] = 2; }, "journal instance mismatch"},
      {"extra key", [](auto& j) { j["extra"] = 1; }, "invalid journal"},
      {"extra change key", [](auto& j) { j["changes"][0]["x"] = 1; }, "invalid journal"},
      {"no version directory", [](auto& j) { j.erase("versionDirectory"); }, "invalid journal"},
      {"foreign instance", [](auto& j) { j["source"]["instanceId"] = "other"; },
       "journal instance mismatch"},
      {"stage path of another change",
       [](auto& j) { j["changes"][1]["stagePath"] = j["changes"][0]["stagePath"]; },
       "invalid migration material path"},
      {"nested manifest",
       [](auto& j) { j["changes"][1]["relPath"] = "sub/.ostrel-properties.json"; },
       "invalid migration material path"},
      {"another note's versions",
       [](auto& j) {
         // The path has the form of a version entry, but under a stable id other than that of the
         // note being moved.
         j["changes"][1]["relPath"] = ".ostrel/versions/00000000-0000-4000-8000-000000000000/v";
       },
       "invalid migration material path"},
      {"after of other bytes", [](auto& j) { j["changes"][0]["after"] = "eA=="; },
       "planned checksum invalid"},
      {"after without padding", [](auto& j) { j["changes"][0]["after"] = "eA"; },
       "invalid planned bytes"},
      {"staged of other bytes",
       [](auto& j) { j["changes"][0]["staged"]["hash"] = content_hash(std::string_view("x")); },
       "staged bytes mismatch"},
      {"same vault twice", [](auto& j) { j["target"]["recentId"] = j["source"]["recentId"]; },
       "invalid participant set"},
      {"not markdown", [](auto& j) { j["target"]["relPath"] = "inbox/trip.txt"; },
       "invalid migration document kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = journal_json();
    c.edit(j);
    put(j);
    auto loaded = load();
    ASSERT_FALSE(loaded);
    // The refusal carries the recovery code in front of the detail, so the table holds the detail
    // alone.
    EXPECT_EQ(loaded.error().message(), "MOVE_RECOVERY_REQUIRED: " + c.message);
  }
  // A read guard's extra key is skipped; a missing plan reads as none.
  auto j = journal_json();
  j["readGuards"][0]["note"] = "kept";
  j.erase("semanticPlan");
  put(j);
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_FALSE(loaded->semantic_plan);
}

TEST_F(MoveJournalFile, PersistRefusesAnOversizedJournalAndKeepsTheOldOne) {
  auto j = load().value();
  const auto base = cvm::encode_journal(j).value().size();
  const std::size_t budget = cvm::kJournalBudget;
  // Pad the plan's text so that the encoding is exactly the budget, then one more.
  j.semantic_plan->checked_vault_ids.push_back(std::string(budget - base - 3, 'x'));
  ASSERT_EQ(cvm::encode_journal(j).value().size(), budget);
  ASSERT_TRUE(cvm::persist(cvm::metadata::access(*stores.a), j));
  const auto written = read_file(path);
  // One byte over the budget must be refused before the existing journal is touched, because that
  // journal is what a recovery would read.
  j.semantic_plan->checked_vault_ids.back() += "x";
  auto refused = cvm::persist(cvm::metadata::access(*stores.a), j);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "MOVE_RECOVERY_REQUIRED: journal exceeds recovery budget");
  EXPECT_EQ(read_file(path), written);
  // The refused write must not leave its temporary file beside the journal either.
  for (const auto& name : names_in(a.path() + "/" + cvm::operation_dir(fixture.operation_id))) {
    EXPECT_FALSE(name.starts_with(".journal.json.")) << name;
  }
}

TEST(MoveIo, ReadsOnlyRegularFilesAndComparesByInode) {
  TempDir dir;
  auto scope = bind_or_die(dir.path());
  SelfWriteSuppressor suppressor;
  const cvm::VaultAccess vault{scope, suppressor};
  // A missing file, even below missing folders, is a successful read with an empty value, not an
  // error.
  EXPECT_FALSE(cvm::io::read(vault, "missing/dir/file").value());
  ::mkdir((dir / "folder").c_str(), 0700);
  ::mkfifo((dir / "pipe").c_str(), 0600);
  ::symlink("folder", (dir / "link").c_str());
  // The pipe has no writer, so a plain blocking open for reading would hang here; the call has to
  // come back with an error.
  for (const char* odd : {"folder", "pipe"}) {
    auto read = cvm::io::read(vault, odd);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(),
              "MOVE_RECOVERY_REQUIRED: recovery target is not a regular file");
  }
  // No value() here: the result itself must fail. A link is an error and is not reported as a
  // missing file.
  EXPECT_FALSE(cvm::io::read(vault, "link"));
  auto created = cvm::io::create(vault, "a/b/c.txt", "same");
  ASSERT_TRUE(created);
  // Creation makes the parent folders but never replaces an existing file; the caller learns of it
  // by the TargetExists code.
  auto again = cvm::io::create(vault, "a/b/c.txt", "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), StoreErrorCode::TargetExists);
  EXPECT_EQ(read_file(dir / "a/b/c.txt"), "same");
  // Same bytes in another file object: not the recorded material.
  write_file(dir / "a/b/d.txt", "same");
  // Both files exist at the same time, so their inodes differ, and equal hashes are not enough to
  // make the two records equal.
  auto other = cvm::io::read(vault, "a/b/d.txt").value();
  EXPECT_EQ(other->hash, created->hash);
  EXPECT_FALSE(*other == *created);
  EXPECT_FALSE(cvm::io::verify(vault, "a/b/d.txt", *created));
  // An expected state of nullopt means that nothing may be at the path: absence passes, a present
  // file fails.
  EXPECT_TRUE(cvm::io::verify(vault, "nothing", std::nullopt));
  EXPECT_FALSE(cvm::io::verify(vault, "a/b/d.txt", std::nullopt));
  // Isolation moves the very file once; a repeat finds it aside.
  ASSERT_TRUE(cvm::io::isolate(vault, "a/b/c.txt", "aside/c.txt", *created));
  ASSERT_TRUE(cvm::io::isolate(vault, "a/b/c.txt", "aside/c.txt", *created));
  EXPECT_EQ(read_file(dir / "aside/c.txt"), "same");
  // Here the source is still in place and the aside path holds a different file, so this is no
  // repeat of a finished step. Neither file may be overwritten.
  EXPECT_FALSE(cvm::io::isolate(vault, "a/b/d.txt", "aside/c.txt", *other));
  EXPECT_EQ(read_file(dir / "a/b/d.txt"), "same");
  // Removal only of the recorded file.
  write_file(dir / "a/b/d.txt", "rewritten");
  // The record was read before the rewrite, so its hash no longer fits the file. A fresh read
  // gives a record that permits the removal.
  EXPECT_FALSE(cvm::io::remove_owned(vault, "a/b/d.txt", *other));
  EXPECT_EQ(read_file(dir / "a/b/d.txt"), "rewritten");
  auto current = cvm::io::read(vault, "a/b/d.txt").value();
  EXPECT_TRUE(cvm::io::remove_owned(vault, "a/b/d.txt", *current));
  EXPECT_FALSE(fs::exists(dir / "a/b/d.txt"));
  // A record is replaced whole, with no temporary left behind.
  ASSERT_TRUE(cvm::io::atomic_record(vault, "r/record.json", "1"));
  ASSERT_TRUE(cvm::io::atomic_record(vault, "r/record.json", "22"));
  EXPECT_EQ(read_file(dir / "r/record.json"), "22");
  EXPECT_EQ(names_in(dir / "r"), (std::set<std::string>{"record.json"}));
  // Materials whose bytes were altered no longer decode.
  auto altered = *current;
  altered.bytes = "eHg=";
  auto decoded = altered.decode();
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message(), "MOVE_RECOVERY_REQUIRED: recovery material checksum failed");
}

TEST(MoveIo, ApplyPublishesOnceAndRefusesAChangedTarget) {
  TempDir dir;
  auto scope = bind_or_die(dir.path());
  SelfWriteSuppressor suppressor;
  const cvm::VaultAccess vault{scope, suppressor};
  write_file(dir / "note.md", "old");
  // The change is made while the target still holds "old", so it records that state as what apply
  // may replace.
  auto change = cvm::Change::make(vault, "i", "r", "note.md", "new").value();
  change.stage_path = cvm::stage_path("op", 0);
  auto staged = cvm::io::create(vault, change.stage_path, "new").value();
  // The stamp ties the change to the very stage file just created, without carrying its bytes.
  change.staged = staged.stamp();
  // This target and its folders do not exist yet, so apply has to make the folders and has no old
  // file to put aside.
  auto fresh = cvm::Change::make(vault, "i", "r", "deep/folder/new.md", "n").value();
  fresh.stage_path = cvm::stage_path("op", 1);
  fresh.staged = cvm::io::create(vault, fresh.stage_path, "n").value().stamp();
  ASSERT_TRUE(cvm::io::apply(vault, change));
  EXPECT_EQ(read_file(dir / "note.md"), "new");
  EXPECT_EQ(read_file(dir / ".ostrel/cross-vault-moves/op/after-0.before"), "old");
  // A repeat, as after an interrupted run, finds the new file already in place and succeeds
  // without changing it.
  ASSERT_TRUE(cvm::io::apply(vault, change));
  EXPECT_EQ(read_file(dir / "note.md"), "new");
  ASSERT_TRUE(cvm::io::apply(vault, fresh));
  EXPECT_EQ(read_file(dir / "deep/folder/new.md"), "n");
  // A target rewritten after prepare is left alone.
  write_file(dir / "other.md", "a");
  auto guarded = cvm::Change::make(vault, "i", "r", "other.md", "b").value();
  guarded.stage_path = cvm::stage_path("op", 2);
  guarded.staged = cvm::io::create(vault, guarded.stage_path, "b").value().stamp();
  // The rewrite falls between making the change, which recorded "a", and applying it.
  write_file(dir / "other.md", "changed");
  auto refused = cvm::io::apply(vault, guarded);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "MOVE_RECOVERY_REQUIRED: 目标或引用已变化：other.md；保留材料等待恢复");
  EXPECT_EQ(read_file(dir / "other.md"), "changed");
  // The registry's old file goes to the operation's identity snapshot.
  cvm::Change registry;
  // The registry path selects a fixed snapshot name in place of the numbered one seen above for
  // after-0; the stage path supplies the operation's directory.
  registry.rel_path = std::string(identity::kRegistryPath);
  registry.stage_path = cvm::stage_path("op", 3);
  EXPECT_EQ(cvm::io::aside_path(registry).value(),
            ".ostrel/cross-vault-moves/op/identity-before.json");
}

TEST(MoveIo, MarkdownNames) {
  // What counts is the text after the last dot, in any letter case, or the whole name when there
  // is no dot. So "md" passes, while "a.md.txt" is judged by "txt" and "a." by nothing.
  for (const char* yes : {"a.md", "b.MarkDown", "md", "markdown", "x.txt.md"}) {
    EXPECT_TRUE(cvm::markdown(yes)) << yes;
  }
  for (const char* no : {"a.md.txt", "a.", "notes", "a.mdx"}) EXPECT_FALSE(cvm::markdown(no)) << no;
}

}  // namespace
}  // namespace ostrel::kb::testing
