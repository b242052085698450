// The file editors' pieces in the knowledge base: which names a managed
// editor owns, the structural check of canvas candidates, the write-once
// effect records on real files, and the decision of an interrupted commit
// from the document itself.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "contexts/knowledge-base/editors/canvas_validation.hpp"
#include "contexts/knowledge-base/editors/effect_records.hpp"
#include "contexts/knowledge-base/editors/effect_settlement.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/tests/test_support.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/vault_fs/managed_editor.hpp"

namespace ostrel::kb {
namespace {

using namespace ostrel::kb::testing;
namespace fs = std::filesystem;
namespace fe = file_editors;
namespace me = managed_effects;

// The span points into the given text without copying it, so the text has to outlive every use of
// the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Only the last path segment counts, and within it the part after its last dot, in any letter
// case; a segment without a dot is compared whole. So folder/canvas belongs to the canvas editor,
// while archive.xlsx.bak, whose extension is bak, and a.canvas/notes, whose dot is in the
// directory, belong to none.
TEST(ManagedEditors, NamesByTheirLastExtensionOrWholeName) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"Report.XLSX", "sheet"},           {"data.CSV", "sheet"},
      {"board.Canvas", "canvas"},         {"CSV", "sheet"},
      {"folder/canvas", "canvas"},        {"notes.md", std::nullopt},
      {"archive.xlsx.bak", std::nullopt}, {"ends.", std::nullopt},
      {"a.canvas/notes", std::nullopt},   {"xlsx.md", std::nullopt}};
  for (const auto& [name, editor] : cases) EXPECT_EQ(fe::managed_editor(name), editor) << name;
  auto refused = fe::reject_generic_write_of("dir/Plan.canvas");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), StoreErrorCode::PermissionDenied);
  EXPECT_EQ(refused.error().message(), fe::kManagedWriteRefused);
  // The refusal carries no path, so a caller that wants to name the file has to add it.
  EXPECT_FALSE(refused.error().path());
  EXPECT_TRUE(fe::reject_generic_write_of("notes.md"));
}

// The name has no dot, so the whole-name rule decides. Creation through this call is allowed for a
// managed name; the generic write that follows is what gets refused.
TEST(ManagedEditors, GenericWritesOfAFileNamedCsvAreRefused) {
  TempDir dir;
  auto store = std::move(*DocumentStore::open(dir.path()));
  auto created = store->create_with_initial_identity("CSV", "a,b\n", true, std::nullopt,
                                                     std::nullopt, std::nullopt);
  ASSERT_TRUE(created) << created.error().to_json_text();
  // Passes the current hash, so the refusal cannot be mistaken for a conflict over stale content.
  auto out = store->write(created->object_ref.stable_id, "c,d\n", created->hash);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), fe::kManagedWriteRefused);
  EXPECT_EQ(read_file(dir / "CSV"), "a,b\n");
}

TEST(CanvasCandidates, StructureIdsAndTheirOrder) {
  // A fraction, a negative width and a zero height are all accepted: the check asks for finite
  // numbers, not for sensible geometry.
  const std::string node = R"({"id":"n1","type":"text","x":0,"y":1.5,"width":-3,"height":0})";
  // Pairs a candidate with its expected error, where empty text means accepted. Edges may point at
  // nodes that do not exist, unknown top-level keys are ignored, and ids differing in letter case
  // are distinct. Nodes and edges share one set of ids, so an edge called n1 clashes with node n1.
  // The number 1e400 is too large for a double and is refused.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"nodes":[],"edges":[]})", ""},
      {R"({"nodes":[)" + node + R"(],"edges":[{"id":"e1","fromNode":"zz","toNode":"n1"}],"x":1})",
       ""},
      {R"({"nodes":[{"id":"A","type":"t","x":0,"y":0,"width":1,"height":1},)"
       R"({"id":"a","type":"t","x":0,"y":0,"width":1,"height":1}],"edges":[]})",
       ""},
      {R"({"nodes":[]})", "knowledge_file_editor_scope_denied"},
      {R"({"nodes":[],"edges":{}})", "knowledge_file_editor_scope_denied"},
      {R"([])", "knowledge_file_editor_scope_denied"},
      {"not json", "knowledge_file_editor_scope_denied"},
      {R"({"nodes":[)" + node + R"(],"edges":[{"id":"n1","fromNode":"a","toNode":"b"}]})",
       "read-only-document:duplicate-id"},
      // The duplicate wins over a later structural defect...
      {R"({"nodes":[{"id":"d","type":1},{"id":"d"}],"edges":[]})",
       "read-only-document:duplicate-id"},
      // ...but an element without an id before it does not.
      {R"({"nodes":[{"type":"t"},{"id":"d"},{"id":"d"}],"edges":[]})",
       "knowledge_file_editor_scope_denied"},
      {R"({"nodes":[{"id":"","type":"t","x":0,"y":0,"width":1,"height":1}],"edges":[]})",
       "knowledge_file_editor_scope_denied"},
      {R"({"nodes":[{"id":"n","type":"t","x":"0","y":0,"width":1,"height":1}],"edges":[]})",
       "knowledge_file_editor_scope_denied"},
      {R"({"nodes":[{"id":"n","type":"t","x":0,"y":0,"height":1}],"edges":[]})",
       "knowledge_file_editor_scope_denied"},
      {R"({"nodes":[{"id":"n","type":"t","x":1e400,"y":0,"width":1,"height":1}],"edges":[]})",
       "knowledge_file_editor_scope_denied"},
      {R"({"nodes":[],"edges":[{"id":"e","fromNode":"a"}]})", "knowledge_file_editor_scope_denied"},
  };
  for (const auto& [text, expected] : cases) {
    auto checked = fe::validate_canvas_candidate(bytes_of(text));
    // Turns success into empty text, so accepted and refused candidates fit the same comparison.
    EXPECT_EQ(checked ? std::string() : checked.error(), expected) << text;
  }
}

// Starts every case with a store holding one document, b.canvas with the bytes old. The id names
// that document and the key names one operation on it; together with a phase they select a single
// record file.
struct EffectRecords : ::testing::Test {
  TempDir dir;
  std::unique_ptr<DocumentStore> store;
  std::string id;
  std::string key;
  void SetUp() override {
    store = std::move(*DocumentStore::open(dir.path()));
    auto created = store->create_bytes_with_initial_identity(
        "b.canvas", bytes_of("old"), true, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(created);
    id = created->object_ref.stable_id;
    key = *me::managed_effect_key(core::Json{{"scopeRef", "s"}, {"operationId", "o"}});
  }
};

// A record may be written again with the same value but never changed. Hashes carry a
// seven-character prefix, sha256:, so substr(7) leaves the bare hex digits that keys and folder
// names are made of.
TEST_F(EffectRecords, KeysPathsAndWriteOnce) {
  // The key is the SHA-256 of the canonical text, keys sorted.
  EXPECT_EQ(key, content_hash(std::string_view(R"({"operationId":"o","scopeRef":"s"})")).substr(7));
  auto absent = me::read_managed_effect(*store, id, key, "intent");
  ASSERT_TRUE(absent);
  // The outer result says that the lookup worked, the inner optional that there is no record yet.
  // The next check shows that reading does not create the folder.
  EXPECT_FALSE(*absent);
  EXPECT_FALSE(fs::exists(dir / ".ostrel/file-editor-effects"));

  std::string upper = key;
  upper[0] = 'A';
  // Each row breaks one rule: an upper-case digit, 63 characters instead of 64, a capital in the
  // phase. All give the same error, before anything is looked up on disk.
  for (const auto& [k, phase] : {std::pair<std::string, std::string>{upper, "intent"},
                                 {key.substr(1), "intent"},
                                 {key, "Intent"}}) {
    auto refused = me::read_managed_effect(*store, id, k, phase);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_json_text(), me::invalid().to_json_text());
  }
  // This id is well formed but belongs to no document, which is a different error from a malformed
  // key.
  auto unknown =
      me::read_managed_effect(*store, "6ba7b810-9dad-41d1-80b4-00c04fd430c8", key, "intent");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no document carries this identity");

  const core::Json value{{"b", 1}, {"a", "x"}};
  ASSERT_TRUE(me::record_managed_effect(*store, id, key, "intent", value));
  // Repeating the same value succeeds, so a caller that does not know whether its first attempt
  // landed can simply try again.
  ASSERT_TRUE(me::record_managed_effect(*store, id, key, "intent", value));
  const std::string folder = dir / (".ostrel/file-editor-effects/" + content_hash(id).substr(7));
  // The value was given with b first and is stored with a first: the bytes do not depend on the
  // order in which the keys were supplied.
  EXPECT_EQ(read_file(folder + "/" + key + ".intent.json"), R"({"a":"x","b":1})");
  // A different value under the same key and phase is refused, and the file keeps its first
  // content.
  EXPECT_FALSE(me::record_managed_effect(*store, id, key, "intent", core::Json{{"a", "y"}}));
  EXPECT_EQ(read_file(folder + "/" + key + ".intent.json"), R"({"a":"x","b":1})");
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) files += entry.is_regular_file();
  // Three writes, one of them refused, leave exactly one file, so no temporary survives either
  // outcome.
  EXPECT_EQ(files, 1u);

  // 64 KiB is read; one byte more is not.
  const std::string at_limit = "\"" + std::string(me::kRecordLimit - 2, 'a') + "\"";
  write_file(folder + "/" + key + ".outcome.json", at_limit);
  EXPECT_TRUE(me::read_managed_effect(*store, id, key, "outcome"));
  // A trailing space is still valid JSON, so the size is the one thing that can cause the refusal.
  write_file(folder + "/" + key + ".outcome.json", at_limit + " ");
  EXPECT_FALSE(me::read_managed_effect(*store, id, key, "outcome"));

  // Creations need a version-4 id and keep its spelling.
  EXPECT_FALSE(
      me::read_creation_effect(*store, "6ba7b810-9dad-11d1-80b4-00c04fd430c8", key, "intent"));
  // Both spellings are accepted and lead to different paths, so a creation has to be looked up
  // with the id exactly as it was recorded.
  EXPECT_EQ(*me::creation_effect_path("6BA7B810-9DAD-41D1-80B4-00C04FD430C8", key, "intent") ==
                *me::creation_effect_path("6ba7b810-9dad-41d1-80b4-00c04fd430c8", key, "intent"),
            false);
  EXPECT_FALSE(me::read_recovery_effect(*store, std::string(513, 'a'), key, "intent"));
}

// Writers killed between their create and their rename left temporaries,
// some under this process's pid (a dead writer that had it): the next record
// neither collides with them nor leaves them behind.
TEST_F(EffectRecords, TemporariesOfKilledWritersAreSweptAndNeverCollide) {
  const core::Json value{{"a", "x"}};
  // The first record makes the folder into which the temporaries are planted.
  ASSERT_TRUE(me::record_managed_effect(*store, id, key, "intent", value));
  const std::string folder = dir / (".ostrel/file-editor-effects/" + content_hash(id).substr(7));
  // A child that has exited and been reaped supplies a process id that was real but no longer
  // runs.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  // The parent process is still running, so a temporary under its id may belong to a write in
  // progress and has to stay.
  const std::string live = ".effect-" + std::to_string(::getppid()) + "-1.tmp";
  write_file(folder + "/" + live, "t");
  write_file(folder + "/.effect-" + std::to_string(dead) + "-1.tmp", "t");
  // Asking for a number uses it up, so the next writer gets at least the one after it. If the call
  // returns 7, next is 8.
  const std::uint64_t next = next_write_sequence() + 1;
  for (std::uint64_t seq = 0; seq < 1024; ++seq) {
    // Covers the low numbers of a freshly started process and the ones about to be drawn: with
    // next at 8 these are 0 to 1023 and 8 to 1031.
    for (std::uint64_t planted : {seq, next + seq}) {
      write_file(folder + "/.effect-" + std::to_string(::getpid()) + "-" + std::to_string(planted) +
                     ".tmp",
                 "t");
    }
  }
  auto recorded = me::record_managed_effect(*store, id, key, "outcome", value);
  ASSERT_TRUE(recorded) << recorded.error().to_json_text();
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  // Both records and the live writer's temporary remain; those of the dead child and those under
  // this process's own id are gone.
  EXPECT_EQ(names, (std::set<std::string>{key + ".intent.json", key + ".outcome.json", live}));
}

// After an interruption the intent alone cannot tell whether the write happened. The document's
// present content can: here it still has the expected hash, then it has the candidate's.
TEST_F(EffectRecords, InterruptedCommitsAreDecidedByTheDocument) {
  const std::string old_hash = content_hash(std::string_view("old"));
  const core::Json intent{{"candidateDigest", content_hash(std::string_view("new"))},
                          {"expectedHash", old_hash}};
  // The document still holds old, the content from before the save, so the save is settled as
  // rejected.
  auto untouched = me::settle_save_from_vault(*store, id, intent, key);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->settlement,
            (core::Json{{"kind", "rejected"}, {"reason", "native-interrupted-before-write"}}));
  EXPECT_EQ(untouched->result["error"]["code"], "write-failed");

  ASSERT_TRUE(store->write_bytes(id, bytes_of("new"), old_hash));
  // Same intent and key as before; the changed document alone turns the answer into written.
  auto written = me::settle_save_from_vault(*store, id, intent, key);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->settlement["kind"], "written");
  EXPECT_EQ(written->settlement["ownerReceipt"], "knowledge-effect:" + key);
  EXPECT_EQ(written->result["outcome"], "written");
  EXPECT_EQ(written->result["afterHash"], intent["candidateDigest"]);

  // This id serves as the operation and, once the file is created, as the new document's stable
  // id. That link is how the settlement recognises the creation as its own.
  const std::string op = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The digest is that of old because the file created below gets those bytes.
  const core::Json record{{"intent", {{"candidateDigest", old_hash}}},
                          {"owner", {{"relPath", "c.canvas"}}}};
  // No document carries the operation's id yet, so the creation counts as interrupted before it
  // began.
  auto none = me::settle_creation_from_vault(*store, op, record, key);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->settlement["reason"], "native-interrupted-before-create");
  ASSERT_TRUE(store->create_bytes_with_initial_identity(
      "c.canvas", bytes_of("old"), true, std::nullopt, std::string("vault-document"), op));
  auto created = me::settle_creation_from_vault(*store, op, record, key);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->settlement["ownerReceipt"], "knowledge-create:" + key);
  EXPECT_EQ(created->result["outcome"], "created");
  EXPECT_EQ(created->result["objectRef"]["stableId"], op);
}

}  // namespace
}  // namespace ostrel::kb
