// The page's extraction commands share one background lane in the real
// program: a command sent behind a slow one of the same kind is answered
// after it, in the order sent, though it would have finished first on a
// thread of its own. Its commands' work goes in steps that give way to keys.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "apps/desktop/tests/headless_assembly.hpp"
#include "apps/desktop/tests/invoke_reply.hpp"
#include "apps/desktop/tests/live_driver.hpp"
#include "platform/core/tests/temp_dir.hpp"
#include "platform/webview/quiet_body.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;

// A job of megabytes: read, hashed and written out as numbers.
constexpr std::size_t kSize = std::size_t{4} << 20;

void write_large_file(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 16, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
  for (std::size_t written = 0; written < kSize; written += block.size()) out << block;
}

TEST(ExtractionLane, AFastJobRequestBehindASlowOneIsAnsweredAfterIt) {
  core::testing::TempDir root("ostrel-extraction-lane-");
  const fs::path vault = root / "vault";
  fs::create_directories(vault);
  write_large_file(vault / "large.pdf");
  testing::LiveDriver program(testing::folders_under(root.path()));
  ASSERT_TRUE(program.running());
  const Json picked = testing::pick_vault(program, vault);
  ASSERT_TRUE(picked.contains("ok")) << picked.dump();
  const std::string rid = picked["ok"]["recentId"];

  // Sent together: the second fails at once, for a vault nobody knows.
  program.send_line(Json{
      {"id", 2}, {"command", "knowledge_search_next_extraction"}, {"args", {{"recentId", rid}}}});
  program.send_line(Json{{"id", 3},
                         {"command", "knowledge_search_next_extraction"},
                         {"args", {{"recentId", "rv-0000"}}}});
  // The next reply, past the events written meanwhile.
  auto next_reply = [&] {
    for (;;) {
      Json line = program.next_line();
      if (line.is_null() || line.contains("id")) return line;
    }
  };
  const Json first = next_reply();
  const Json second = next_reply();
  ASSERT_EQ(first.value("id", 0), 2) << second.value("id", 0);
  ASSERT_TRUE(first.contains("ok")) << first.dump().substr(0, 200);
  EXPECT_EQ(first["ok"]["relPath"], "large.pdf");
  EXPECT_EQ(first["ok"]["bytes"].size(), kSize);
  ASSERT_EQ(second.value("id", 0), 3);
  auto error = core::parse_json(second.value("error", std::string("null")));
  ASSERT_TRUE(error) << second.dump();
  EXPECT_EQ((*error)["code"], "vault-not-found");
  EXPECT_TRUE(program.finish());
}

// Only the page's background work waits on its way to the page while a
// person types: a job does; a search does not.
TEST(ExtractionLane, TheLanesRepliesAreBackgroundRepliesAndASearchIsNot) {
  core::testing::TempDir root("ostrel-extraction-reply-");
  const fs::path vault = root / "vault";
  fs::create_directories(vault);
  std::ofstream(vault / "table.csv") << "name,amount\ngizmo,7\n";
  HeadlessAssembly app = build_headless();
  app->queue_dialog_answer(std::vector<std::string>{vault.string()});
  auto picked = testing::json_of(app->invoke_wait("main", "knowledge_pick_vault", "{}"));
  ASSERT_TRUE(picked.contains("recentId")) << picked.dump();
  const std::string args = Json{{"recentId", picked["recentId"]}}.dump();
  struct Case {
    const char* command;
    std::string args;
    bool background;
  };
  for (const Case& c :
       {Case{"knowledge_search_next_extraction", args, true},
        Case{"knowledge_search", Json{{"recentId", picked["recentId"]}, {"query", "gizmo"}}.dump(),
             false}}) {
    SCOPED_TRACE(c.command);
    auto reply = app->invoke_wait("main", c.command, c.args);
    ASSERT_TRUE(reply) << reply.error();
    const auto* text = std::get_if<webview::JsonText>(&*reply);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->background, c.background);
    if (c.background) {
      EXPECT_EQ(testing::json_of(*reply)["relPath"], "table.csv");
    }
  }
}

// The lane's steps wait for keys within a budget of their own: under keys
// that never pause, a job of megabytes still comes, the same as without
// keys.
TEST(ExtractionLane, AJobWhileKeysNeverPauseComesAndIsTheSame) {
  core::testing::TempDir root("ostrel-extraction-keys-");
  const fs::path vault = root / "vault";
  fs::create_directories(vault);
  write_large_file(vault / "large.pdf");
  HeadlessAssembly app = build_headless();
  app->queue_dialog_answer(std::vector<std::string>{vault.string()});
  auto picked = testing::json_of(app->invoke_wait("main", "knowledge_pick_vault", "{}"));
  ASSERT_TRUE(picked.contains("recentId")) << picked.dump();
  const std::string args = Json{{"recentId", picked["recentId"]}}.dump();
  auto text_of = [](const webview::InvokeReply& reply) {
    const auto* text = reply ? std::get_if<webview::JsonText>(&*reply) : nullptr;
    return text ? text->text : std::string("no text reply");
  };
  const std::string quiet =
      text_of(app->invoke_wait("main", "knowledge_search_next_extraction", args));
  ASSERT_TRUE(quiet.starts_with(R"({"relPath":"large.pdf")")) << quiet.substr(0, 200);

  std::atomic<bool> answered{false};
  std::thread keys([&] {
    while (!answered.load()) {
      webview::note_input();
      std::this_thread::yield();
    }
  });
  const std::string typed =
      text_of(app->invoke_wait("main", "knowledge_search_next_extraction", args));
  answered = true;
  keys.join();
  EXPECT_EQ(typed.size(), quiet.size());
  EXPECT_TRUE(typed == quiet);
}

}  // namespace
}  // namespace ostrel::desktop
