// The shell's commands through the real assembly, dispatcher and headless
// backend: start-up marks and their file, external links, quick commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps/desktop/app/application_assembly.hpp"
#include "apps/desktop/shell/startup_timings.hpp"
#include "apps/desktop/shell/window_session.hpp"
#include "apps/desktop/tests/runtime_test_support.hpp"
#include "platform/webview/headless/headless_app.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;
namespace wv = ostrel::webview;

// A missing file reads as an empty string, which lets a test poll for a file that has not been
// written yet.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds the whole application in a temporary folder for each test and calls its commands by
// window label. The helper window exists so that tests can compare a second caller with main.
class ShellCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-shell-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directory(dir_ / "home");
    timings_ = std::make_shared<StartupTimings>();
    // Marked before the application is assembled, because this stage must come first in the
    // expected order.
    timings_->mark("native_entry");
    auto assembly = assemble_application({.app_data_dir = dir_,
                                          .timings = timings_,
                                          .home_dir = dir_ / "home",
                                          .resource_dir = OSTREL_RESOURCE_DIR});
    ASSERT_TRUE(assembly) << assembly.error();
    auto app = wv::HeadlessApp::build(std::move(assembly->spec));
    ASSERT_TRUE(app) << app.error();
    app_ = *app;
    // The assembly is local to SetUp, so the pool is kept here for TearDown to shut down.
    pool_ = assembly->pool;
    app_->add_webview({"helper", "helper", wv::WebviewKind::webview_window});
  }
  void TearDown() override {
    // The Home vault task may still be writing into dir_.
    if (pool_) pool_->shutdown();
    // The pool is stopped and the application released before the folder is removed, so that fewer
    // writers are left to race with the removal.
    app_.reset();
    // The extension runtime's start-up runs on a thread of its own and may
    // still add a file while the folder is being removed: go again until
    // nothing is left.
    std::error_code ec;
    // The error_code overloads report a lost race through ec instead of throwing out of TearDown,
    // and the limit of 100 rounds keeps a stubborn folder from hanging the run.
    for (int round = 0; round < 100 && fs::exists(dir_, ec); ++round) fs::remove_all(dir_, ec);
  }

  // The reply as JSON text, or "error: <failure>".
  std::string call(std::string_view label, std::string command, std::string args = "{}") {
    auto reply = app_->invoke_wait(label, std::move(command), std::move(args));
    if (!reply) return "error: " + reply.error();
    if (auto* json = std::get_if<core::OrderedJson>(&*reply)) return json->dump();
    return "bytes";
  }

  fs::path dir_;
  std::shared_ptr<StartupTimings> timings_;
  std::shared_ptr<wv::HeadlessApp> app_;
  std::shared_ptr<wv::Executor> pool_;
};

TEST_F(ShellCommandsTest, FrameReadyWritesTheMarksInOrderOnlyForMain) {
  // The launch, begun by setup, writes the file once the agent host is
  // spawned; no frame yet.
  std::string before;
  // The launch goes on in the background after SetUp, so the file is polled until the agent's mark
  // shows up.
  EXPECT_TRUE(testing::eventually([&] {
    before = slurp(dir_ / "startup-timings.json");
    return before.find("agent_process_spawned") != std::string::npos;
  })) << before;
  EXPECT_EQ(before.find("first_current_shell_frame"), std::string::npos) << before;
  // The refusal must come before the mark is made, hence the second look at the file below.
  EXPECT_EQ(call("helper", "desktop_startup_frame_ready"), "error: scope_denied");
  EXPECT_EQ(slurp(dir_ / "startup-timings.json").find("first_current_shell_frame"),
            std::string::npos)
      << "a refused report marked the frame";

  EXPECT_EQ(call("main", "desktop_startup_frame_ready"), "null");
  // The shell's own marks; the hosts' marks land whenever their start-up gets there.
  auto shell_stages = [&] {
    std::vector<std::string> stages;
    const auto doc = core::Json::parse(slurp(dir_ / "startup-timings.json"));
    for (const auto& m : doc["marks"]) {
      std::string stage = m["stage"];
      if (!stage.starts_with("agent_") && !stage.starts_with("vesko_")) stages.push_back(stage);
    }
    return stages;
  };
  const std::vector<std::string> expected = {"native_entry",          "setup_enter",
                                             "distribution_resolved", "reader_store_open",
                                             "owners_prepared",       "first_current_shell_frame"};
  EXPECT_EQ(shell_stages(), expected);
  // A second report rewrites the file without a second mark.
  EXPECT_EQ(call("main", "desktop_startup_frame_ready"), "null");
  EXPECT_EQ(shell_stages(), expected);
}

TEST_F(ShellCommandsTest, ExternalLinksGoToTheOpenerFromMainOnly) {
  EXPECT_EQ(call("main", "open_external_url", R"({"url":"https://example.com/a b"})"), "null");
  EXPECT_EQ(call("helper", "open_external_url", R"({"url":"https://example.com/"})"),
            "error: unauthorized");
  EXPECT_EQ(call("main", "open_external_url", R"({"url":"file:///etc/passwd"})"),
            "error: unauthorized");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the decoder's message free.
  EXPECT_EQ(call("main", "open_external_url", R"({"url":5})").rfind("error: invalid args `url`", 0),
            0u);
  auto calls = app_->opener_calls();
  // Four calls were made and one reached the opener, so the refused ones had no effect. The
  // assertion also guards the indexing below.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, wv::OpenerCall::Kind::open_url);
  // The space arrives as it was given, not percent-encoded.
  EXPECT_EQ(calls[0].target, "https://example.com/a b");
}

TEST_F(ShellCommandsTest, TheWindowSessionIsKeptWholeAndADamagedOneStartsFresh) {
  const fs::path file = dir_ / "window-session.json";
  EXPECT_EQ(call("main", "desktop_window_session_read"), "null");
  const std::string session = R"({"vault":"rv","workspace":"reader"})";
  EXPECT_EQ(call("main", "desktop_window_session_write", R"({"session":)" + session + "}"), "null");
  EXPECT_EQ(call("main", "desktop_window_session_read"), session);
  // The file wraps the session with a format version, while the read command returns the session
  // alone.
  EXPECT_EQ(slurp(file), R"({"session":)" + session + R"(,"version":1})");

  // Only the main window keeps it, and only an object of a bounded size.
  EXPECT_EQ(call("helper", "desktop_window_session_read"), "error: scope_denied");
  EXPECT_EQ(call("helper", "desktop_window_session_write", R"({"session":{}})"),
            "error: scope_denied");
  EXPECT_EQ(call("main", "desktop_window_session_write", R"({"session":[1]})"),
            "error: " + std::string(window_session::text::kNotAnObject));
  // The filler alone is as long as the limit, so the object around it is certain to exceed it.
  const std::string big(window_session::kMaxFileBytes, 'x');
  const std::string oversized = R"({"a":")" + big + R"("})";
  EXPECT_EQ(call("main", "desktop_window_session_write", R"({"session":)" + oversized + "}"),
            "error: " + std::string(window_session::text::kTooLarge));
  EXPECT_EQ(call("main", "desktop_window_session_read"), session) << "a refused write kept it";

  // A damaged, foreign or oversized file reads as no session.
  for (const std::string& damaged :
       {std::string(R"({"session":{"vault":)"), std::string(R"({"version":2,"session":{}})"),
        std::string(R"({"version":1,"session":"x"})"), std::string(R"({"version":1})"),
        R"({"version":1,"session":)" + oversized + "}"}) {
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the command reads them. The five texts are cut short, of another version, with a
    // session that is no object, without a session, and well formed but too large.
    std::ofstream(file, std::ios::trunc) << damaged;
    EXPECT_EQ(call("main", "desktop_window_session_read"), "null") << damaged.substr(0, 40);
  }
  fs::remove(file);
  // A folder in the file's place still reads as no session, but a write cannot replace it and has
  // to report the failure.
  fs::create_directory(file);
  EXPECT_EQ(call("main", "desktop_window_session_read"), "null");
  EXPECT_EQ(call("main", "desktop_window_session_write", R"({"session":{}})"),
            "error: " + std::string(window_session::text::kWriteFailed));
}

TEST_F(ShellCommandsTest, QuickCommandConfigurationRoundTrip) {
  // Unlike the window session, these commands also answer the helper window.
  EXPECT_EQ(call("helper", "quick_command_configuration_read"), R"({"revision":"0","value":null})");
  const std::string value =
      R"("value":{"version":2,"commands":[],"deletedPresetIds":[],"presetsInitialized":false})";
  EXPECT_EQ(call("helper", "quick_command_configuration_write",
                 "{" + value + R"(,"expectedRevision":"0"})"),
            "\"1\"");
  // The helper's write moved the file to revision 1, so main's expectation of 0 is out of date:
  // both windows share one configuration.
  EXPECT_EQ(call("main", "quick_command_configuration_write",
                 "{" + value + R"(,"expectedRevision":"0"})"),
            "error: 配置已在另一处更新，请重启后重试");
  // A number where the revision text belongs is a decoding failure: the body never runs.
  EXPECT_EQ(
      call("main", "quick_command_configuration_write", "{" + value + R"(,"expectedRevision":1})")
          .rfind("error: invalid args `expectedRevision`", 0),
      0u);
  // Revision 1 is current here, so the refusal is about the null value.
  EXPECT_EQ(
      call("main", "quick_command_configuration_write", R"({"value":null,"expectedRevision":"1"})"),
      "error: 快捷指令配置格式错误");
  // The revision is still 1 after the three failed writes, and the keys come back sorted, with
  // version last.
  EXPECT_EQ(
      call("main", "quick_command_configuration_read"),
      R"({"revision":"1","value":{"commands":[],"deletedPresetIds":[],"presetsInitialized":false,"version":2}})");
}

TEST_F(ShellCommandsTest, IconPickThroughTheDialogAndReadBack) {
  // The answer must be queued before the command, which opens the dialog and waits for it.
  app_->queue_dialog_answer(wv::DialogCancelled{});
  EXPECT_EQ(call("main", "quick_command_icon_pick"), "null");

  const fs::path picture = dir_ / "pic.png";
  {
    // The inner scope closes the stream, so the ten bytes are in the file before the pick reads
    // it.
    std::ofstream out(picture, std::ios::binary);
    out << std::string_view("\x89PNG\r\n\x1a\n\0\0", 10);
  }
  app_->queue_dialog_answer(std::vector<std::string>{picture.string()});
  auto picked = core::Json::parse(call("main", "quick_command_icon_pick"));
  EXPECT_EQ(picked["mimeType"], "image/png");
  EXPECT_EQ(picked["bytes"].size(), 10u);
  auto dialogs = app_->dialog_calls();
  // One dialog for the cancelled pick and one for the successful pick.
  ASSERT_EQ(dialogs.size(), 2u);

  auto read =
      core::Json::parse(call("main", "quick_command_icon_read",
                             R"({"reference":")" + picked["ref"].get<std::string>() + "\"}"));
  // Reading by reference returns the same document as the pick: reference, type and bytes.
  EXPECT_EQ(read, picked);
  EXPECT_EQ(call("main", "quick_command_icon_read", R"({"reference":"../x.png"})"),
            "error: 图标引用无效");
}

}  // namespace
}  // namespace ostrel::desktop
