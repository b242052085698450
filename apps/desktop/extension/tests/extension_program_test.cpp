// The real program with the real runtime host, as the build lays it out
// (bin/ostrel-desktop beside lib/ostrel/resources/runtime), driven line by
// line on the headless backend.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "apps/desktop/tests/live_driver.hpp"
#include "apps/desktop/tests/support/agent_fixture.hpp"
#include "apps/desktop/tests/support/runtime_fixture.hpp"

namespace ostrel::desktop::extension {
namespace {

using namespace testing;

// The build's program with its data and home under `root`, driven live.
class Program {
 public:
  // Every path hangs from `root`, so a fresh TempDir gives the program empty data, and the path
  // itself serves hosts_under as the mark of this test's processes. Standard error is dropped; the
  // tests judge by output lines alone.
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
    // Reads forward and drops each line that does not match, so waits must follow the order in
    // which lines arrive: a reply passed over here cannot be asked for later. A null line ends the
    // loop.
    for (Json line = driver_.next_line(); !line.is_null(); line = driver_.next_line())
      if (wanted(line)) return line;
    return std::nullopt;
  }

  // A line without an id yields null, which equals no number, so events are passed over. A refusal
  // carries its id too and ends the wait like a success.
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
    // Only directories with all-digit names are processes; this also keeps std::stoi below from
    // throwing on names such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this open. The read then gives an empty text,
    // which matches nothing, so the race needs no handling.
    std::ifstream cmdline(entry.path() / "cmdline");
    // The arguments are separated by NUL bytes. Building the string from iterators keeps them,
    // where a C string would stop after the first argument.
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    // Both marks are needed: the script name alone would also count hosts that another test or a
    // running desktop has started.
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
  // Besides ruling out a second host, this shows that hosts_under does find the running one.
  // Without it the empty result at the end of the test would prove nothing.
  ASSERT_EQ(hosts_under(dir.path()).size(), 1u);

  program.send(Json::parse(R"({"id":1,"command":"vesko_rpc_v1","args":{"method":"action","input":
      {"action":{"type":"enable","extensionId":"ostrel.note","idempotencyKey":"k1"}}}})"));
  auto enabled = program.reply(1);
  ASSERT_TRUE(enabled);
  ASSERT_TRUE(enabled->contains("ok")) << enabled->dump();
  bool note_active = false;
  // The presence of activeTuple, whatever its value, counts as activation. If the package is not
  // listed at all, the flag stays false and the check below fails too.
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
  // runtime, which answers it.
  program.send(Json::parse(
      R"({"id":4,"command":"vesko_user_mcp_command","args":{"operation":"info","input":{}}})"));
  auto user_mcp = program.reply(4);
  ASSERT_TRUE(user_mcp);
  ASSERT_TRUE(user_mcp->contains("ok")) << user_mcp->dump();
  // The data folder is new, so no server is configured. A refusal would carry "error" in place of
  // "ok", so even the empty list shows that the request was answered.
  EXPECT_EQ((*user_mcp)["ok"], (Json{{"servers", Json::array()}}));

  // A webview other than "main" is refused before anything reaches the host.
  program.send(Json::parse(R"({"addWebview":"side"})"));
  // The webview is added first, so that the refusal concerns a window that exists. The line has no
  // id and no reply to it is awaited.
  program.send(Json::parse(
      R"({"id":3,"window":"side","command":"vesko_rpc_v1","args":{"method":"snapshot","input":{}}})"));
  auto refused = program.reply(3);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"], "unauthorized");

  // The program must be ended before the search below, which would otherwise find the host of a
  // program still running.
  EXPECT_TRUE(program.finish());
  // The program's end takes its host with it.
  EXPECT_TRUE(eventually([&] { return hosts_under(dir.path()).empty(); }));
}

// The program starts the runtime in its account environment, so the
// account-management surface offers what the accounts screens show.
TEST(ExtensionProgram, TheAccountSurfaceOffersSignInProfileAndSignOut) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "home");
  Program program(dir.path());
  ASSERT_TRUE(program.wait_for(
      [](const Json& line) { return line.value("event", Json()) == "vesko-host-ready"; }));
  program.send(Json::parse(R"({"id":1,"command":"vesko_rpc_v1","args":{"method":"action","input":
      {"action":{"type":"enable","extensionId":"ostrel.account-management","idempotencyKey":"k1"}}}})"));
  auto enabled = program.reply(1);
  // A missing reply and an error reply both stop the test here. The conditional keeps the message
  // from reading through an empty optional.
  ASSERT_TRUE(enabled && enabled->contains("ok")) << (enabled ? enabled->dump() : "");
  program.send(Json::parse(R"({"id":2,"command":"vesko_rpc_v1","args":{"method":"surface.observe",
      "input":{"surfaceId":"account-management"}}})"));
  auto surface = program.reply(2);
  ASSERT_TRUE(surface && surface->contains("ok")) << (surface ? surface->dump() : "");
  EXPECT_EQ((*surface)["ok"]["available"], true) << surface->dump();
  EXPECT_EQ((*surface)["ok"]["environment"], "production");
  // Three plain strings make a JSON array, so the order of the operations is compared as well as
  // their names.
  EXPECT_EQ((*surface)["ok"]["operations"], (Json{"sign-in", "profile", "sign-out"}));
  EXPECT_TRUE(program.finish());
}

// The person's own skill, chosen in the (scripted) file dialog, and MCP
// server, started by the native host in its sandbox: each step is an IPC
// command of the real program, answered by the real runtime host.
TEST(ExtensionProgram, AddsALocalSkillAndAUserMcpServerThroughTheRealHosts) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "home");
  std::filesystem::create_directories(dir.path() / "skills");
  const auto skill = dir.path() / "skills" / "proofread.md";
  {
    std::ofstream out(skill);
    out << "---\nname: 校对助手\ndescription: 检查错别字。\n---\n";
  }
  // The link points to the same valid file, so its refusal later on comes from its being a link
  // and not from its contents.
  std::filesystem::create_symlink(skill, dir.path() / "skills" / "link.md");
  const std::string server =
      (std::filesystem::path(OSTREL_SOURCE_DIR) / "hosts/user-mcp/tests/probe-server.mjs").string();

  Program program(dir.path());
  ASSERT_TRUE(program.wait_for(
      [](const Json& line) { return line.value("event", Json()) == "vesko-host-ready"; }));
  // Shared by the commands of both kinds, so each gets an id of its own and no reply can be taken
  // for another's.
  int next = 1;
  // Sends one command and waits for its reply before returning, so the steps run strictly one
  // after another. ASSERT cannot be used in a lambda that returns a value; a missing reply is
  // recorded and becomes null, on which the callers' contains("ok") is false.
  auto command = [&](const std::string& name, const Json& args) {
    const int id = next++;
    program.send(Json{{"id", id}, {"command", name}, {"args", args}});
    auto reply = program.reply(id);
    EXPECT_TRUE(reply) << name;
    return reply.value_or(Json());
  };
  auto package = [&](const std::string& operation, const Json& input) {
    return command("vesko_user_package_command", {{"operation", operation}, {"input", input}});
  };
  auto mcp = [&](const std::string& operation, const Json& input) {
    return command("vesko_user_mcp_command", {{"operation", operation}, {"input", input}});
  };

  // The answer must be in place before the pick that opens the dialog. Each pick in this test is
  // preceded by an answer of its own.
  program.send(Json{{"dialogAnswer", Json::array({skill.string()})}});
  auto preview = command("vesko_user_package_pick", {{"kind", "file"}});
  ASSERT_TRUE(preview.contains("ok")) << preview.dump();
  EXPECT_EQ(preview["ok"]["name"], "校对助手");
  EXPECT_EQ(preview["ok"]["kind"], "skill");
  // The pick yields only a preview. Its previewId ties this commit to the file chosen, and the
  // commit in turn yields the packageId used from here on.
  auto committed = package("commit", {{"previewId", preview["ok"]["previewId"]}});
  ASSERT_TRUE(committed.contains("ok")) << committed.dump();
  const Json id = committed["ok"]["package"]["packageId"];
  auto off = package("switch", {{"packageId", id}, {"enabled", false}});
  ASSERT_TRUE(off.contains("ok")) << off.dump();
  // Read back separately, so that the switch is seen in the stored state and not just in its own
  // reply.
  auto inventory = package("inventory", Json::object());
  ASSERT_TRUE(inventory.contains("ok")) << inventory.dump();
  ASSERT_EQ(inventory["ok"]["packages"].size(), 1u);
  EXPECT_EQ(inventory["ok"]["packages"][0]["enabled"], false);
  // A link is refused by the desktop; a cancelled dialog answers null.
  program.send(Json{{"dialogAnswer", Json::array({(dir.path() / "skills" / "link.md").string()})}});
  EXPECT_EQ(command("vesko_user_package_pick", {{"kind", "file"}})["error"],
            "USER_PACKAGE_SOURCE_LINK");
  program.send(Json{{"dialogAnswer", nullptr}});
  auto cancelled_pick = command("vesko_user_package_pick", {{"kind", "file"}});
  // A null "ok" is told apart from an error and from no reply at all; contains is tested first
  // because the reply itself may be null.
  EXPECT_TRUE(cancelled_pick.contains("ok") && cancelled_pick["ok"].is_null())
      << cancelled_pick.dump();

  // The caller chooses this id. It ties configure, probe and commit to one another, so all three
  // must send the same value.
  const std::string operation = "6f1c2a47-8d3e-4b59-9a0c-2e7d5f1b3c84";
  const Json definition = {{"name", "探针"},
                           {"transport", "stdio"},
                           {"command", "node"},
                           {"args", {server}},
                           {"auth", "none"}};
  auto configured = mcp("configure", {{"operationId", operation}, {"definition", definition}});
  ASSERT_TRUE(configured.contains("ok")) << configured.dump();
  auto probed = mcp("probe", {{"operationId", operation}});
  ASSERT_TRUE(probed.contains("ok")) << probed.dump();
  std::vector<std::string> tools;
  for (const auto& tool : probed["ok"]["tools"]) tools.push_back(tool["name"]);
  // The whole vector is compared, so a tool that is added, renamed or moved in the probe server
  // must be changed here and in the count of six below.
  EXPECT_EQ(tools,
            (std::vector<std::string>{"read", "write", "connect", "env", "sleep", "remount"}));
  auto saved = mcp("commit", {{"operationId", operation}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  auto info = mcp("info", Json::object());
  ASSERT_TRUE(info.contains("ok")) << info.dump();
  ASSERT_EQ(info["ok"]["servers"].size(), 1u);
  // The definition said just "node"; the saved server holds the full path, which fits the PATH of
  // /usr/bin:/bin given to the program.
  EXPECT_EQ(info["ok"]["servers"][0]["command"], "/usr/bin/node");
  EXPECT_EQ(info["ok"]["servers"][0]["tools"].size(), 6u);
  // Nothing runs under this id: the desktop's own cancel answers at once.
  auto cancelled = mcp("cancel", {{"operationId", "0b9e4c1d-2f3a-4e5b-8c6d-7a8b9c0d1e2f"}});
  EXPECT_EQ(cancelled["ok"], (Json{{"observed", true}, {"remainingCount", 0}})) << cancelled.dump();
  // Once saved, a server is addressed by its connectorId, taken from the info reply, and no longer
  // by the operation's id.
  auto removed = mcp("discard", {{"connectorId", info["ok"]["servers"][0]["connectorId"]}});
  EXPECT_EQ(removed["ok"]["discarded"], true) << removed.dump();
  EXPECT_TRUE(program.finish());
}

}  // namespace
}  // namespace ostrel::desktop::extension
