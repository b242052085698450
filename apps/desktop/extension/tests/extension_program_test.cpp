// The real program with the real runtime host, as the build lays it out
// (bin/ostrel-desktop beside lib/ostrel/resources/runtime), driven line by
// line on the headless backend.
#include <gtest/gtest.h>

#include <signal.h>

#include "apps/desktop/agent/tests/agent_fixture.hpp"
#include "apps/desktop/extension/tests/runtime_fixture.hpp"
#include "apps/desktop/tests/live_driver.hpp"

namespace ostrel::desktop::extension {
namespace {

using namespace testing;

// The build's program with its data and home under `root`, driven live.
class Program {
 public:
  explicit Program(const std::filesystem::path& root)
      : driver_({{"PATH", "/usr/bin:/bin"},
                 {"HOME", (root / "home").string()},
                 {"OSTREL_APP_DATA_DIR", (root / "data").string()},
                 {"OSTREL_TEST_COMMANDS", "1"}},
                desktop::testing::LiveOptions{.stderr_mode = core::Stdio::null,
                                              .bound = std::chrono::seconds(60)}) {}

  void send(const Json& line) { driver_.send_line(line); }

  // The next output line that satisfies `wanted`.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& wanted) {
    for (Json line = driver_.next_line(); !line.is_null(); line = driver_.next_line())
      if (wanted(line)) return line;
    return std::nullopt;
  }

  std::optional<Json> reply(int id) {
    return wait_for([id](const Json& line) { return line.value("id", Json()) == id; });
  }

  bool finish() { return driver_.finish(); }

 private:
  desktop::testing::LiveDriver driver_;
};

// Runtime host processes whose data folder lies under `root`.
std::vector<int> hosts_under(const std::filesystem::path& root) {
  std::vector<int> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (text.find("vesko-host.mjs") != std::string::npos &&
        text.find(root.string()) != std::string::npos)
      pids.push_back(std::stoi(name));
  }
  return pids;
}

TEST(ExtensionProgram, StartsTheRealHostActivatesAnExtensionAndCyclesAPermit) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "home");

  Program program(dir.path());
  auto ready = program.wait_for(
      [](const Json& line) { return line.value("event", Json()) == "vesko-host-ready"; });
  ASSERT_TRUE(ready) << "the runtime host never became ready";
  ASSERT_EQ(hosts_under(dir.path()).size(), 1u);

  program.send(Json::parse(R"({"id":1,"command":"vesko_rpc_v1","args":{"method":"action","input":
      {"action":{"type":"enable","extensionId":"ostrel.note","idempotencyKey":"k1"}}}})"));
  auto enabled = program.reply(1);
  ASSERT_TRUE(enabled);
  ASSERT_TRUE(enabled->contains("ok")) << enabled->dump();
  bool note_active = false;
  for (const auto& app : (*enabled)["ok"]["applications"])
    if (app["packageId"] == "ostrel.note") note_active = app.contains("activeTuple");
  EXPECT_TRUE(note_active) << enabled->dump();

  program.send(Json::parse(R"({"id":2,"command":"test_extension_permit","args":{}})"));
  auto permit = program.reply(2);
  ASSERT_TRUE(permit);
  ASSERT_TRUE(permit->contains("ok")) << permit->dump();
  EXPECT_EQ((*permit)["ok"]["released"], true);
  EXPECT_EQ((*permit)["ok"]["abandoned"], 0);

  // A user MCP operation goes as the agent host's owner request to the
  // runtime, which answers it (this runtime serves no user MCP servers).
  program.send(Json::parse(
      R"({"id":4,"command":"vesko_user_mcp_command","args":{"operation":"info","input":{}}})"));
  auto user_mcp = program.reply(4);
  ASSERT_TRUE(user_mcp);
  ASSERT_TRUE(user_mcp->contains("error")) << user_mcp->dump();
  EXPECT_NE((*user_mcp)["error"], "host_unavailable") << "the agent host's bridge was not used";
  EXPECT_NE((*user_mcp)["error"], "unauthorized");

  // A webview other than "main" is refused before anything reaches the host.
  program.send(Json::parse(R"({"addWebview":"side"})"));
  program.send(Json::parse(
      R"({"id":3,"window":"side","command":"vesko_rpc_v1","args":{"method":"snapshot","input":{}}})"));
  auto refused = program.reply(3);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"], "unauthorized");

  EXPECT_TRUE(program.finish());
  // The program's end takes its host with it.
  EXPECT_TRUE(eventually([&] { return hosts_under(dir.path()).empty(); }));
}

}  // namespace
}  // namespace ostrel::desktop::extension
