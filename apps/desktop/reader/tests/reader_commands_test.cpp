// The reader's commands through the assembled application, as the main page
// and other pages call them.
#include <gtest/gtest.h>
#include <sys/time.h>

#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/tests/headless_assembly.hpp"
#include "apps/desktop/tests/invoke_reply.hpp"
#include "apps/desktop/tests/support/reader_app.hpp"
#include "contexts/reader/tests/reader_test_support.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;
namespace wv = ostrel::webview;
using reader::testing::make_pdf;
using reader::testing::TempDir;
using reader::testing::write_file;

using desktop::testing::error_of;
using desktop::testing::json_of;

// Every value becomes a JSON string, so this suits commands whose arguments are all text.
// IntentsDrainCompleteAndFail builds its save payload by hand because that one needs numbers,
// booleans and a nested object. A key given twice keeps its last value.
std::string args(std::initializer_list<std::pair<const char*, std::string>> members) {
  core::OrderedJson out = core::OrderedJson::object();
  for (const auto& [key, value] : members) out[key] = value;
  return out.dump();
}

class ReaderCommands : public ::testing::Test {
 protected:
  // bridge_ is still empty when it is passed here. Tests that set a checkpoint dereference it
  // later, so start_reader_app has to fill it before any test body runs.
  void SetUp() override {
    app_ = std::make_unique<HeadlessAssembly>(build_headless());
    desktop::testing::start_reader_app(*app_, bridge_);
  }
  // Waits for the command and hands back its whole reply, failure included, so a test can look at
  // either side. The window defaults to main; tests name another one to exercise the window check.
  wv::InvokeReply call(const std::string& command, const std::string& payload = "{}",
                       std::string_view window = "main") {
    return (*app_)->invoke_wait(window, command, payload);
  }
  // The dialog answer has to be queued before the command runs, because select_reader_pdf takes it
  // while it is being handled. Each call opens a further session, even for a file that is already
  // open, and ReloadingTheMainPageReleasesItsSessions relies on that to reach the limit.
  std::string open(const fs::path& path) {
    (*app_)->queue_dialog_answer(std::vector<std::string>{path.string()});
    auto reply = call("select_reader_pdf");
    EXPECT_TRUE(reply) << error_of(reply);
    return json_of(reply)["sessionId"].get<std::string>();
  }

  // Members are destroyed in reverse order, so declaring the directory first keeps it on disk
  // until the bridge pointer and the application are gone.
  TempDir dir_;
  std::unique_ptr<HeadlessAssembly> app_;
  std::shared_ptr<ReaderBridge> bridge_;
};

TEST_F(ReaderCommands, BytesComeRawAndExactStatusAndReleaseFollowTheFile) {
  const auto file = dir_ / "a.pdf";
  write_file(file, make_pdf("bytes"));
  const std::string id = open(file);
  // The contents must arrive as a RawBytes reply and not as JSON. get_if gives null for any other
  // kind of reply, and the assertion on it stops the test before the pointer is used.
  auto bytes = call("reader_pdf_bytes", args({{"sessionId", id}}));
  ASSERT_TRUE(bytes) << error_of(bytes);
  const auto* raw = std::get_if<wv::RawBytes>(&*bytes);
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::string(raw->bytes.begin(), raw->bytes.end()), make_pdf("bytes"));

  // An id in capitals still has a valid form but matches no session, because ids are compared with
  // their case. That answers reader_session_missing, while a malformed id answers unauthorized.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto status = json_of(call("reader_pdf_status", args({{"sessionId", id}})));
  EXPECT_EQ(status["available"], true);
  EXPECT_FALSE(status.contains("tabraRevisionHint"));
  EXPECT_EQ(error_of(call("reader_pdf_status", args({{"sessionId", upper}}))),
            "reader_session_missing");

  // Moving the modification time alone is enough to count as a change: the size and the bytes are
  // still those written above, yet both the status and the bytes are refused.
  struct timeval later[2] = {{1'800'000'000, 0}, {1'800'000'000, 0}};
  ASSERT_EQ(::utimes(file.c_str(), later), 0);
  EXPECT_EQ(error_of(call("reader_pdf_status", args({{"sessionId", id}}))), "reader_file_changed");
  EXPECT_EQ(error_of(call("reader_pdf_bytes", args({{"sessionId", id}}))), "reader_file_changed");

  // Releasing is repeatable. The second round names a session that is already gone and still gets
  // null, so a page may release without tracking whether it did so before.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(json_of(call("release_reader_pdf", args({{"sessionId", id}}))), nullptr);
  // The file still has its altered time here, so this answer shows that a released session is
  // reported as missing before any change to the file is.
  EXPECT_EQ(error_of(call("reader_pdf_bytes", args({{"sessionId", id}}))),
            "reader_session_missing");
}

TEST_F(ReaderCommands, AFileUnderAFolderNamedInOtherBytesThanUtf8IsRead) {
  // The byte e9 is an accented e in Latin-1, but at the end of a name it is an incomplete sequence
  // in UTF-8. The path must therefore travel from the dialog answer to the file system as plain
  // bytes; a conversion to UTF-8 text on the way would name a different folder.
  const auto folder = dir_ / std::string("caf\xe9");
  fs::create_directory(folder);
  const auto file = folder / "a.pdf";
  write_file(file, make_pdf("latin-1 folder"));
  const std::string id = open(file);
  auto bytes = call("reader_pdf_bytes", args({{"sessionId", id}}));
  ASSERT_TRUE(bytes) << error_of(bytes);
  const auto* raw = std::get_if<wv::RawBytes>(&*bytes);
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::string(raw->bytes.begin(), raw->bytes.end()), make_pdf("latin-1 folder"));
  // The status command looks at the file again through the session's stored path, so that copy
  // must have kept the odd byte too.
  EXPECT_EQ(json_of(call("reader_pdf_status", args({{"sessionId", id}})))["available"], true);
}

TEST_F(ReaderCommands, OtherWindowsAndMalformedIdsAreUnauthorized) {
  const auto file = dir_ / "a.pdf";
  write_file(file, make_pdf("x"));
  const std::string id = open(file);
  // Each payload carries the arguments its command takes, and the session id is a live one, so the
  // refusals below come from the calling window and not from bad input.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"select_reader_pdf", "{}"},
      {"accept_dropped_reader_pdf", args({{"path", file.string()}})},
      {"open_reader_pdf_by_id", args({{"stableId", "x"}})},
      {"reconnect_reader_pdf", args({{"stableId", "x"}})},
      {"drain_reader_open_intents", "{}"},
      {"reader_pdf_bytes", args({{"sessionId", id}})},
      {"reader_pdf_status", args({{"sessionId", id}})},
      {"release_reader_pdf", args({{"sessionId", id}})},
      {"reader_read_preview_asset", args({{"sessionId", id}, {"relativeLocator", "a.css"}})},
      {"reader_history_list", "{}"},
      {"reader_open_intent_count", "{}"},
      {"complete_reader_open_intent", args({{"intentItemId", "x"}})},
      {"fail_reader_open_intent", args({{"intentItemId", "x"}, {"errorCode", "e"}})},
      {"remove_reader_recent", args({{"stableId", "x"}})},
  };
  for (const auto& [command, payload] : calls)
    EXPECT_EQ(error_of(call(command, payload, "other")), "unauthorized") << command;
  // The three ids are one character too short, one too long, and of the right length but ending in
  // g, which is no hexadecimal digit. All are refused for their form, from the main window itself.
  for (const std::string& bad :
       std::vector<std::string>{id.substr(1), id + "0", id.substr(1) + "g"})
    EXPECT_EQ(error_of(call("reader_pdf_bytes", args({{"sessionId", bad}}))), "unauthorized");
  // Still open: nothing above touched it.
  EXPECT_TRUE(call("reader_pdf_status", args({{"sessionId", id}})));
}

TEST_F(ReaderCommands, DialogsCancelRetireAndReopenByIdentity) {
  (*app_)->queue_dialog_answer(wv::DialogCancelled{});
  // Cancelling is a normal outcome: the reply is a JSON null and not an error, so the page can
  // tell it from a failure.
  EXPECT_EQ(json_of(call("select_reader_pdf")), nullptr);
  ASSERT_EQ((*app_)->dialog_calls().size(), 1u);
  EXPECT_EQ((*app_)->dialog_calls()[0].options.title, "打开文档");
  EXPECT_EQ((*app_)->dialog_calls()[0].options.filters.size(), 9u);
  // The dialog opens on PDFs, not on archives.
  EXPECT_EQ((*app_)->dialog_calls()[0].options.filters.front().name, "PDF 文档");

  const auto file = dir_ / "a.pdf";
  write_file(file, make_pdf("a"));
  // The checkpoint runs once the dialog has been answered and changes the activation while the
  // command is still in progress. The command began under the earlier activation, so it must drop
  // the chosen file instead of opening it under the new one.
  bridge_->set_checkpoint([this](ReaderCheckpoint point) {
    if (point == ReaderCheckpoint::dialog_answered) bridge_->set_activation("digest-2");
  });
  (*app_)->queue_dialog_answer(std::vector<std::string>{file.string()});
  EXPECT_EQ(error_of(call("select_reader_pdf")), "reader_generation_retired");
  // The hook is removed so that the dialogs below run without the activation being set again in
  // the middle of them.
  bridge_->set_checkpoint(nullptr);

  // A dialog that fails to show answers its own code.
  EXPECT_EQ(error_of(call("select_reader_pdf")), "reader_dialog_unavailable");
  (*app_)->queue_dialog_answer(std::vector<std::string>{file.string()});
  auto first = json_of(call("select_reader_pdf"));
  const std::string stable_id = first["stableId"];
  // No dialog answer is queued for this call. It finds the file through the identity stored by the
  // first open, keeps the stable id and gives a fresh session id.
  auto again = json_of(call("open_reader_pdf_by_id", args({{"stableId", stable_id}})));
  EXPECT_EQ(again["origin"], "history");
  EXPECT_EQ(again["stableId"], stable_id);
  EXPECT_NE(again["sessionId"], first["sessionId"]);
  // This id has the form of a real one but was never stored, so the lookup itself fails, not the
  // check of the argument.
  EXPECT_EQ(error_of(call("open_reader_pdf_by_id",
                          args({{"stableId", "00000000-0000-4000-8000-000000000000"}}))),
            "reader_identity_missing");

  // Reconnect: the same bytes at a new place keep the identity; other bytes
  // do not.
  const auto moved = dir_ / "moved.pdf";
  // The rename leaves the stored path pointing at nothing while the bytes stay the same, which is
  // the case reconnecting is meant for.
  fs::rename(file, moved);
  (*app_)->queue_dialog_answer(std::vector<std::string>{moved.string()});
  auto reconnected = json_of(call("reconnect_reader_pdf", args({{"stableId", stable_id}})));
  EXPECT_EQ(reconnected["origin"], "reconnect");
  EXPECT_EQ(reconnected["stableId"], stable_id);
  EXPECT_EQ((*app_)->dialog_calls().back().options.title, "重新定位 PDF");
  // This is a valid PDF with other contents, so the refusal is about identity and not about the
  // file's format.
  const auto stranger = dir_ / "stranger.pdf";
  write_file(stranger, make_pdf("other"));
  (*app_)->queue_dialog_answer(std::vector<std::string>{stranger.string()});
  EXPECT_EQ(error_of(call("reconnect_reader_pdf", args({{"stableId", stable_id}}))),
            "reader_identity_conflict");
  (*app_)->queue_dialog_answer(wv::DialogCancelled{});
  EXPECT_EQ(json_of(call("reconnect_reader_pdf", args({{"stableId", stable_id}}))), nullptr);
}

TEST_F(ReaderCommands, ReloadingTheMainPageReleasesItsSessions) {
  const auto file = dir_ / "a.pdf";
  write_file(file, make_pdf("a"));
  // One round would show that the limit holds. The further rounds show that a reload gives back
  // every slot: if sessions stayed behind, open would fail early in the next round.
  for (std::size_t round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < kViewerSessionLimit; ++i) open(file);
    (*app_)->queue_dialog_answer(std::vector<std::string>{file.string()});
    EXPECT_EQ(error_of(call("select_reader_pdf")), "reader_session_limit");
    ASSERT_TRUE((*app_)->reload("main"));
  }
  // Another page's load leaves the main page's sessions alone.
  const std::string id = open(file);
  ASSERT_TRUE((*app_)->reload("other"));
  EXPECT_TRUE(call("reader_pdf_status", args({{"sessionId", id}})));
}

TEST_F(ReaderCommands, DropsOnTheMainWindowOpenThroughThePage) {
  const auto file = dir_ / "dropped.pdf";
  write_file(file, make_pdf("drop"));
  // One event is sent to two windows in turn. A drop on the other window must not entitle the main
  // page to open the path, so the first accept is refused; after the same drop on main, the same
  // request succeeds.
  wv::WindowEvent drop;
  drop.kind = wv::WindowEvent::Kind::drag_drop;
  drop.drop = {wv::DragDropEvent::Kind::drop, {file.string()}};
  (*app_)->window_event("other", drop);
  EXPECT_EQ(error_of(call("accept_dropped_reader_pdf", args({{"path", file.string()}}))),
            "reader_drop_not_authorized");
  (*app_)->window_event("main", drop);
  auto opened = json_of(call("accept_dropped_reader_pdf", args({{"path", file.string()}})));
  // A dropped file reports the same origin as one chosen in the dialog, and its title is the file
  // name without the extension.
  EXPECT_EQ(opened["origin"], "picker");
  EXPECT_EQ(opened["title"], "dropped");
}

// A file under a folder whose name is not UTF-8, given on a second launch:
// its intent keeps the path's bytes and opens the file.
TEST_F(ReaderCommands, AnIntentForAFileUnderAFolderNamedInAnotherEncodingOpensIt) {
  const auto folder = dir_ / std::string("caf\xe9");
  std::filesystem::create_directories(folder);
  const auto file = folder / "a.pdf";
  write_file(file, make_pdf("a"));
  (*app_)->second_launch({"ostrel-desktop", file.string()}, std::nullopt);
  auto drained = json_of(call("drain_reader_open_intents"));
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(drained[0]["status"], "success") << drained.dump();
}

// The second path, b.pdf, is never written. Its intent is still counted and drained, in argument
// order, but comes back with an error code in place of a selection.
TEST_F(ReaderCommands, IntentsDrainCompleteAndFail) {
  const auto file = dir_ / "a.pdf";
  write_file(file, make_pdf("a"));
  (*app_)->second_launch({"ostrel-desktop", file.string(), (dir_ / "b.pdf").string()},
                         std::nullopt);
  EXPECT_EQ(json_of(call("reader_open_intent_count")), 2);
  auto drained = json_of(call("drain_reader_open_intents"));
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_EQ(drained[0]["status"], "success");
  EXPECT_EQ(drained[1]["errorCode"], "reader_file_unavailable");
  const std::string intent = drained[0]["selection"]["intentItemId"];
  // An intent can't be completed until a history save that carries its id has been stored. This
  // keeps an open request from being dropped before its result is recorded.
  EXPECT_EQ(error_of(call("complete_reader_open_intent", args({{"intentItemId", intent}}))),
            "reader_intent_not_committed");
  core::OrderedJson save = core::OrderedJson::object();
  const auto& selection = drained[0]["selection"];
  // The details of the file are copied from the drained selection, so the record describes exactly
  // what was opened. The intentItemId at the end ties the save to the intent and is what lets the
  // completion below succeed.
  save["command"] = {{"stableId", selection["stableId"]},
                     {"title", selection["title"]},
                     {"displayPath", selection["displayPath"]},
                     {"byteSize", selection["byteSize"]},
                     {"modifiedMs", selection["modifiedMs"]},
                     {"revisionHint", selection["revisionHint"]},
                     {"pageCount", 3},
                     {"pinned", false},
                     {"inRecent", true},
                     {"lastPage", 2},
                     {"scrollOffset", 0.5},
                     {"zoom", 100},
                     {"intentItemId", intent}};
  // The message after the assertion is evaluated on failure alone, so a successful save is sent
  // once.
  ASSERT_TRUE(call("save_reader_history", save.dump()))
      << error_of(call("save_reader_history", save.dump()));
  // Completing is repeatable, so a page that retries after losing the reply gets no error.
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(call("complete_reader_open_intent", args({{"intentItemId", intent}})));
  // Nothing completed the intent for b.pdf, yet the count is zero: an intent that failed on
  // draining isn't left pending.
  EXPECT_EQ(json_of(call("reader_open_intent_count")), 0);
  auto history = json_of(call("reader_history_list"));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["lastPage"], 2);
  // Reporting a failure for an intent id that doesn't exist is accepted without an error.
  EXPECT_TRUE(
      call("fail_reader_open_intent", args({{"intentItemId", "none"}, {"errorCode", "x"}})));
}

TEST_F(ReaderCommands, PreviewAssetsComeFromBesideTheHtmlOnly) {
  fs::create_directories(dir_ / "site" / "css");
  const auto page = dir_ / "site" / "index.html";
  write_file(page, "<link rel=stylesheet href=css/a.css>");
  // These six characters are what the size check on the asset's bytes below counts.
  write_file(dir_ / "site" / "css" / "a.css", "body{}");
  write_file(dir_ / "secret.css", "x");
  const std::string id = open(page);
  // The query and the fragment are cut off before the file is looked up, so css/a.css?v=1#top
  // reads css/a.css.
  auto asset = json_of(call("reader_read_preview_asset",
                            args({{"sessionId", id}, {"relativeLocator", "css/a.css?v=1#top"}})));
  EXPECT_EQ(asset["mime"], "text/css");
  EXPECT_EQ(asset["bytes"].size(), 6u);
  // The locators climb out of the page's folder, are empty, are very long, name a missing file,
  // are absolute, end in an unfinished percent escape, or name the page itself. All get the same
  // code, so the page can't learn from the answer whether a file exists.
  for (const std::string& locator :
       std::vector<std::string>{"../secret.css", "", std::string(4097, 'a'), "css/missing.css",
                                "/etc/passwd", "css%2Fa.css%", "index.html"})
    EXPECT_EQ(error_of(call("reader_read_preview_asset",
                            args({{"sessionId", id}, {"relativeLocator", locator}}))),
              "reader_preview_asset_denied")
        << locator;
  // A PDF session is refused for the very locator that the HTML page could read.
  const auto pdf = dir_ / "a.pdf";
  write_file(pdf, make_pdf("a"));
  const std::string pdf_id = open(pdf);
  EXPECT_EQ(error_of(call("reader_read_preview_asset",
                          args({{"sessionId", pdf_id}, {"relativeLocator", "css/a.css"}}))),
            "reader_preview_asset_denied");
}

}  // namespace
}  // namespace ostrel::desktop
