// The reader's file menu and clip history through the assembled
// application: the checks before every action, renames inside and outside
// vaults, and the clipboard and opener reached with no bridge lock held.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <future>

#include "apps/desktop/knowledge/knowledge_vault_bridge.hpp"
#include "apps/desktop/reader/file_actions.hpp"
#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/tests/headless_assembly.hpp"
#include "apps/desktop/tests/invoke_reply.hpp"
#include "apps/desktop/tests/support/reader_app.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/reader/tests/reader_test_support.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;
namespace wv = ostrel::webview;
using reader::testing::make_pdf;
using reader::testing::read_file;
using reader::testing::TempDir;
using reader::testing::write_file;

using desktop::testing::error_of;
using desktop::testing::json_of;

// Drives the reader through the assembled application by command name and JSON payload. A test
// usually opens a file with open(), turns the selection into a request with request_of() and runs
// an action with act(); the clipboard and opener calls recorded by the headless application then
// show what really happened.
class FileActions : public ::testing::Test {
 protected:
  // The bridge handed in here belongs to the same application, so tests can look at sessions
  // directly while the commands go through the front.
  void SetUp() override {
    app_ = std::make_unique<HeadlessAssembly>(build_headless());
    desktop::testing::start_reader_app(*app_, bridge_);
  }
  // The window name is part of the authorization: the tests pass "other" to see a command refused.
  wv::InvokeReply call(const std::string& command, const core::OrderedJson& payload,
                       std::string_view window = "main") {
    return (*app_)->invoke_wait(window, command, payload.dump());
  }
  // The selection of a file opened through the dialog.
  core::OrderedJson open(const fs::path& path) {
    (*app_)->queue_dialog_answer(std::vector<std::string>{path.string()});
    // The dialog answer has to be queued before this call, because the command takes it while it
    // runs.
    auto reply = call("select_reader_pdf", core::OrderedJson::object());
    EXPECT_TRUE(reply) << error_of(reply);
    return json_of(reply);
  }
  // Without a session the key is left out altogether. An explicit null is tried separately,
  // through the array form of the request.
  static core::OrderedJson request_of(const core::OrderedJson& selection,
                                      bool with_session = true) {
    core::OrderedJson out = core::OrderedJson::object();
    out["stableId"] = selection["stableId"];
    out["revisionHint"] = selection["revisionHint"];
    if (with_session) out["sessionId"] = selection["sessionId"];
    return out;
  }
  // A missing stem leaves the key out of the payload, which is a different input from an empty
  // stem; rename has to refuse both.
  wv::InvokeReply act(const core::OrderedJson& request, const std::string& action,
                      std::optional<std::string> stem = std::nullopt) {
    core::OrderedJson payload = core::OrderedJson::object();
    payload["request"] = request;
    payload["action"] = action;
    if (stem) payload["stem"] = *stem;
    return call("reader_file_action", payload);
  }

  // Declared first and so destroyed last: the bridge and the application are gone before the
  // folder they work on.
  TempDir dir_;
  std::unique_ptr<HeadlessAssembly> app_;
  std::shared_ptr<ReaderBridge> bridge_;
};

TEST_F(FileActions, CopyOpenAndRevealActOnTheCheckedFileOnly) {
  const auto file = dir_ / "report.pdf";
  write_file(file, make_pdf("report"));
  const auto selection = open(file);
  const auto request = request_of(selection);

  auto copied = json_of(act(request, "copy-absolute"));
  // Comparing the dumped text fixes the key order as well as the values, because OrderedJson keeps
  // insertion order. An extra or moved key fails the test.
  EXPECT_EQ(copied.dump(), core::OrderedJson({{"stableId", selection["stableId"]},
                                              {"title", selection["title"]},
                                              {"displayPath", selection["displayPath"]},
                                              {"revisionHint", selection["revisionHint"]}})
                               .dump());
  // Asserted, not just expected, because the next line indexes into the list.
  ASSERT_EQ((*app_)->clipboard_writes().size(), 1u);
  EXPECT_EQ((*app_)->clipboard_writes()[0].text, file.string());
  EXPECT_TRUE(act(request, "open"));
  EXPECT_TRUE(act(request, "reveal"));
  ASSERT_EQ((*app_)->opener_calls().size(), 2u);
  EXPECT_EQ((*app_)->opener_calls()[0].kind, wv::OpenerCall::Kind::open_path);
  EXPECT_EQ((*app_)->opener_calls()[1].kind, wv::OpenerCall::Kind::reveal_path);
  EXPECT_EQ((*app_)->opener_calls()[1].target, file.string());

  // The array form and no session at all are both accepted.
  core::OrderedJson array =
      core::OrderedJson::array({selection["stableId"], selection["revisionHint"], nullptr});
  EXPECT_TRUE(act(array, "copy-absolute"));
  EXPECT_TRUE(act(request_of(selection, false), "copy-absolute"));
  // No vault is registered in this test, so the file has no path relative to one. The capabilities
  // below must agree with this refusal.
  EXPECT_EQ(error_of(act(request, "copy-relative")), "reader_relative_path_unavailable");
  core::OrderedJson caps = core::OrderedJson::object();
  caps["request"] = request;
  const auto capabilities = json_of(call("reader_file_capabilities", caps));
  EXPECT_EQ(capabilities["relativePathAvailable"], false);
  EXPECT_EQ(capabilities["fileUrl"], file_url(file.string()));
  // Each UTF-8 byte outside the plain set is escaped by itself: 读 is the three bytes E8 AF BB and
  // becomes %E8%AF%BB. The # must become %23, or the rest of the name would be read as a fragment;
  // slashes and the dot stay as they are.
  EXPECT_EQ(file_url("/home/me/读书 (1)#a.pdf"),
            "file:///home/me/%E8%AF%BB%E4%B9%A6%20%281%29%23a.pdf");

  struct Case {
    const char* what;
    core::OrderedJson request;
    std::string action;
    std::string code;
  };
  core::OrderedJson stale = request;
  stale["revisionHint"] = "1:1";
  core::OrderedJson unknown_session = request;
  unknown_session["sessionId"] = std::string(32, 'a');
  const Case cases[] = {
      {"names are exact", request, "Open", "reader_action_invalid"},
      {"separators too", request, "copy_absolute", "reader_action_invalid"},
      {"a stale hint", stale, "copy-absolute", "reader_file_changed"},
      {"a session that is not there", unknown_session, "open", "reader_session_missing"},
  };
  // Three copies and two opener calls have succeeded so far. Both counts are compared again after
  // the refused cases and the edited file, so one check at the end covers all of them.
  const std::size_t writes = (*app_)->clipboard_writes().size();
  const std::size_t opens = (*app_)->opener_calls().size();
  for (const auto& c : cases) EXPECT_EQ(error_of(act(c.request, c.action)), c.code) << c.what;

  // Edited after the UI saw it: nothing is opened or copied.
  struct timeval later[2] = {{1'800'000'000, 0}, {1'800'000'000, 0}};
  // Only the timestamps change; the bytes stay the same. That alone has to make the old revision
  // hint stale.
  ASSERT_EQ(::utimes(file.c_str(), later), 0);
  for (const char* action : {"open", "reveal", "copy-absolute"})
    EXPECT_EQ(error_of(act(request, action)), "reader_file_changed") << action;
  EXPECT_EQ((*app_)->clipboard_writes().size(), writes);
  EXPECT_EQ((*app_)->opener_calls().size(), opens);

  // Dropping the activation blocks every later action in the test, so this check follows those
  // that need an active reader.
  bridge_->set_activation(std::nullopt);
  EXPECT_EQ(error_of(act(request, "open")), "reader_not_active");
  for (const char* command : {"reader_file_action", "reader_file_capabilities"}) {
    core::OrderedJson payload = {{"request", request}, {"action", "open"}};
    // The reader is inactive by now as well, yet the answer is "unauthorized": the window is
    // judged before the reader's state.
    EXPECT_EQ(error_of(call(command, payload, "other")), "unauthorized") << command;
  }
}

// A file under a folder whose name is not UTF-8 (a Latin-1 "café"): opened
// again by its identity, opened and revealed at its real path; its path
// cannot be copied as text, which is refused by name, with nothing copied.
TEST_F(FileActions, AFileUnderAFolderNamedInAnotherEncodingIsReachedByItsIdentity) {
  // In UTF-8 the byte E9 opens a three-byte sequence, and here a slash follows it, so the path is
  // not valid text.
  const fs::path folder = dir_ / std::string("caf\xe9");
  fs::create_directories(folder);
  const auto file = folder / "report.pdf";
  write_file(file, make_pdf("report"));
  const auto selection = open(file);
  const auto request = request_of(selection);

  // Only the stable id is sent, so the command has to find the real path from what the application
  // remembers.
  auto again = call("open_reader_pdf_by_id", {{"stableId", selection["stableId"]}});
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_EQ(json_of(again)["stableId"], selection["stableId"]);
  const auto reopened = request_of(json_of(again));

  EXPECT_EQ(error_of(act(reopened, "copy-absolute")), "reader_path_not_text");
  // The refusal has to come before the clipboard is touched; a copy with replacement characters
  // would name a file that does not exist.
  EXPECT_TRUE((*app_)->clipboard_writes().empty());
  auto opened = act(reopened, "open");
  EXPECT_TRUE(opened) << error_of(opened);
  // The session is left out here, so the path is also reached from the stable id and revision hint
  // alone.
  auto revealed = act(request_of(json_of(again), false), "reveal");
  EXPECT_TRUE(revealed) << error_of(revealed);
  ASSERT_EQ((*app_)->opener_calls().size(), 2u);
  // Compared byte for byte, including the E9, so a path converted on its way to the opener would
  // fail.
  EXPECT_EQ((*app_)->opener_calls()[0].target, file.string());
  EXPECT_EQ((*app_)->opener_calls()[1].target, file.string());
}

TEST_F(FileActions, LocalRenameKeepsTheExtensionMovesSessionsAndNeverReplaces) {
  // The upper-case extension is deliberate: the renamed file must be final.PDF, which shows the
  // extension is carried over and not rewritten.
  const auto file = dir_ / "report.PDF";
  write_file(file, make_pdf("report"));
  const auto selection = open(file);
  // A second opening of the same file gives another session on it, needed below to show that a
  // rename moves both.
  const auto second = open(file);
  const auto other = dir_ / "other.pdf";
  write_file(other, make_pdf("other"));
  const auto other_selection = open(other);

  // The last stem holds U+0085, a control character that UTF-8 writes as the two bytes C2 85. A
  // check that looked only for bytes below 0x20 would let it pass.
  for (const std::string bad :
       {"", " final", "final ", ".", "..", "a/b", "a:b", "a\\b", "a\tb", "a\u0085b"})
    EXPECT_EQ(error_of(act(request_of(selection), "rename", bad)), "reader_name_invalid")
        << "stem [" << bad << "]";
  EXPECT_EQ(error_of(act(request_of(selection), "rename")), "reader_name_invalid");
  // Same name: the metadata as it was, nothing touched.
  auto same = json_of(act(request_of(selection), "rename", "report"));
  EXPECT_EQ(same["title"], selection["title"]);

  auto renamed = json_of(act(request_of(selection), "rename", "final"));
  ASSERT_TRUE(renamed.is_object()) << renamed.dump();
  EXPECT_EQ(renamed["stableId"], selection["stableId"]);
  // The hint survives the rename because neither contents nor modification time change. The later
  // steps depend on this: they go on using requests built from the first selection.
  EXPECT_EQ(renamed["revisionHint"], selection["revisionHint"]);
  EXPECT_EQ(renamed["title"], "final");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read_file(dir_ / "final.PDF"), make_pdf("report"));
  // Both sessions of the file follow it; the other file's does not move.
  for (const auto& s : {selection, second})
    EXPECT_EQ(bridge_->session_snapshot(s["sessionId"])->path, dir_ / "final.PDF");
  EXPECT_EQ(bridge_->session_snapshot(other_selection["sessionId"])->path, other);
  // The session can still serve the bytes, so it reads from the new path and not the one it was
  // opened with.
  EXPECT_TRUE(call("reader_pdf_bytes", {{"sessionId", selection["sessionId"]}}));

  // An existing name is never replaced.
  const auto taken = dir_ / "taken.PDF";
  // Written with the extension the rename will add: the stem "taken" becomes taken.PDF and meets
  // this file.
  write_file(taken, "taken");
  auto conflict = act(request_of(selection), "rename", "taken");
  EXPECT_EQ(error_of(conflict), "reader_name_conflict");
  EXPECT_EQ(read_file(taken), "taken");
  EXPECT_EQ(read_file(dir_ / "final.PDF"), make_pdf("report"));
  // A name the path guard keeps for the program itself.
  const auto data = dir_ / "data.json";
  write_file(data, "{}");
  const auto json_selection = open(data);
  // The stem is acceptable as a name, so it gets past the stem check and is stopped later, under a
  // different code. With the extension added it would be .OSTREL-properties.json.
  EXPECT_EQ(error_of(act(request_of(json_selection), "rename", ".OSTREL-properties")),
            "reader_file_changed");
  EXPECT_EQ(read_file(data), "{}");
  // Dots inside and in front are the user's to choose.
  auto dotted = json_of(act(request_of(json_selection), "rename", "..x.y"));
  EXPECT_EQ(dotted["title"], "..x.y");
  // The extension comes from the old file, not from the last dot of the stem: "..x.y" gives
  // ..x.y.json, and the title keeps its ".y". Only the bare names "." and ".." are refused above.
  EXPECT_EQ(read_file(dir_ / "..x.y.json"), "{}");
}

TEST_F(FileActions, VaultFilesCopyTheirVaultPathAndRenameThroughTheVault) {
  // Taken from the application's own state, so a vault registered here is the one the reader's
  // commands see.
  auto vaults = (*app_)->state().try_get<knowledge::KnowledgeVaultBridge>();
  ASSERT_TRUE(vaults);
  const auto root = dir_ / "Notes";
  fs::create_directories(root / "papers");
  const auto file = root / "papers" / "paper.pdf";
  write_file(file, make_pdf("paper"));
  auto entry = vaults->register_vault(root);
  ASSERT_TRUE(entry);
  const auto selection = open(file);

  core::OrderedJson caps = {{"request", request_of(selection)}};
  EXPECT_EQ(json_of(call("reader_file_capabilities", caps))["relativePathAvailable"], true);
  ASSERT_TRUE(act(request_of(selection), "copy-relative"));
  // The copied path starts with the vault's display name, then the path inside it: a vault shown
  // as Notes gives Notes/papers/paper.pdf.
  EXPECT_EQ((*app_)->clipboard_writes().back().text, entry->display_name + "/papers/paper.pdf");

  // The vault's listing issues the document's identity; the rename keeps it.
  std::string vault_id;
  auto listed = vaults->with_store(entry->recent_id, [&](kb::DocumentStore& store) {
    return store.list(std::string_view("papers"));
  });
  ASSERT_TRUE(listed);
  for (const auto& node : *listed)
    if (node.name == "paper.pdf" && node.object_ref) vault_id = node.object_ref->stable_id;
  // An empty id would make the comparison after the rename meaningless, so the test stops here if
  // the listing gave none.
  ASSERT_FALSE(vault_id.empty());
  auto renamed = json_of(act(request_of(selection), "rename", "essay"));
  ASSERT_TRUE(renamed.is_object()) << renamed.dump();
  EXPECT_TRUE(fs::exists(root / "papers" / "essay.pdf"));
  EXPECT_FALSE(fs::exists(file));
  auto after = vaults->with_store(entry->recent_id, [&](kb::DocumentStore& store) {
    return store.list(std::string_view("papers"));
  });
  ASSERT_TRUE(after);
  // Stays false if the new name is not listed, has no identity, or has a different one, so one
  // expectation covers all three failures.
  bool kept = false;
  for (const auto& node : *after)
    if (node.name == "essay.pdf" && node.object_ref) kept = node.object_ref->stable_id == vault_id;
  EXPECT_TRUE(kept);
}

TEST_F(FileActions, ClipHistorySavesListsAndLeavesTheRecentList) {
  const std::string id = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  core::OrderedJson state = {{"stableId", id}, {"pinned", true}, {"inRecent", true},
                             {"visitedAt", 5}, {"lastPage", 3},  {"scrollOffset", 0.5},
                             {"zoom", 200}};
  EXPECT_EQ(json_of(call("reader_clip_history_save", {{"command", state}})), nullptr);
  auto listed = json_of(call("reader_clip_history_list", core::OrderedJson::object()));
  ASSERT_EQ(listed.size(), 1u);
  // The whole state must come back as saved, key order included.
  EXPECT_EQ(listed[0].dump(), state.dump());
  struct Case {
    const char* key;
    core::OrderedJson value;
  };
  // Each number lies just outside its range: zoom runs from 50 to 200, the last page starts at 1,
  // and the scroll offset runs from 0 to 1. Every case changes a single key of a valid state, so
  // the refusal can only come from that key.
  const Case bad[] = {{"zoom", 49},
                      {"zoom", 201},
                      {"lastPage", 0},
                      {"scrollOffset", 1.5},
                      {"stableId", "not-a-uuid"}};
  for (const auto& c : bad) {
    core::OrderedJson changed = state;
    changed[c.key] = c.value;
    EXPECT_EQ(error_of(call("reader_clip_history_save", {{"command", changed}})),
              "reader_history_invalid")
        << c.key;
  }
  // The limits themselves are valid: 50 with 0.0 and 200 with 1.0 are both saved.
  for (const auto& [zoom, offset] : {std::pair{50, 0.0}, std::pair{200, 1.0}}) {
    core::OrderedJson edge = state;
    edge["zoom"] = zoom;
    edge["scrollOffset"] = offset;
    EXPECT_TRUE(call("reader_clip_history_save", {{"command", edge}}));
  }
  EXPECT_EQ(json_of(call("reader_clip_recent_remove", {{"stableId", id}})), nullptr);
  // A repeated removal is an error, not a silent success, because the item is no longer in the
  // recent list.
  EXPECT_EQ(error_of(call("reader_clip_recent_remove", {{"stableId", id}})),
            "reader_recent_missing");
  // The history entry itself remains after the removal; it only loses its recent mark and, with
  // it, the pin it was saved with.
  auto cleared = json_of(call("reader_clip_history_list", core::OrderedJson::object()));
  EXPECT_EQ(cleared[0]["pinned"], false);
  EXPECT_EQ(cleared[0]["inRecent"], false);
  // One payload carries the keys of all three commands, so the refusal comes from the window and
  // not from a missing argument.
  for (const char* command :
       {"reader_clip_history_list", "reader_clip_history_save", "reader_clip_recent_remove"})
    EXPECT_EQ(error_of(call(command, {{"command", state}, {"stableId", id}}, "other")),
              "unauthorized")
        << command;
}

// A clipboard that waits on the main loop (as GTK's does) while the main
// loop's own reader commands take the bridge's locks: the action must not
// hold them across the write.
class LockProbeClipboard final : public wv::Clipboard {
 public:
  explicit LockProbeClipboard(ReaderBridge& bridge) : bridge_(bridge) {}
  core::Status<> write_text(const std::string& text) override {
    // A separate thread is needed to show the conflict: it has to wait for any lock the writing
    // thread still holds. The three calls stand in for what the main loop's commands do with the
    // bridge.
    auto other_thread = std::async(std::launch::async, [this] {
      (void)bridge_.active_digest();
      (void)bridge_.session_snapshot(std::string(32, '0'));
      // This replaces the activation in the middle of the action, and the action must still
      // succeed: its checks are finished before the write begins.
      bridge_.set_activation("digest-1");
    });
    reached = other_thread.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    written = text;
    return {};
  }
  core::Status<> write_html(const std::string&, const std::string&) override { return {}; }
  bool reached = false;
  std::string written;

 private:
  ReaderBridge& bridge_;
};

// Only fills the second port; copying a path opens nothing.
class NoOpener final : public wv::Opener {
 public:
  core::Status<> open_url(const std::string&) override { return {}; }
  core::Status<> open_path(const std::string&) override { return {}; }
  core::Status<> reveal_path(const std::string&) override { return {}; }
};

TEST_F(FileActions, TheClipboardIsWrittenWithNoBridgeLockHeld) {
  const auto file = dir_ / "a.pdf";
  write_file(file, make_pdf("a"));
  const auto selection = open(file);
  LockProbeClipboard clipboard(*bridge_);
  NoOpener opener;
  const ReaderFileRequest request{selection["stableId"], selection["revisionHint"],
                                  selection["sessionId"].get<std::string>()};
  // Called directly instead of through the command, so that the probe can take the place of the
  // application's own clipboard.
  auto done = reader_file_action(*bridge_, nullptr, FileActionPorts{clipboard, opener}, request,
                                 "copy-absolute", std::nullopt);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(clipboard.reached) << "another thread could not take the bridge's locks";
  EXPECT_EQ(clipboard.written, file.string());
}

}  // namespace
}  // namespace ostrel::desktop
