// The reader's records through the assembled application: the reading
// history and annotation threads across restarts, renames and replaced
// files, the vault annotation commands, the local content properties, the
// reader documents lent as agent context and the move consumer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>

#include "apps/desktop/agent/services/context_owner.hpp"
#include "apps/desktop/knowledge/knowledge_vault_bridge.hpp"
#include "apps/desktop/knowledge/move_commands.hpp"
#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/tests/headless_assembly.hpp"
#include "apps/desktop/tests/invoke_reply.hpp"
#include "apps/desktop/tests/support/reader_app.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "contexts/reader/records_json.hpp"
#include "contexts/reader/tests/reader_test_support.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;
namespace wv = ostrel::webview;
using core::Json;
using core::OrderedJson;
using reader::testing::make_pdf;
using reader::testing::TempDir;
using reader::testing::write_file;

using desktop::testing::error_of;
using desktop::testing::json_of;

// Invokes the reader's commands in process on the assembled application and checks what its
// records do when files, callers, versions or activations change. The functions here build command
// payloads; the ReaderRecords fixture owns the application, its reader bridge and a temporary
// folder, and the fixtures derived from it add vaults, property patches and agent context
// requests. A typical test opens a file to learn its stable id, stores records under that id with
// an expected revision, then disturbs one thing and looks at the reply and at what is still
// stored. Checkpoints on the bridge let some tests act in the middle of a command.
OrderedJson history_command(const std::string& stable_id, int last_page) {
  return OrderedJson{{"stableId", stable_id}, {"title", "t"},         {"displayPath", "d"},
                     {"byteSize", 1},         {"modifiedMs", 1},      {"revisionHint", "1:1"},
                     {"pageCount", 9},        {"pinned", false},      {"inRecent", true},
                     {"lastPage", last_page}, {"scrollOffset", 0.25}, {"zoom", 120},
                     {"openedAt", 1000}};
}

// An expected revision of 0 stands for a thread that does not exist yet, and its first save
// answers 1. The operation id marks a retry: the same id gets the recorded answer again. The
// anchor, the replies and the style are JSON held in strings, not nested objects.
OrderedJson save_command(const std::string& stable_id, std::int64_t expected,
                         const std::string& operation, const std::string& id = "a1") {
  return OrderedJson{
      {"annotationId", id},      {"stableId", stable_id},  {"expectedRevision", expected},
      {"status", "open"},        {"author", "me"},         {"createdAt", "2026-01-01T00:00:00Z"},
      {"body", "note"},          {"selectedText", "text"}, {"anchorJson", R"({"page":1})"},
      {"repliesJson", "[]"},     {"mark", "highlight"},    {"styleJson", "{}"},
      {"operationId", operation}};
}

// The annotation id is fixed to "a1", the default of save_command, so it deletes the thread that a
// plain save made.
OrderedJson delete_command(const std::string& stable_id, std::int64_t expected,
                           const std::string& operation) {
  return OrderedJson{{"annotationId", "a1"},
                     {"stableId", stable_id},
                     {"expectedRevision", expected},
                     {"operationId", operation}};
}

class ReaderRecords : public ::testing::Test {
 protected:
  void SetUp() override { start(dir_ / "data"); }
  // The old application is destroyed before the new one is built, so two of them never have the
  // same data folder open. start_reader_app then fills bridge_ from the new application.
  void start(const fs::path& data) {
    app_.reset();
    AssemblyOptions options;
    options.app_data_dir = data;
    app_ = std::make_unique<HeadlessAssembly>(build_headless(options));
    desktop::testing::start_reader_app(*app_, bridge_);
  }
  // The fixture's own reference to the bridge goes first; otherwise the old bridge would outlive
  // its application. Whatever the new application answers then has to come from the data folder.
  void restart() {
    bridge_.reset();
    start(dir_ / "data");
  }
  // The window defaults to main; tests pass another name to see a caller refused.
  wv::InvokeReply call(const std::string& command,
                       const OrderedJson& payload = OrderedJson::object(),
                       std::string_view window = "main") {
    return (*app_)->invoke_wait(window, command, payload.dump());
  }
  // The dialog answer has to be queued before the command that asks for it. The returned selection
  // holds the stableId and sessionId that later calls need, and Markdown files go the same way as
  // PDFs.
  OrderedJson open(const fs::path& path) {
    (*app_)->queue_dialog_answer(std::vector<std::string>{path.string()});
    auto reply = call("select_reader_pdf");
    EXPECT_TRUE(reply) << error_of(reply);
    return json_of(reply);
  }
  OrderedJson threads(const std::string& stable_id) {
    return json_of(call("annotation_list", {{"stableId", stable_id}}));
  }
  OrderedJson history() { return json_of(call("reader_history_list")); }

  // Declared first and so destroyed last, after the application and the bridge that work inside
  // the folder.
  TempDir dir_;
  std::unique_ptr<HeadlessAssembly> app_;
  std::shared_ptr<ReaderBridge> bridge_;
};

TEST_F(ReaderRecords, HistoryAndThreadsFollowTheFileAcrossRestartsRenamesAndReplaces) {
  const fs::path file = dir_ / "docs" / "paper.pdf";
  fs::create_directories(file.parent_path());
  write_file(file, make_pdf("paper"));
  const std::string id = open(file)["stableId"];
  // A history save answers null, while a thread save answers the thread's new revision.
  ASSERT_EQ(json_of(call("save_reader_history", {{"command", history_command(id, 4)}})), nullptr);
  ASSERT_EQ(json_of(call("save_annotation_thread", {{"command", save_command(id, 0, "op-1")}})), 1);

  // A failed ASSERT in here leaves only the lambda, so the steps after the call still run; the
  // text in `when` tells which stage failed.
  auto check = [&](const std::string& when) {
    const auto rows = history();
    ASSERT_EQ(rows.size(), 1u) << when << rows.dump();
    EXPECT_EQ(rows[0]["stableId"], id) << when;
    EXPECT_EQ(rows[0]["lastPage"], 4) << when;
    const auto listed = threads(id);
    ASSERT_EQ(listed.size(), 1u) << when << listed.dump();
    EXPECT_EQ(listed[0]["revision"], 1) << when;
  };
  restart();
  check("after a restart");

  // Renamed by another program: the same file under its new name.
  const fs::path renamed = dir_ / "docs" / "renamed.pdf";
  ASSERT_EQ(::rename(file.c_str(), renamed.c_str()), 0);
  // A rename keeps the inode and the contents and changes only the path, and the id has to survive
  // that.
  EXPECT_EQ(open(renamed)["stableId"], id);
  check("after a rename");

  // An editor's save: a new file with the same bytes renamed over the old.
  const fs::path temp = dir_ / "docs" / ".renamed.pdf.tmp";
  write_file(temp, make_pdf("paper"));
  // This is the opposite case: the path and the bytes stay, but a different inode now sits behind
  // them.
  ASSERT_EQ(::rename(temp.c_str(), renamed.c_str()), 0);
  EXPECT_EQ(open(renamed)["stableId"], id);
  restart();
  check("after an atomic replace and a restart");
}

TEST_F(ReaderRecords, AFileThatReusesAFreedInodeGetsNoneOfTheOldRecords) {
  // tmpfs never hands a freed inode out again, so these files live on disk.
  std::string pattern = "/var/tmp/ostrel-reader-records-XXXXXX";
  // mkdtemp replaces the X characters in the string itself, so the folder name is read from it
  // only afterwards.
  if (!::mkdtemp(pattern.data())) GTEST_SKIP() << "no /var/tmp";
  const fs::path folder = pattern;
  // The destructor also runs when an ASSERT or a skip returns early. It uses the error code
  // overload, so a removal that fails does not throw out of a destructor.
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{folder};
  const fs::path old_file = folder / "old.pdf";
  write_file(old_file, make_pdf("old"));
  struct stat st {};
  // The inode number has to be noted while the old file still exists.
  ASSERT_EQ(::stat(old_file.c_str(), &st), 0);
  const std::string id = open(old_file)["stableId"];
  ASSERT_EQ(json_of(call("save_reader_history", {{"command", history_command(id, 4)}})), nullptr);
  ASSERT_EQ(json_of(call("save_annotation_thread", {{"command", save_command(id, 0, "op-1")}})), 1);
  fs::remove(old_file);
  fs::path reused;
  // The candidates are kept, so each holds on to its inode and the next file has to take another;
  // within 64 tries the freed one may come round. Their bytes differ from the old file's, so the
  // inode is what they could have in common with it.
  for (int i = 0; i < 64 && reused.empty(); ++i) {
    const fs::path candidate = folder / ("new-" + std::to_string(i) + ".pdf");
    write_file(candidate, make_pdf("other bytes " + std::to_string(i)));
    struct stat now {};
    if (::stat(candidate.c_str(), &now) == 0 && now.st_ino == st.st_ino) reused = candidate;
  }
  if (reused.empty()) GTEST_SKIP() << "the file system did not hand out the freed inode again";
  const std::string fresh = open(reused)["stableId"];
  EXPECT_NE(fresh, id);
  EXPECT_EQ(threads(fresh).size(), 0u);
  // The old thread is neither moved nor deleted; it is still found under the old id.
  EXPECT_EQ(threads(id).size(), 1u);
  // The old history stays with the old file, which is gone.
  const auto rows = history();
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["stableId"], id);
  // Had the row been matched by inode alone, it would now point at the new file and not count as
  // missing.
  EXPECT_EQ(rows[0]["availability"], "missing");
}

// The listings' replies are the bytes of their records' value form, escapes,
// characters beyond ASCII and a long text included, read from the store and
// again from the kept rows, and a shorter listing after a longer one.
TEST_F(ReaderRecords, ListingRepliesAreTheBytesOfTheirRecordsValueForm) {
  write_file(dir_ / "a.pdf", make_pdf("a"));
  write_file(dir_ / "b.pdf", make_pdf("b"));
  const std::string a = open(dir_ / "a.pdf")["stableId"];
  const std::string b = open(dir_ / "b.pdf")["stableId"];
  // Both files get a history row, so the history listing has more than one element to join.
  for (const auto& id : {a, b})
    ASSERT_TRUE(call("save_reader_history", {{"command", history_command(id, 2)}}));
  // Covers a quote, a backslash, a newline, a control character and UTF-8 sequences of two, three
  // and four bytes.
  const std::string odd = "say \"hi\" \\ \n\x01 \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80";
  auto thread = save_command(a, 0, "op-odd", "odd");
  thread["body"] = odd;
  thread["anchorJson"] = R"({"page":1,"rects":[[1,2,3,4]]})";
  ASSERT_TRUE(call("save_annotation_thread", {{"command", thread}}));
  thread = save_command(a, 0, "op-long", "long");
  // The quote comes after 5000 plain characters, so an escape is also needed at the very end of a
  // long run.
  thread["body"] = std::string(5000, 'x') + "\"";
  ASSERT_TRUE(call("save_annotation_thread", {{"command", thread}}));
  ASSERT_TRUE(call("save_annotation_thread", {{"command", save_command(b, 0, "op-b", "b1")}}));

  auto text_of = [](const wv::InvokeReply& reply) {
    // A reply of another kind turns into a text that no listing equals, so the comparison fails
    // instead of reading the wrong alternative.
    const auto* text = reply ? std::get_if<wv::JsonText>(&*reply) : nullptr;
    return text ? text->text : std::string("not JSON text");
  };
  // Builds the expected bytes from the store's own records, converted one at a time. Without an id
  // it covers the threads of all local documents.
  auto threads_form = [&](std::optional<std::string_view> id) {
    auto records = bridge_->store().list_annotations_scoped(id, "local");
    EXPECT_TRUE(records);
    OrderedJson array = OrderedJson::array();
    for (const auto& record : records.value_or(std::vector<reader::AnnotationRecord>{}))
      array.push_back(reader::to_json(record));
    return core::dump_compact(array).value();
  };
  auto history_form = [&] {
    auto entries = bridge_->store().list_history();
    EXPECT_TRUE(entries);
    OrderedJson array = OrderedJson::array();
    for (const auto& entry : entries.value_or(std::vector<reader::ReadingQueueEntry>{}))
      array.push_back(reader::to_json(entry));
    return core::dump_compact(array).value();
  };
  // The first pass reads the rows from the store; the second asks for the same listings again and
  // must get the same bytes.
  for (int pass = 0; pass < 2; ++pass) {
    const std::string listed = text_of(call("annotation_list", {{"stableId", a}}));
    EXPECT_EQ(listed, threads_form(a)) << pass;
    EXPECT_NE(listed.find(R"("body":"say \"hi\" \\ \n\u0001 )"
                          "\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80\""),
              std::string::npos)
        << listed;
    // This short listing follows the one with the 5000-character body, so bytes left over from a
    // reused buffer would show up here.
    EXPECT_EQ(text_of(call("annotation_list", {{"stableId", b}})), threads_form(b)) << pass;
    EXPECT_EQ(text_of(call("annotation_list")), threads_form(std::nullopt)) << pass;
    EXPECT_EQ(text_of(call("reader_history_list")), history_form()) << pass;
  }
}

TEST_F(ReaderRecords, LocalThreadsKeepTheirRevisionsAndRefuseOtherCallers) {
  const fs::path file = dir_ / "a.pdf";
  write_file(file, make_pdf("a"));
  const std::string id = open(file)["stableId"];
  // The vault entries name a vault and a note that do not exist. That they still answer
  // "unauthorized" shows that the caller is checked before anything is looked up.
  const std::vector<std::pair<std::string, OrderedJson>> calls = {
      {"annotation_list", OrderedJson::object()},
      {"save_annotation_thread", {{"command", save_command(id, 0, "op-x")}}},
      {"delete_annotation_thread", {{"command", delete_command(id, 0, "op-y")}}},
      {"vault_annotation_list", {{"recentId", "r"}, {"stableId", "s"}, {"sourceVersion", "v"}}},
      {"vault_annotation_save",
       {{"recentId", "r"},
        {"stableId", "s"},
        {"sourceVersion", "v"},
        {"command", save_command("s", 0, "op-z")}}},
      {"vault_annotation_delete",
       {{"recentId", "r"},
        {"stableId", "s"},
        {"sourceVersion", "v"},
        {"command", delete_command("s", 0, "op-w")}}},
      {"knowledge_local_properties_read", {{"stableId", id}, {"sessionId", "x"}}},
  };
  for (const auto& [command, payload] : calls)
    EXPECT_EQ(error_of(call(command, payload, "other")), "unauthorized") << command;
  // The refused save must not have left a thread behind.
  EXPECT_EQ(threads(id).size(), 0u);

  EXPECT_EQ(json_of(call("save_annotation_thread", {{"command", save_command(id, 0, "op-1")}})), 1);
  // The same operation again answers its recorded revision and stores nothing.
  EXPECT_EQ(json_of(call("save_annotation_thread", {{"command", save_command(id, 0, "op-1")}})), 1);
  // A new operation id that still expects revision 0 while the thread is at 1: this is a competing
  // edit, not a retry.
  EXPECT_EQ(error_of(call("save_annotation_thread", {{"command", save_command(id, 0, "op-2")}})),
            "annotation_revision_conflict");
  // A delete is a further revision, from 1 to 2. The row stays in the listing with the status
  // "deleted".
  EXPECT_EQ(json_of(call("delete_annotation_thread", {{"command", delete_command(id, 1, "op-3")}})),
            2);
  auto listed = threads(id);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "deleted");
  EXPECT_EQ(listed[0]["revision"], 2);

  // Without an activation the lists still answer and the writes do not.
  bridge_->set_activation(std::nullopt);
  // The thread listed here is the deleted one, so its row is still counted.
  EXPECT_EQ(threads(id).size(), 1u);
  EXPECT_EQ(json_of(call("annotation_list")).size(), 1u);
  // Revision 2 is the current one, so the refusal can only come from the missing activation.
  EXPECT_EQ(error_of(call("save_annotation_thread", {{"command", save_command(id, 2, "op-4")}})),
            "reader_not_active");
  EXPECT_EQ(
      error_of(call("delete_annotation_thread", {{"command", delete_command(id, 2, "op-5")}})),
      "reader_not_active");
}

class VaultThreads : public ReaderRecords {
 protected:
  void SetUp() override {
    // The base has to run first because it builds the application whose state is searched next.
    ReaderRecords::SetUp();
    // Belongs to the application built just above; a test that calls restart() would have to fetch
    // it again.
    vaults_ = (*app_)->state().try_get<knowledge::KnowledgeVaultBridge>();
    ASSERT_TRUE(vaults_);
  }
  // A vault at `name` holding note.md; (recentId, stableId, revision token).
  std::tuple<std::string, std::string, std::string> vault_note(const std::string& name) {
    const fs::path root = dir_ / name;
    fs::create_directories(root);
    write_file(root / "note.md", "# note\n");
    auto entry = vaults_->register_vault(root);
    EXPECT_TRUE(entry);
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded and empty
    // strings are returned; the caller can check for an empty stable id.
    if (!entry) return {};
    auto rows = vaults_->with_store(
        entry->recent_id, [](kb::DocumentStore& store) { return store.list(std::nullopt); });
    EXPECT_TRUE(rows);
    if (!rows) return {};
    std::string stable_id;
    for (const auto& row : *rows)
      if (row.rel_path == "note.md" && row.object_ref) stable_id = row.object_ref->stable_id;
    // The token stands for the note's present content and serves as the sourceVersion of the vault
    // commands, so it goes stale once the note is edited.
    auto token = vaults_->with_store(entry->recent_id, [&](kb::DocumentStore& store) {
      return store.document_revision(stable_id);
    });
    EXPECT_TRUE(token);
    return {entry->recent_id, stable_id, token ? *token : ""};
  }
  OrderedJson scoped(const std::string& recent, const std::string& stable,
                     const std::string& version) {
    return {{"recentId", recent}, {"stableId", stable}, {"sourceVersion", version}};
  }
  std::shared_ptr<knowledge::KnowledgeVaultBridge> vaults_;
};

TEST_F(VaultThreads, ThreadsOfAVaultNoteStayBehindItsVersionAndKey) {
  auto [recent, stable, token] = vault_note("vault");
  ASSERT_FALSE(stable.empty());
  auto args = scoped(recent, stable, token);

  // The id inside the command contradicts the one the request is scoped to; the version is right,
  // so only this mismatch can be refused.
  args["command"] = save_command("another-note", 0, "op-1");
  EXPECT_EQ(error_of(call("vault_annotation_save", args)), "annotation_scope_denied");
  args["command"] = save_command(stable, 0, "op-1");
  EXPECT_EQ(json_of(call("vault_annotation_save", args)), 1);
  auto listed = json_of(call("vault_annotation_list", scoped(recent, stable, token)));
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  // The reply carries the note's own stable id, not the key that combines it with the vault's
  // root.
  EXPECT_EQ(listed[0]["stableId"], stable);
  // Vault threads are none of the local ones.
  EXPECT_EQ(json_of(call("annotation_list")).size(), 0u);

  // The content hash is a version too; a PDF-free text note reads as text.
  auto hash = vaults_->with_store(recent, [&](kb::DocumentStore& store) {
    // A failed read gives an empty hash instead of an error, and the listing below would then not
    // return the thread.
    auto content = store.read(stable);
    return content ? content->hash : std::string();
  });
  ASSERT_TRUE(hash);
  EXPECT_EQ(json_of(call("vault_annotation_list", scoped(recent, stable, *hash))).size(), 1u);

  // After an edit the old version no longer reaches the threads.
  write_file(dir_ / "vault" / "note.md", "# note, edited\n");
  // The token was taken before the edit and now describes content that is gone.
  EXPECT_EQ(error_of(call("vault_annotation_list", scoped(recent, stable, token))),
            "annotation_source_changed");
  args = scoped(recent, stable, token);
  // Revision 1 is the thread's current one, so the delete can fail only because of the old
  // version.
  args["command"] = delete_command(stable, 1, "op-2");
  EXPECT_EQ(error_of(call("vault_annotation_delete", args)), "annotation_source_changed");
  EXPECT_EQ(error_of(call("vault_annotation_list", scoped("no-such-vault", stable, token))),
            "source_unavailable");
}

TEST_F(VaultThreads, ACrossVaultMoveCarriesTheThreadsToTheNewKey) {
  auto consumer = (*app_)->state().try_get<knowledge::MoveReaderConsumer>();
  ASSERT_TRUE(consumer);
  // The stable id stays the same through the move; only the root of the vault, and with it the
  // key, changes.
  auto [recent, stable, token] = vault_note("from");
  auto args = scoped(recent, stable, token);
  args["command"] = save_command(stable, 0, "op-1");
  ASSERT_EQ(json_of(call("vault_annotation_save", args)), 1);
  auto root = vaults_->vault_root(recent);
  ASSERT_TRUE(root);
  // A key is made from a vault root and a stable id. The folder "to" is not created here, since
  // the consumer is given nothing but the two keys and a move id.
  const std::string previous = knowledge::annotation_key(root->string(), stable);
  const std::string next = knowledge::annotation_key((dir_ / "to").string(), stable);
  // The same move id and keys go through check and then apply; the threads change their key only
  // with the second.
  ASSERT_TRUE(consumer->check("move-1", previous, next));
  ASSERT_TRUE(consumer->apply("move-1", previous, next));
  // Read straight from the store, because no vault is registered at the new root that a command
  // could name.
  auto moved = bridge_->store().list_annotations_scoped(next, "vault");
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ(moved->front().annotation_id, "a1");
  // The retired key takes no new threads.
  args["command"] = save_command(stable, 0, "op-2", "a2");
  EXPECT_EQ(error_of(call("vault_annotation_save", args)), "annotation_scope_denied");
}

class LocalProperties : public ReaderRecords {
 protected:
  // The patch names both the revision and the source hash it was made against, and a mismatch in
  // either is refused. The action is the same in all the tests: tags set to one value, "a".
  OrderedJson patch(const OrderedJson& selection, std::uint64_t revision,
                    const std::string& source) {
    return {{"stableId", selection["stableId"]},
            {"sessionId", selection["sessionId"]},
            {"expectedRevision", revision},
            {"expectedSource", source},
            {"action", {{"action", "setValue"}, {"key", "tags"}, {"value", {"a"}}}}};
  }
  // The session id goes along with the stable id because the read is tied to the opened session,
  // not just to the document.
  OrderedJson read_args(const OrderedJson& selection) {
    return {{"stableId", selection["stableId"]}, {"sessionId", selection["sessionId"]}};
  }
};

TEST_F(LocalProperties, ReadAndPatchCheckTheSessionsFileFirst) {
  const fs::path file = dir_ / "note.md";
  write_file(file, "# Local\n\nbody\n");
  const auto selection = open(file);
  auto snapshot = json_of(call("knowledge_local_properties_read", read_args(selection)));
  ASSERT_TRUE(snapshot.is_object()) << snapshot.dump();
  EXPECT_EQ(snapshot["stableId"], selection["stableId"]);
  EXPECT_EQ(snapshot["scope"], "local-files");
  EXPECT_EQ(snapshot["fileName"], "note.md");
  // Both values are kept from this first read, so the later calls can go stale in one of them at a
  // time.
  const std::string source = snapshot["sourceHash"];
  const std::uint64_t revision = snapshot["manifestRevision"];

  // Apart from the window this is the same patch that succeeds below, so the caller is the sole
  // reason for the refusal.
  EXPECT_EQ(error_of(call("knowledge_local_properties_patch", patch(selection, revision, source),
                          "other")),
            "unauthorized");
  // The revision is current and the hash has the right form; only its value does not match the
  // file.
  EXPECT_EQ(error_of(call("knowledge_local_properties_patch",
                          patch(selection, revision, "sha256:" + std::string(64, '0')))),
            "PROPERTY_CONFLICT: source changed");
  auto patched =
      json_of(call("knowledge_local_properties_patch", patch(selection, revision, source)));
  ASSERT_TRUE(patched.is_object()) << patched.dump();
  // The tags go into the property record and not into the file, which is why the old source hash
  // can be sent again in the next call.
  EXPECT_EQ(patched["manifestRevision"], revision + 1);
  // A stale revision is the store's conflict and changes nothing.
  const std::string stale =
      error_of(call("knowledge_local_properties_patch", patch(selection, revision, source)));
  EXPECT_NE(stale.find("PROPERTY_CONFLICT"), std::string::npos) << stale;
  EXPECT_EQ(
      json_of(call("knowledge_local_properties_read", read_args(selection)))["manifestRevision"],
      revision + 1);

  // Touched after the session opened: the read and the patch refuse.
  struct timeval later[2] = {{1'800'000'000, 0}, {1'800'000'000, 0}};
  // Sets the access and modification times and leaves the bytes alone, so the change is recognised
  // from the file's metadata.
  ASSERT_EQ(::utimes(file.c_str(), later), 0);
  EXPECT_EQ(error_of(call("knowledge_local_properties_read", read_args(selection))),
            "reader_file_changed");
  // The revision is brought up to date here, so the touched file alone causes the conflict.
  EXPECT_EQ(
      error_of(call("knowledge_local_properties_patch", patch(selection, revision + 1, source))),
      "PROPERTY_CONFLICT: source changed");

  // A session of an earlier activation.
  const auto again = open(file);
  // The session was opened a moment ago and its file has not changed since; replacing the
  // activation is enough to retire it.
  bridge_->set_activation("digest-2");
  EXPECT_EQ(error_of(call("knowledge_local_properties_read", read_args(again))),
            "source_unavailable");
}

TEST_F(LocalProperties, InvalidMarkdownIsRefusedAndAStoredPatchIsNeverReportedLost) {
  const fs::path bad = dir_ / "bad.md";
  // The bytes 0xFF and 0xFE never occur in UTF-8. Opening the file still works, and the refusal
  // comes only when its properties are read.
  write_file(bad, std::string("# bad \xff\xfe\n"));
  const auto bad_selection = open(bad);
  EXPECT_EQ(error_of(call("knowledge_local_properties_read", read_args(bad_selection))),
            "reader_file_invalid");

  const fs::path file = dir_ / "good.md";
  write_file(file, "# Good\n");
  const auto selection = open(file);
  auto snapshot = json_of(call("knowledge_local_properties_read", read_args(selection)));
  ASSERT_TRUE(snapshot.is_object()) << snapshot.dump();
  // The file changes right after the patch is stored: the answer is still
  // the stored state, not an error the UI would take for a lost change.
  bridge_->set_checkpoint([&](ReaderCheckpoint point) {
    // Runs inside the patch command, at the point where the change is already stored. A check of
    // the file after that point would find other bytes than the session opened.
    if (point == ReaderCheckpoint::properties_patched) write_file(file, "# Good, edited\n");
  });
  auto patched =
      json_of(call("knowledge_local_properties_patch",
                   patch(selection, snapshot["manifestRevision"], snapshot["sourceHash"])));
  // The callback refers to locals of this test, while the bridge lives on until the fixture is
  // destroyed, so it is removed here.
  bridge_->set_checkpoint(nullptr);
  ASSERT_TRUE(patched.is_object()) << patched.dump();
  EXPECT_EQ(patched["manifestRevision"], snapshot["manifestRevision"].get<std::uint64_t>() + 1);
}

class ContextSources : public ReaderRecords {
 protected:
  // Takes the program's own owners and replaces only the activation lookup with a fixed answer;
  // the reader lookups remain the real ones.
  agent::ContextOwners owners() {
    auto owners = agent::program_context_owners(**app_);
    owners.activation = [](std::string_view) -> core::Result<std::string> {
      return std::string("reader-activation");
    };
    return owners;
  }
  // The stable id goes into objectRef and the session id into parentRef, which is how a request is
  // tied to one open reader session.
  Json publication(const std::string& stable_id, const std::string& session_id) {
    return Json{{"surface", "reader"},    {"rootRef", "reader-local"},
                {"objectRef", stable_id}, {"parentRef", session_id},
                {"kind", "document"},     {"paneRef", "pane-1"},
                {"title", "t"},           {"text", ""},
                {"complete", true}};
  }
};

TEST_F(ContextSources, DocumentsAreReadWithinTheirLimitAndAgainstChanges) {
  const fs::path file = dir_ / "limit.pdf";
  std::string exact = make_pdf("x");
  // Pads the PDF with spaces to exactly the limit, the largest size that still has to be accepted.
  exact.resize(kContextDocumentLimit, ' ');
  write_file(file, exact);
  const std::string id = open(file)["stableId"];
  auto read = bridge_->context_document(id);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["binary"]["bytes"].size(), kContextDocumentLimit);
  EXPECT_EQ((*read)["binary"]["name"], "limit.pdf");
  EXPECT_EQ((*read)["complete"], true);

  // Growing between the check and the read is seen (the store no longer
  // finds the content it knows), and the read stops one byte past the limit.
  bridge_->set_checkpoint([&](ReaderCheckpoint point) {
    // The callback is called for other points as well and acts only between the check and the
    // read, where it appends 1 MiB to the file.
    if (point != ReaderCheckpoint::context_checked) return;
    std::ofstream(file, std::ios::binary | std::ios::app) << std::string(1 << 20, 'y');
  });
  EXPECT_EQ(bridge_->context_document(id).error(), "reader_identity_conflict");
  bridge_->set_checkpoint([&](ReaderCheckpoint point) {
    // This time the file stays as it is and the activation changes in the middle of the read.
    if (point == ReaderCheckpoint::context_checked) bridge_->set_activation("digest-2");
  });
  // Restores the original bytes, so that opening the file again yields the same id.
  write_file(file, exact);
  ASSERT_EQ(open(file)["stableId"], id);
  EXPECT_EQ(bridge_->context_document(id).error(), "reader_file_changed");
  // Left in place, it would switch the activation again during the oversize check below.
  bridge_->set_checkpoint(nullptr);

  bridge_->set_activation("digest-3");
  const fs::path large = dir_ / "large.pdf";
  // One byte over the limit. The reader still opens such a file; only lending it as context is
  // refused.
  write_file(large, exact + " ");
  const std::string large_id = open(large)["stableId"];
  EXPECT_EQ(bridge_->context_document(large_id).error(), "reader_file_size_unsupported");
}

TEST_F(ContextSources, OwnerRequestsReadNameAndCheckTheReaderSession) {
  const fs::path file = dir_ / "notes.md";
  write_file(file, "# Reader notes\n");
  const auto selection = open(file);
  const std::string id = selection["stableId"];
  const std::string session = selection["sessionId"];
  // The local variable takes the name of the fixture's method, so the call needs this->.
  auto owners = this->owners();
  auto request = [&](const char* operation, const Json& pub) {
    return agent::context_owner_request(
        owners, Json{{"operation", operation}, {"publication", pub}}, "generation-1");
  };
  auto metadata = request("metadata", publication(id, session));
  ASSERT_TRUE(metadata) << metadata.error();
  EXPECT_EQ((*metadata)["name"], "notes.md");
  // rfind with position 0 matches only at the start, so this tests for the prefix.
  EXPECT_EQ((*metadata)["revision"].get<std::string>().rfind("sha256:", 0), 0u);
  EXPECT_NE((*metadata)["revision"].get<std::string>().find(":revision:none"), std::string::npos);

  auto read = request("read", publication(id, session));
  ASSERT_TRUE(read) << read.error();
  std::string text;
  // The bytes arrive as a JSON array of numbers and are put together one by one.
  for (const auto& byte : (*read)["binary"]["bytes"])
    text.push_back(static_cast<char>(byte.get<int>()));
  EXPECT_EQ(text, "# Reader notes\n");
  // A null value is the positive answer here; a refusal would come back as an error.
  EXPECT_EQ(request("validate", publication(id, session)).value(), nullptr);

  // Another session id, no session id, or a retired activation: refused.
  EXPECT_EQ(request("validate", publication(id, std::string(32, 'a'))).error(),
            "source_unavailable");
  Json orphan = publication(id, session);
  // A missing session id is answered differently from an unknown one: the scope is denied before
  // any session could be looked up.
  orphan["parentRef"] = nullptr;
  EXPECT_EQ(request("validate", orphan).error(), "scope_denied");
  bridge_->set_activation("digest-2");
  // The ids are the ones that read the document above; only the activation they were opened under
  // is gone.
  EXPECT_EQ(request("read", publication(id, session)).error(), "source_unavailable");
}

}  // namespace
}  // namespace ostrel::desktop
