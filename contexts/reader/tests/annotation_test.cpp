/*
 * Drives annotation saves, deletes, listings and vault moves through the store, then queries the
 * database file with SQL to see what was really written. Each test gets a new store with one
 * registered PDF as its local source. Revisions and operation ids carry most of the checks: a
 * write must name the current revision, and an operation id already used replays its recorded
 * result. Steps within a test build on one another, so their order matters.
 */
#include "contexts/reader/tests/reader_test_support.hpp"

namespace ostrel::reader::testing {
namespace {

// The same note under two vault ids, so a move between them changes just the middle part.
const std::string kVaultA = "vault:aaaa:note-1";
const std::string kVaultB = "vault:bbbb:note-1";

class AnnotationTest : public ::testing::Test {
 protected:
  // Resolving the PDF registers it, and its stable_id becomes the source that local annotations
  // need.
  void SetUp() override {
    store = open_store(data.path());
    ASSERT_NE(store, nullptr);
    write_file(files / "a.pdf", make_pdf("a"));
    local = store->resolve_pdf(files / "a.pdf").value().stable_id;
  }
  // Builds a valid command. expected is the revision the caller believes is stored, 0 for a new
  // thread, and op is the key that makes a retry recognisable.
  AnnotationSaveCommand save(const std::string& thread, const std::string& source,
                             std::int64_t expected, const std::string& op) {
    return AnnotationSaveCommand{thread, source, expected,       "open", "me",         "2026-01-01",
                                 "note", "text", "{\"page\":1}", "[]",   std::nullopt, "highlight",
                                 "{}",   op};
  }
  // Returns rows as text, with columns joined by "|" and a newline after each row.
  std::string db(const std::string& sql) { return sqlite(data.path() / kDatabaseFile, sql); }
  // The directories are declared before the store, so the store is destroyed first, while its
  // database file is still in place.
  TempDir data;
  TempDir files;
  std::shared_ptr<KnowledgeReaderStore> store;
  std::string local;
};

TEST_F(AnnotationTest, SavesAreOptimisticIdempotentAndAudited) {
  EXPECT_EQ(store->save_annotation_scoped(save("t1", local, 0, "op1"), "local").value(), 1);
  // The first save moved the thread to revision 1, so a new operation that still expects 0 is out
  // of date.
  EXPECT_EQ(store->save_annotation_scoped(save("t1", local, 0, "op2"), "local").error(),
            "annotation_revision_conflict");
  // Reusing op1 is a replay even with another body: it returns the recorded revision 1 and writes
  // nothing. The last check of this test confirms that the body is still "note".
  auto changed = save("t1", local, 0, "op1");
  changed.body = "different";
  EXPECT_EQ(store->save_annotation_scoped(changed, "local").value(), 1);
  EXPECT_EQ(store->save_annotation_scoped(save("t1", local, 1, "op3"), "local").value(), 2);
  // op1 is tied to thread t1, so using it for t2 is refused instead of replayed.
  EXPECT_EQ(store->save_annotation_scoped(save("t2", local, 0, "op1"), "local").error(),
            "annotation_scope_denied");
  // A thread stays with its source: naming another registered file is refused even though the
  // expected revision 2 is right.
  write_file(files / "b.pdf", make_pdf("b"));
  const auto other = store->resolve_pdf(files / "b.pdf").value().stable_id;
  EXPECT_EQ(store->save_annotation_scoped(save("t1", other, 2, "op4"), "local").error(),
            "annotation_scope_denied");
  EXPECT_EQ(store->save_annotation_scoped(save("t9", "unknown", 0, "op5"), "local").error(),
            "annotation_identity_missing");
  // Two saves took effect, so there are two audit rows; the replay and the refusals added none.
  EXPECT_EQ(db("SELECT operation,revision FROM annotation_audit ORDER BY audit_seq;"),
            "save|1\nsave|2\n");
  EXPECT_EQ(db("SELECT body FROM annotation_thread;"), "note\n");
}

TEST_F(AnnotationTest, CommandsBreakingTheRulesAreInvalid) {
  struct Bad {
    const char* what;
    void (*apply)(AnnotationSaveCommand&);
  };
  // Each entry breaks one field of an otherwise valid command, so the error can be traced to that
  // field.
  const Bad bad[] = {
      {"blank author", [](AnnotationSaveCommand& c) { c.author = "   "; }},
      {"status case", [](AnnotationSaveCommand& c) { c.status = "Open"; }},
      {"mark", [](AnnotationSaveCommand& c) { c.mark = "circle"; }},
      {"revision", [](AnnotationSaveCommand& c) { c.expected_revision = -1; }},
      {"anchor", [](AnnotationSaveCommand& c) { c.anchor_json = "{\"page\":"; }},
      {"resolution", [](AnnotationSaveCommand& c) { c.resolution_json = "nope"; }},
      {"blank operation", [](AnnotationSaveCommand& c) { c.operation_id = ""; }},
  };
  for (const auto& b : bad) {
    auto c = save("t1", local, 0, "op");
    b.apply(c);
    EXPECT_EQ(store->save_annotation_scoped(c, "local").error(), "annotation_invalid") << b.what;
  }
  // Empty body and selected text are allowed. Revision 1 under the same thread and operation id
  // also shows that the refused commands above left neither a thread nor a receipt behind.
  auto empty = save("t1", local, 0, "op");
  empty.body = "";
  empty.selected_text = "";
  EXPECT_EQ(store->save_annotation_scoped(empty, "local").value(), 1);
  EXPECT_EQ(store->delete_annotation_scoped({"t1", local, -1, "d"}, "local").error(),
            "annotation_invalid");
}

TEST_F(AnnotationTest, DeleteIsSoftAndListsKeepTheirScope) {
  ASSERT_EQ(store->save_annotation_scoped(save("t2", local, 0, "a"), "local").value(), 1);
  ASSERT_EQ(store->save_annotation_scoped(save("t1", local, 0, "b"), "local").value(), 1);
  // The thread is at revision 1, so expecting 5 conflicts. A thread that does not exist gives the
  // same error, even when 0 is expected.
  EXPECT_EQ(store->delete_annotation_scoped({"t1", local, 5, "d1"}, "local").error(),
            "annotation_revision_conflict");
  EXPECT_EQ(store->delete_annotation_scoped({"none", local, 0, "d2"}, "local").error(),
            "annotation_revision_conflict");
  // A delete is a write like a save: it takes the revision from 1 to 2, and deleting the deleted
  // thread again takes it to 3. Replaying d3 afterwards returns the 2 it recorded, not the current
  // 3.
  EXPECT_EQ(store->delete_annotation_scoped({"t1", local, 1, "d3"}, "local").value(), 2);
  EXPECT_EQ(store->delete_annotation_scoped({"t1", local, 2, "d4"}, "local").value(), 3);
  EXPECT_EQ(store->delete_annotation_scoped({"t1", local, 1, "d3"}, "local").value(), 2);
  // Equal update times leave the id to decide the order, so t1 must come before t2 although t2 was
  // saved first.
  db("UPDATE annotation_thread SET updated_at=7;");
  const auto list = store->list_annotations_scoped(local, "local").value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].annotation_id, "t1");
  EXPECT_EQ(list[0].status, "deleted");
  EXPECT_EQ(list[0].revision, 3);
  EXPECT_EQ(list[1].resolution_json, std::nullopt);
  // Asking under the wrong scope gives an empty list, not an error. Without a source id, the whole
  // scope is listed.
  EXPECT_TRUE(store->list_annotations_scoped(local, "vault").value().empty());
  EXPECT_EQ(store->list_annotations_scoped(std::nullopt, "local").value().size(), 2u);
}

TEST_F(AnnotationTest, VaultSourcesNeedRegistrationAndFollowMoves) {
  // The refused save leaves no receipt, which is why v-op1 can be used again once the source is
  // registered.
  EXPECT_EQ(store->save_annotation_scoped(save("v1", kVaultA, 0, "v-op1"), "vault").error(),
            "annotation_identity_missing");
  // The bare word without a colon and a note is not a vault identity. Registering a real one twice
  // is accepted.
  EXPECT_EQ(store->register_vault_annotation_parent("vault").error(), "annotation_scope_denied");
  ASSERT_TRUE(store->register_vault_annotation_parent(kVaultA));
  ASSERT_TRUE(store->register_vault_annotation_parent(kVaultA));
  ASSERT_EQ(store->save_annotation_scoped(save("v1", kVaultA, 0, "v-op1"), "vault").value(), 1);
  ASSERT_EQ(store->save_annotation_scoped(save("v2", kVaultA, 0, "v-op2"), "vault").value(), 1);
  ASSERT_EQ(store->delete_annotation_scoped({"v2", kVaultA, 1, "v-op3"}, "vault").value(), 2);
  EXPECT_TRUE(store->list_annotations_scoped(kVaultA, "local").value().empty());

  // Refusals touch nothing but the receipt table.
  EXPECT_EQ(store->check_vault_move("m1", "vault", kVaultB).error(), "annotation_scope_denied");
  EXPECT_EQ(store->check_vault_move("m1", "notvault:x", kVaultB).error(),
            "annotation_scope_denied");
  EXPECT_EQ(store->apply_vault_move("m1", kVaultA, kVaultA).error(), "annotation_scope_denied");
  EXPECT_EQ(db("SELECT count(*) FROM vault_move_receipt;"), "0\n");

  // Repeating a move with the same id and the same pair succeeds without a second receipt. The
  // checks after it show that m1 cannot be reused with a different source or target.
  ASSERT_TRUE(store->apply_vault_move("m1", kVaultA, kVaultB));
  ASSERT_TRUE(store->apply_vault_move("m1", kVaultA, kVaultB));
  EXPECT_EQ(db("SELECT count(*) FROM vault_move_receipt;"), "1\n");
  EXPECT_EQ(store->check_vault_move("m1", kVaultA, "vault:cccc:note-1").error(),
            "annotation_scope_denied");
  EXPECT_EQ(store->apply_vault_move("m1", "vault:zzzz:x", kVaultB).error(),
            "annotation_scope_denied");
  // Both threads follow the move, including v2, which was deleted beforehand.
  EXPECT_EQ(store->list_annotations_scoped(kVaultB, "vault").value().size(), 2u);
  EXPECT_TRUE(store->list_annotations_scoped(kVaultA, "vault").value().empty());
  // The old identity is now retired, so it answers annotation_scope_denied, where an identity that
  // was never registered answered annotation_identity_missing.
  EXPECT_EQ(store->save_annotation_scoped(save("v3", kVaultA, 0, "v-op4"), "vault").error(),
            "annotation_scope_denied");
  EXPECT_EQ(store->register_vault_annotation_parent(kVaultA).error(), "annotation_scope_denied");
  // The audit keeps the identity that was current when each write happened; a move does not
  // rewrite it.
  EXPECT_EQ(db("SELECT DISTINCT stable_id FROM annotation_audit ORDER BY 1;"), kVaultA + "\n");

  // Back to the first vault: its retired identity becomes live again.
  ASSERT_TRUE(store->apply_vault_move("m2", kVaultB, kVaultA));
  EXPECT_EQ(store->list_annotations_scoped(kVaultA, "vault").value().size(), 2u);
  // Moving back removes the first vault's retirement and leaves one row, pointing from the second
  // vault to the first.
  EXPECT_EQ(db("SELECT stable_id,moved_to FROM vault_annotation_retired;"),
            kVaultB + "|" + kVaultA + "\n");

  // A live target refuses and moves nothing.
  ASSERT_TRUE(store->register_vault_annotation_parent("vault:dddd:note-2"));
  EXPECT_EQ(store->apply_vault_move("m3", kVaultA, "vault:dddd:note-2").error(),
            "annotation_identity_conflict");
  EXPECT_EQ(store->list_annotations_scoped(kVaultA, "vault").value().size(), 2u);

  // A note without annotations moves all the same.
  ASSERT_TRUE(store->apply_vault_move("m4", "vault:eeee:empty", "vault:ffff:empty"));
  // The move creates the target's source row even though there was nothing to carry over, and the
  // old identity is retired as usual.
  EXPECT_EQ(db("SELECT kind FROM annotation_source_object WHERE stable_id='vault:ffff:empty';"),
            "vault\n");
  EXPECT_EQ(db("SELECT moved_to FROM vault_annotation_retired WHERE stable_id='vault:eeee:empty';"),
            "vault:ffff:empty\n");
  EXPECT_EQ(sqlite(data.path() / kDatabaseFile, "PRAGMA foreign_key_check;"), "");
}

}  // namespace
}  // namespace ostrel::reader::testing
