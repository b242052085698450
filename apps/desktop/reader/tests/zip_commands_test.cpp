// The ZIP viewer's commands and the workbook preview command on the
// headless backend with only their own area installed: window checks, the
// session limits, cancellation, the export's dialog flow, and sessions
// closed when the main page reloads.
#include "apps/desktop/reader/zip_commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "apps/desktop/reader/zip_bridge.hpp"
#include "apps/desktop/reader/zip_install.hpp"
#include "platform/core/json.hpp"
#include "platform/core/json_bytes.hpp"
#include "platform/webview/dispatcher.hpp"
#include "platform/webview/headless/headless_app.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;
namespace wv = ostrel::webview;

// A file that can't be opened gives an empty vector and no error, so a missing file shows up in a
// later size or content check.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ZipCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer and not a
    // constant string.
    std::string pattern = (fs::temp_directory_path() / "ostrel-zipcmd-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    fs::create_directories(dir_ / "src/folder");
    std::ofstream(dir_ / "src/top.txt") << "top";
    // The stream is a temporary that closes at the end of the statement, so the contents are on
    // disk before zip runs.
    std::ofstream(dir_ / "src/folder/inner.txt") << std::string(100000, 'i');
    // The names are listed one by one and zip isn't told to recurse, which fixes the entry order
    // that OpenListsAndReads compares. The folder gets an entry of its own, and the archive is
    // written outside src.
    ASSERT_EQ(std::system(("cd '" + (dir_ / "src").string() +
                           "' && zip -q ../a.zip top.txt folder folder/inner.txt")
                              .c_str()),
              0);
    zip_ = read_bytes(dir_ / "a.zip");

    pool_ = wv::make_thread_pool();
    auto table = std::make_shared<wv::CommandTable>();
    AssemblyOptions options;
    wv::AppSpec spec;
    spec.windows.push_back(wv::WindowConfig{.label = "main"});
    // The installation works on the same command table and spec that the application is built
    // from, so it has to be finished before the spec is moved into build.
    Installation installation{options, spec, *table, pool_, {}};
    ASSERT_TRUE(install_zip(installation));
    spec.invoke = wv::Dispatcher(table, pool_).handler();
    auto app = wv::HeadlessApp::build(std::move(spec));
    ASSERT_TRUE(app) << app.error();
    app_ = *app;
    // A second page beside main, used to show which commands check their caller and whose reload
    // closes sessions.
    app_->add_webview({"helper", "helper", wv::WebviewKind::webview_window});
  }
  // The pool is stopped before the application is released, so that no command is still running on
  // it, and the files go last.
  void TearDown() override {
    pool_->shutdown();
    app_.reset();
    fs::remove_all(dir_);
  }

  // The reply as JSON text, "bytes:<n>", or "error: <failure>".
  std::string call(const std::string& command, const std::string& args,
                   const std::string& label = "main") {
    // Turns each kind of reply into text so that tests can compare one string. Raw bytes are
    // reduced to their count, so their content isn't checked through this helper. JSON that is
    // already text is passed on unchanged, which lets a test check the order of keys.
    auto reply = app_->invoke_wait(label, command, args);
    if (!reply) return "error: " + reply.error();
    if (auto* json = std::get_if<core::OrderedJson>(&*reply)) return json->dump();
    if (auto* raw = std::get_if<wv::RawBytes>(&*reply))
      return "bytes:" + std::to_string(raw->bytes.size());
    return std::get<wv::JsonText>(*reply).text;
  }
  std::string open_args() const { return R"({"bytes":)" + core::json_byte_array(zip_) + "}"; }
  // A failed open is recorded and gives an empty id, so the calling test runs on; tests that want
  // to prove an open worked compare the id with the empty string.
  std::string open_session() {
    auto reply = core::parse_json(call("open_zip_view", open_args()));
    EXPECT_TRUE(reply && reply->contains("sessionId"));
    return reply ? reply->value("sessionId", "") : "";
  }
  std::shared_ptr<ZipBridge> bridge() { return app_->state().try_get<ZipBridge>(); }

  fs::path dir_;
  std::vector<std::uint8_t> zip_;
  std::shared_ptr<wv::Executor> pool_;
  std::shared_ptr<wv::HeadlessApp> app_;
};

TEST_F(ZipCommands, OpenListsAndReads) {
  const std::string reply = call("open_zip_view", open_args());
  auto opened = core::parse_json(reply);
  ASSERT_TRUE(opened) << reply;
  const std::string id = (*opened)["sessionId"];
  // The length of a UUID in its usual form with hyphens.
  EXPECT_EQ(id.size(), 36u);
  // Keys in their declared order, entries in central-directory order.
  EXPECT_EQ(reply, R"({"sessionId":")" + id +
                       R"(","entries":[{"path":"top.txt","directory":false,"size":3},)"
                       R"({"path":"folder","directory":true,"size":0},)"
                       R"({"path":"folder/inner.txt","directory":false,"size":100000}]})");
  EXPECT_EQ(call("read_zip_entry", R"({"sessionId":")" + id + R"(","path":"folder/inner.txt"})"),
            "bytes:100000");
  // The folder is listed as an entry but has no contents to read, so reading it gives the same
  // answer as an unknown path.
  EXPECT_EQ(call("read_zip_entry", R"({"sessionId":")" + id + R"(","path":"folder"})"),
            "error: zip_entry_missing");
  EXPECT_EQ(call("open_zip_view", R"({"bytes":[1,2,3]})"), "error: zip_invalid");
}

TEST_F(ZipCommands, OnlyTheMainWindow) {
  const std::string id = open_session();
  // The arguments name a live session, so the helper page is refused for being the wrong window.
  // Had the last call got through, it would have closed the session, which the size check below
  // would show.
  const std::pair<const char*, std::string> calls[] = {
      {"open_zip_view", open_args()},
      {"read_zip_entry", R"({"sessionId":")" + id + R"(","path":"top.txt"})"},
      {"export_zip_view", R"({"sessionId":")" + id + R"(","folderName":"out"})"},
      {"cancel_zip_operations", R"({"sessionId":")" + id + R"(","close":true})"},
  };
  for (const auto& [command, args] : calls) {
    EXPECT_EQ(call(command, args, "helper"), "error: unauthorized") << command;
  }
  EXPECT_EQ(bridge()->size(), 1u);
}

TEST_F(ZipCommands, SessionCountLimit) {
  std::vector<std::string> ids;
  // Eight sessions fill the table, although all hold the same small archive. The ninth open is
  // refused until closing one makes room.
  for (int i = 0; i < 8; ++i) ids.push_back(open_session());
  EXPECT_EQ(call("open_zip_view", open_args()), "error: zip_session_limit");
  EXPECT_EQ(call("cancel_zip_operations", R"({"sessionId":")" + ids[3] + R"(","close":true})"),
            "null");
  EXPECT_EQ(call("read_zip_entry", R"({"sessionId":")" + ids[3] + R"(","path":"top.txt"})"),
            "error: zip_closed");
  EXPECT_NE(open_session(), "");
}

TEST_F(ZipCommands, SessionBytesLimit) {
  // Five archives of 60 MiB: four fit in 256 MiB, the fifth does not.
  const fs::path big = dir_ / "big.bin";
  // Random data stored without compression keeps the archive at a little over 62,914,560 bytes,
  // which is 60 MiB.
  ASSERT_EQ(std::system(("head -c 62914560 /dev/urandom > '" + big.string() + "' && cd '" +
                         dir_.string() + "' && zip -q0 big.zip big.bin")
                            .c_str()),
            0);
  const auto bytes = read_bytes(dir_ / "big.zip");
  // A table of its own, filled directly, avoids sending the archives as JSON number arrays and
  // leaves the application's sessions out of the total.
  ZipBridge table;
  for (int i = 0; i < 4; ++i) {
    auto archive = archive::Archive::open(bytes);
    ASSERT_TRUE(archive);
    ASSERT_TRUE(table.insert(std::move(*archive))) << i;
  }
  auto fifth = archive::Archive::open(bytes);
  ASSERT_TRUE(fifth);
  // Four sessions are well below the limit of eight, so this refusal comes from the total size:
  // about 240 MiB are held, and a fifth archive would make 300.
  EXPECT_EQ(table.insert(std::move(*fifth)).error(), "zip_session_limit");
}

TEST_F(ZipCommands, CancelRetiresRunningOperations) {
  const std::string id = open_session();
  // The test keeps its own reference to the session, so it can still ask about it after the bridge
  // has closed it.
  auto session = bridge()->get(id);
  ASSERT_TRUE(session);
  // A read that started before the cancel fails at its next probe; one that
  // starts afterwards runs normally.
  const std::uint64_t before = (*session)->generation();
  EXPECT_EQ(call("cancel_zip_operations", R"({"sessionId":")" + id + R"(","close":false})"),
            "null");
  EXPECT_EQ((*session)->archive().read("folder/inner.txt", (*session)->probe(before)).error(),
            archive::ZipError::cancelled);
  EXPECT_EQ(call("read_zip_entry", R"({"sessionId":")" + id + R"(","path":"folder/inner.txt"})"),
            "bytes:100000");
  // Closing also stops operations of the current generation.
  const std::uint64_t now = (*session)->generation();
  EXPECT_EQ(call("cancel_zip_operations", R"({"sessionId":")" + id + R"(","close":true})"), "null");
  EXPECT_EQ((*session)->check(now).error(), archive::ZipError::cancelled);
  // Closing a session that is already closed answers null again, while other commands on it report
  // zip_closed.
  EXPECT_EQ(call("cancel_zip_operations", R"({"sessionId":")" + id + R"(","close":true})"), "null");
  EXPECT_EQ(call("export_zip_view", R"({"sessionId":")" + id + R"(","folderName":"x"})"),
            "error: zip_closed");
}

TEST_F(ZipCommands, ExportDialogFlow) {
  const std::string id = open_session();
  // The opening half of a JSON object, ending in a comma; each call below adds the remaining
  // members and the closing brace.
  const std::string session = R"({"sessionId":")" + id + R"(",)";
  // Refusals before any dialog.
  EXPECT_EQ(call("export_zip_view", session + R"("path":"folder","folderName":"out"})"),
            "error: zip_entry_missing");
  // The folder name is checked even when a single file is exported and the name wouldn't be used.
  EXPECT_EQ(call("export_zip_view", session + R"("path":"top.txt","folderName":"a/b"})"),
            "error: zip_path_invalid");
  EXPECT_EQ(call("export_zip_view", session + R"("folderName":"a/b"})"), "error: zip_path_invalid");
  EXPECT_TRUE(app_->dialog_calls().empty());

  // Dismissed: false, nothing written.
  app_->queue_dialog_answer(wv::DialogCancelled{});
  EXPECT_EQ(call("export_zip_view", session + R"("folderName":"out"})"), "false");
  fs::create_directories(dir_ / "dest");
  // The answer is the parent folder. The export creates the folder out inside it and places the
  // archive's tree there.
  app_->queue_dialog_answer(std::vector<std::string>{(dir_ / "dest").string()});
  EXPECT_EQ(call("export_zip_view", session + R"("folderName":"out"})"), "true");
  EXPECT_TRUE(fs::exists(dir_ / "dest/out/folder/inner.txt"));
  // For a single file the answer is the full path of the new file, so the user's chosen name wins
  // over both the entry's name and folderName.
  app_->queue_dialog_answer(std::vector<std::string>{(dir_ / "dest" / "top copy.txt").string()});
  EXPECT_EQ(call("export_zip_view", session + R"("path":"top.txt","folderName":"ignored"})"),
            "true");
  EXPECT_EQ(read_bytes(dir_ / "dest" / "top copy.txt").size(), 3u);
  app_->queue_dialog_answer(std::vector<std::string>{(dir_ / "dest").string()});
  // The folder out is still there from the earlier export, and an export doesn't merge into an
  // existing folder.
  EXPECT_EQ(call("export_zip_view", session + R"("folderName":"out"})"),
            "error: zip_target_exists");
  // A dialog answer has to be an absolute path; a relative one is refused and not resolved against
  // the process's directory.
  app_->queue_dialog_answer(std::vector<std::string>{"relative/place"});
  EXPECT_EQ(call("export_zip_view", session + R"("folderName":"out2"})"),
            "error: zip_path_invalid");

  const auto calls = app_->dialog_calls();
  // The five are the dismissed dialog, the folder export, the single file, the repeated folder and
  // the relative path. The refusals at the start add none. Index 2 is therefore the save dialog,
  // which offers the entry's own name.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].kind, wv::DialogKind::open_folder);
  EXPECT_EQ(calls[0].options.title, kZipFolderTitle);
  EXPECT_EQ(calls[2].kind, wv::DialogKind::save_file);
  EXPECT_EQ(calls[2].options.title, kZipSaveTitle);
  EXPECT_EQ(calls[2].options.default_path, "top.txt");
}

TEST_F(ZipCommands, ReloadOfTheMainPageClosesSessions) {
  std::vector<std::string> ids;
  // The table is filled to its limit, so the open after the reload also proves that the slots were
  // given back.
  for (int i = 0; i < 8; ++i) ids.push_back(open_session());
  ASSERT_TRUE(app_->reload("helper"));
  EXPECT_EQ(bridge()->size(), 8u);
  ASSERT_TRUE(app_->reload("main"));
  EXPECT_EQ(bridge()->size(), 0u);
  EXPECT_EQ(call("read_zip_entry", R"({"sessionId":")" + ids[0] + R"(","path":"top.txt"})"),
            "error: zip_closed");
  EXPECT_NE(open_session(), "");
  // Leaving the page by navigation closes its sessions just as a reload does.
  ASSERT_TRUE(app_->navigate("main", "ostrel://localhost/index.html"));
  EXPECT_EQ(bridge()->size(), 0u);
}

TEST_F(ZipCommands, WorkbookPreviewCommand) {
  EXPECT_EQ(call("decode_readonly_workbook", R"({"bytes":[]})"), "error: preview_source_limit");
  // The test archive is a sound ZIP but holds no workbook, so it fails one step later than the two
  // stray bytes sent from the helper page below.
  EXPECT_EQ(call("decode_readonly_workbook", open_args()), "error: preview_workbook_invalid");
  // No window check: any page may preview.
  EXPECT_EQ(call("decode_readonly_workbook", R"({"bytes":[80,75]})", "helper"),
            "error: preview_zip_invalid");
  // The value 256 doesn't fit a byte, so the arguments are refused before the command sees them,
  // and the message names the index of the bad element.
  const std::string refused = call("decode_readonly_workbook", R"({"bytes":[1,256]})");
  EXPECT_EQ(refused,
            "error: invalid args `bytes` for command `decode_readonly_workbook`: invalid value: "
            "integer out of range at index 1, expected a byte (0 to 255)");
  const fs::path book = dir_ / "b.xlsx";
  // Building the workbook needs python3 with openpyxl on the machine; without them the test fails
  // here.
  ASSERT_EQ(std::system(("/usr/bin/python3 -c \"import openpyxl; wb = openpyxl.Workbook(); "
                         "wb.active.title = 'T'; wb.active['B2'] = 'hi'; wb.save('" +
                         book.string() + "')\"")
                            .c_str()),
            0);
  // Indexes count from zero, so B2 is row 1 and column 1, while rowCount and colCount are 2. The
  // empty cells A1, B1 and A2 are left out of the list.
  EXPECT_EQ(
      call("decode_readonly_workbook",
           R"({"bytes":)" + core::json_byte_array(read_bytes(book)) + "}"),
      R"({"sheets":[{"name":"T","rowCount":2,"colCount":2,"truncated":false,"cells":[{"rowIndex":1,"colIndex":1,"display":"hi","valueType":"string"}]}]})");
}

}  // namespace
}  // namespace ostrel::desktop
