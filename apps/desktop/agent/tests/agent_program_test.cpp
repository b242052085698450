// The real program with the real agent host and native host: an install
// tree like a package's (bin/ostrel-desktop beside lib/ostrel/resources),
// driven line by line on the headless backend. A conversation is created,
// subscribed to and sent a message; the run's events reach the UI in order,
// on the main window only.
#include <gtest/gtest.h>

#include "apps/desktop/agent/tests/agent_fixture.hpp"

namespace ostrel::desktop::agent {
namespace {

using namespace testing;

constexpr const char* kCommandId = "5b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e01";
constexpr const char* kServiceConfigId = "6b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e02";
constexpr const char* kCredentialRef = "7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e03";

class Program {
 public:
  explicit Program(const std::filesystem::path& root) {
    core::Command command;
    command.program = (root / "bin" / "ostrel-desktop").string();
    command.args = {"--headless"};
    command.environment =
        std::vector<core::EnvironmentVariable>{{"PATH", "/usr/bin:/bin"},
                                               {"HOME", (root / "home").string()},
                                               {"OSTREL_APP_DATA_DIR", (root / "data").string()},
                                               {"OSTREL_TEST_COMMANDS", "1"},
                                               {"OSTREL_TEST_CONNECT_TO", "127.0.0.1:9"},
                                               {"OSTREL_UNRELATED_SETTING", "stays-here"}};
    command.stdin_mode = core::Stdio::pipe;
    command.stderr_mode = core::Stdio::null;
    auto child = core::Child::spawn(command);
    EXPECT_TRUE(child);
    if (child) child_.emplace(std::move(*child));
  }

  void send(const Json& line) { ASSERT_TRUE(child_->stdin_pipe().write_all(line.dump() + "\n")); }

  std::optional<Json> next(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
        auto line = core::parse_json(buffer_.substr(0, newline));
        buffer_.erase(0, newline + 1);
        if (line) return *line;
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto readable = child_->stdout_pipe().wait_readable(left);
      if (!readable || !*readable) return std::nullopt;
      std::uint8_t chunk[65536];
      auto got = child_->stdout_pipe().read_some(chunk);
      if (!got || *got == 0) return std::nullopt;
      buffer_.append(reinterpret_cast<const char*>(chunk), *got);
    }
  }

  // The reply to invocation `id`; the events read on the way are kept.
  std::optional<Json> reply(int id) {
    while (auto line = next()) {
      if (line->value("id", Json()) == id) return line;
      if (line->contains("event")) events.push_back(*line);
    }
    return std::nullopt;
  }

  // Event lines until `done` holds for one of them (that one included).
  bool events_until(const std::function<bool(const Json&)>& done) {
    for (const auto& seen : events)
      if (done(seen)) return true;
    while (auto line = next()) {
      if (!line->contains("event")) continue;
      events.push_back(*line);
      if (done(*line)) return true;
    }
    return false;
  }

  std::optional<Json> rpc(int id, const char* method, Json input, const char* window = "main") {
    send(Json{{"id", id},
              {"window", window},
              {"command", "agent_rpc"},
              {"args", {{"method", method}, {"input", std::move(input)}}}});
    return reply(id);
  }

  core::ExitStatus finish() {
    child_->stdin_pipe().close();
    while (next(std::chrono::seconds(30))) {
    }
    auto status = child_->wait();
    return status ? *status : core::ExitStatus{};
  }

  std::vector<Json> events;

 private:
  std::optional<core::Child> child_;
  std::string buffer_;
};

std::vector<std::string> environ_of(int pid) {
  std::vector<std::string> entries;
  std::string all = read_proc(pid, "environ");
  for (std::size_t start = 0; start < all.size();) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    entries.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

bool runvale(const Json& line) { return line.value("event", Json()) == "runvale:event"; }

TEST(AgentProgram, AConversationRunsThroughTheRealHostsAndItsEventsReachMain) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "bin");
  std::filesystem::create_directories(dir.path() / "home");
  std::error_code ec;
  std::filesystem::create_hard_link(OSTREL_DESKTOP_EXE, dir.path() / "bin" / "ostrel-desktop", ec);
  if (ec) std::filesystem::copy_file(OSTREL_DESKTOP_EXE, dir.path() / "bin" / "ostrel-desktop");
  make_runtime(dir.path() / "lib" / "ostrel");

  Program program(dir.path());
  auto created = program.rpc(1, "createConversation",
                             Json{{"commandId", kCommandId}, {"conversationId", "c1"}});
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->contains("ok")) << created->dump();
  EXPECT_EQ((*created)["ok"]["conversationId"], "c1");

  auto subscribed = program.rpc(2, "subscribe", Json{{"conversationId", "c1"}});
  ASSERT_TRUE(subscribed && subscribed->contains("ok")) << subscribed->dump();
  const Json subscription = (*subscribed)["ok"]["subscriptionId"];
  ASSERT_TRUE(program.events_until(
      [&](const Json& line) { return runvale(line) && line["payload"]["kind"] == "snapshot"; }));

  // The desktop's own commit of a staged credential configures the service.
  program.send(Json{{"id", 3},
                    {"command", "test_agent_exchange"},
                    {"args",
                     {{"method", "commitStagedCredential"},
                      {"input",
                       {{"receipt", {{"credentialRef", kCredentialRef}}},
                        {"input",
                         {{"kind", "service"},
                          {"modelServiceId", "openai"},
                          {"serviceConfigId", kServiceConfigId}}}}}}}});
  auto committed = program.reply(3);
  ASSERT_TRUE(committed && committed->contains("ok")) << committed->dump();
  auto profile = program.rpc(4, "saveModelProfile",
                             Json{{"kind", "service"},
                                  {"commandId", kCommandId},
                                  {"serviceConfigId", kServiceConfigId},
                                  {"expectedServiceRevision", "1"},
                                  {"modelId", "gpt-4o-mini"},
                                  {"mode", "production"},
                                  {"profileId", "p1"}});
  ASSERT_TRUE(profile && profile->contains("ok")) << profile->dump();

  auto sent = program.rpc(5, "send",
                          Json{{"commandId", kCommandId},
                               {"conversationId", "c1"},
                               {"inputParts", {{{"kind", "text"}, {"text", "Hello"}}}},
                               {"scopeRef", nullptr},
                               {"modelProfileId", "p1"},
                               {"expectedProfileRevision", "1"}});
  ASSERT_TRUE(sent && sent->contains("ok")) << sent->dump();
  const Json run_id = (*sent)["ok"]["runId"];
  auto terminal = [&](const Json& line) {
    if (!runvale(line) || line["payload"]["kind"] != "durable") return false;
    const auto& kind = line["payload"]["event"]["kind"];
    return line["payload"]["event"]["runId"] == run_id &&
           (kind == "run.completed" || kind == "run.failed");
  };
  ASSERT_TRUE(program.events_until(terminal)) << "the run never ended";

  std::vector<Json> run_events;
  for (const auto& line : program.events) {
    if (!runvale(line)) continue;
    EXPECT_EQ(line["window"], "main") << line.dump();
    EXPECT_EQ(line["payload"]["subscriptionId"], subscription);
    const auto& payload = line["payload"];
    if (payload["kind"] == "durable" && payload["event"]["runId"] == run_id)
      run_events.push_back(payload);
    if (payload["kind"] == "live" && payload["frame"]["runId"] == run_id)
      run_events.push_back(payload);
  }
  ASSERT_GE(run_events.size(), 2u);
  EXPECT_EQ(run_events.front()["event"]["kind"], "run.started");
  const Json last = run_events.back()["event"];
  if (last["kind"] == "run.failed") {
    // No secret is stored for the test's service, so the engine refuses the
    // model call before any request leaves.
    EXPECT_EQ(last["payload"]["code"], "credential_unavailable") << last.dump();
    EXPECT_EQ(run_events.size(), 2u);
  } else {
    EXPECT_EQ(last["kind"], "run.completed");
    for (std::size_t i = 1; i + 1 < run_events.size(); ++i)
      EXPECT_EQ(run_events[i]["kind"], "live") << run_events[i].dump();
  }

  // The native host runs under the agent host with the kept settings only.
  auto natives = processes_with((dir.path() / "data" / "agent-host").string());
  ASSERT_EQ(natives.size(), 1u);
  auto environment = environ_of(natives.front());
  std::vector<std::string> names;
  for (const auto& entry : environment) names.push_back(entry.substr(0, entry.find('=')));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"HOME", "OSTREL_TEST_CONNECT_TO", "PATH", "TMPDIR"}));
  EXPECT_NE(std::find(environment.begin(), environment.end(), "OSTREL_TEST_CONNECT_TO=127.0.0.1:9"),
            environment.end());

  // Another webview is refused before anything reaches the host.
  program.send(Json::parse(R"({"addWebview":"side"})"));
  auto refused = program.rpc(6, "listConversations", Json::object(), "side");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"], "unauthorized");
  auto unknown = program.rpc(7, "ownerSource.publish", Json::object());
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["error"], "unauthorized");
  auto unserved = program.rpc(8, "readContext", Json{{"conversationId", "c1"}});
  ASSERT_TRUE(unserved);
  EXPECT_EQ((*unserved)["error"], "job_unavailable");

  EXPECT_TRUE(program.finish().success());
  EXPECT_TRUE(eventually([&] { return processes_with(dir.path().string()).empty(); }))
      << "a host outlived the program";
}

}  // namespace
}  // namespace ostrel::desktop::agent
