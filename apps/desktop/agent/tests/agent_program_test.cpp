// The real program with the real agent host and native host: an install
// tree like a package's (bin/ostrel-desktop beside lib/ostrel/resources),
// driven line by line on the headless backend. A conversation is created,
// subscribed to and sent a message; the run's events reach the UI in order,
// on the main window only. With a Secret Service holding the service's
// secret, the loopback provider's streamed answer comes back piece by piece.
#include <gtest/gtest.h>

#include <cstdlib>

#include "apps/desktop/agent/tests/agent_fixture.hpp"
#include "platform/network/tests/https_fake.hpp"

namespace ostrel::desktop::agent {
namespace {

using namespace testing;

constexpr const char* kCommandId = "5b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e01";
constexpr const char* kServiceConfigId = "6b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e02";
constexpr const char* kCredentialRef = "7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e03";

class Program {
 public:
  Program(const std::filesystem::path& root, std::vector<core::EnvironmentVariable> environment) {
    core::Command command;
    command.program = (root / "bin" / "ostrel-desktop").string();
    command.args = {"--headless"};
    command.environment = std::move(environment);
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

// The variable names of a process's environment, sorted.
std::vector<std::string> environment_names(int pid) {
  std::vector<std::string> names;
  for (const auto& entry : environ_of(pid)) names.push_back(entry.substr(0, entry.find('=')));
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<core::EnvironmentVariable> program_environment(
    const std::filesystem::path& root, std::vector<core::EnvironmentVariable> extra) {
  std::vector<core::EnvironmentVariable> environment = {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", (root / "home").string()},
      {"OSTREL_APP_DATA_DIR", (root / "data").string()},
      {"OSTREL_TEST_COMMANDS", "1"},
      {"OSTREL_UNRELATED_SETTING", "stays-here"}};
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

// Creates and subscribes to conversation "c1", configures the "openai"
// service with kCredentialRef and profile "p1", sends "Hello" and reads the
// events until the run ends. Returns the run's durable and live payloads in
// the order they came; every event on the way is checked to reach "main"
// under the subscription.
std::vector<Json> run_one_turn(Program& program) {
  auto created = program.rpc(1, "createConversation",
                             Json{{"commandId", kCommandId}, {"conversationId", "c1"}});
  EXPECT_TRUE(created && created->contains("ok")) << (created ? created->dump() : "no reply");
  if (!created || !created->contains("ok")) return {};
  EXPECT_EQ((*created)["ok"]["conversationId"], "c1");

  auto subscribed = program.rpc(2, "subscribe", Json{{"conversationId", "c1"}});
  EXPECT_TRUE(subscribed && subscribed->contains("ok"));
  if (!subscribed || !subscribed->contains("ok")) return {};
  const Json subscription = (*subscribed)["ok"]["subscriptionId"];
  EXPECT_TRUE(program.events_until(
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
  EXPECT_TRUE(committed && committed->contains("ok"));
  auto profile = program.rpc(4, "saveModelProfile",
                             Json{{"kind", "service"},
                                  {"commandId", kCommandId},
                                  {"serviceConfigId", kServiceConfigId},
                                  {"expectedServiceRevision", "1"},
                                  {"modelId", "gpt-4o-mini"},
                                  {"mode", "production"},
                                  {"profileId", "p1"}});
  EXPECT_TRUE(profile && profile->contains("ok"));

  auto sent = program.rpc(5, "send",
                          Json{{"commandId", kCommandId},
                               {"conversationId", "c1"},
                               {"inputParts", {{{"kind", "text"}, {"text", "Hello"}}}},
                               {"scopeRef", nullptr},
                               {"modelProfileId", "p1"},
                               {"expectedProfileRevision", "1"}});
  EXPECT_TRUE(sent && sent->contains("ok")) << (sent ? sent->dump() : "no reply");
  if (!sent || !sent->contains("ok")) return {};
  const Json run_id = (*sent)["ok"]["runId"];
  auto terminal = [&](const Json& line) {
    if (!runvale(line) || line["payload"]["kind"] != "durable") return false;
    const auto& kind = line["payload"]["event"]["kind"];
    return line["payload"]["event"]["runId"] == run_id &&
           (kind == "run.completed" || kind == "run.failed");
  };
  EXPECT_TRUE(program.events_until(terminal)) << "the run never ended";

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
  return run_events;
}

TEST(AgentProgram, AConversationRunsThroughTheRealHostsAndItsEventsReachMain) {
  TempDir dir;
  make_install_tree(dir.path());
  make_runtime(dir.path() / "lib" / "ostrel");
  Program program(dir.path(),
                  program_environment(dir.path(), {{"OSTREL_TEST_CONNECT_TO", "127.0.0.1:9"}}));
  auto run_events = run_one_turn(program);

  // No Secret Service is reachable, so the engine refuses the model call
  // before any request leaves.
  ASSERT_EQ(run_events.size(), 2u);
  EXPECT_EQ(run_events.front()["event"]["kind"], "run.started");
  EXPECT_EQ(run_events.back()["event"]["kind"], "run.failed");
  EXPECT_EQ(run_events.back()["event"]["payload"]["code"], "credential_unavailable");

  // The native host runs under the agent host with the kept settings only.
  auto natives = processes_with((dir.path() / "data" / "agent-host").string());
  ASSERT_EQ(natives.size(), 1u);
  EXPECT_EQ(environment_names(natives.front()),
            (std::vector<std::string>{"HOME", "OSTREL_TEST_CONNECT_TO", "PATH", "TMPDIR"}));
  auto environment = environ_of(natives.front());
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

// Stores `secret` under `handle` through the native host's private pipe, as
// the desktop's credential store does.
void store_secret(const std::string& handle, const std::string& secret) {
  core::Command command;
  command.program = OSTREL_NATIVE_HOST_EXE;
  command.args = {"--credential-stdio"};
  std::vector<core::EnvironmentVariable> environment = {{"PATH", "/usr/bin:/bin"}};
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
    if (const char* value = std::getenv(name)) environment.push_back({name, value});
  command.environment = std::move(environment);
  command.stdin_mode = core::Stdio::pipe;
  auto child = core::Child::spawn(command);
  ASSERT_TRUE(child);
  auto output = child->communicate(
      Json{{"operation", "store"}, {"handle", handle}, {"secret", secret}}.dump(), 4096);
  ASSERT_TRUE(output);
  EXPECT_EQ(core::parse_json(output->out).value_or(Json()), Json({{"ok", true}})) << output->out;
}

std::string sse_chunk(const std::string& content) {
  Json chunk = {
      {"id", "chatcmpl-e2e"},
      {"object", "chat.completion.chunk"},
      {"created", 1700000000},
      {"model", "gpt-4o-mini"},
      {"choices", {{{"index", 0}, {"delta", {{"content", content}}}, {"finish_reason", nullptr}}}}};
  return "data: " + chunk.dump() + "\n\n";
}

// Needs a Secret Service: runs under with_keyring.sh (ctest's
// ostrel_desktop_keyring_tests), skips elsewhere.
TEST(AgentKeyring, TheProvidersStreamedAnswerReachesMainInOrder) {
  if (std::getenv("OSTREL_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
  constexpr const char* kSecret = "sk-e2e-secret-2f9c";
  auto& fake = network::testing::HttpsFake::instance();
  const std::vector<std::string> pieces = {"Hel", "lo, ", "wor", "ld!"};
  Json chunks = Json::array();
  for (const auto& piece : pieces) chunks.push_back({{"data", sse_chunk(piece)}, {"delayMs", 20}});
  Json usage = {{"id", "chatcmpl-e2e"},
                {"object", "chat.completion.chunk"},
                {"created", 1700000000},
                {"model", "gpt-4o-mini"},
                {"choices", Json::array()},
                {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 4}, {"total_tokens", 13}}}};
  chunks.push_back({{"data", "data: " + usage.dump() + "\n\n"}});
  chunks.push_back({{"data", "data: [DONE]\n\n"}});
  fake.scenario(Json::array({{{"path", "/v1/chat/completions"},
                              {"method", "POST"},
                              {"response",
                               {{"status", 200},
                                {"headers", {{"content-type", "text/event-stream"}}},
                                {"chunks", chunks}}}}}));
  store_secret(kCredentialRef, kSecret);

  TempDir dir;
  make_install_tree(dir.path());
  make_runtime(dir.path() / "lib" / "ostrel");
  std::vector<core::EnvironmentVariable> settings;
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "OSTREL_TEST_CONNECT_TO",
                           "OSTREL_TEST_CA_FILE"}) {
    const char* value = std::getenv(name);
    ASSERT_NE(value, nullptr) << name;
    settings.push_back({name, value});
  }
  Program program(dir.path(), program_environment(dir.path(), settings));
  auto run_events = run_one_turn(program);

  // run.started, one live text delta per streamed piece in order, then
  // run.completed.
  ASSERT_EQ(run_events.size(), pieces.size() + 2) << Json(run_events).dump();
  EXPECT_EQ(run_events.front()["event"]["kind"], "run.started");
  std::string text;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto& live = run_events[i + 1];
    ASSERT_EQ(live["kind"], "live") << live.dump();
    EXPECT_EQ(live["frame"]["kind"], "text.delta");
    EXPECT_EQ(live["frame"]["payload"]["text"], pieces[i]);
    EXPECT_EQ(live["frame"]["revision"], std::to_string(i + 1));
    text += live["frame"]["payload"]["text"].get<std::string>();
  }
  EXPECT_EQ(text, "Hello, world!");
  EXPECT_EQ(run_events.back()["event"]["kind"], "run.completed") << run_events.back().dump();

  // One request reached the provider, with the stored secret and the turn.
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  std::string authorization;
  for (const auto& [name, value] : network::testing::HttpsFake::headers_of(requests[0]))
    if (name == "Authorization") authorization = value;
  EXPECT_EQ(authorization, std::string("Bearer ") + kSecret);
  const std::string sent_body = network::testing::HttpsFake::body_of(requests[0]);
  auto body = core::parse_json(sent_body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["model"], "gpt-4o-mini");
  EXPECT_EQ((*body)["messages"].back()["role"], "user") << sent_body;
  EXPECT_NE(sent_body.find("\"Hello\""), std::string::npos) << sent_body;

  // The answer is kept as the conversation's last message.
  auto history = program.rpc(6, "readHistory", Json{{"conversationId", "c1"}, {"limit", 10}});
  ASSERT_TRUE(history && history->contains("ok")) << history->dump();
  const auto& messages = (*history)["ok"]["messages"];
  ASSERT_EQ(messages.size(), 2u) << messages.dump();
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(messages[1]["text"], "Hello, world!");

  // The desktop passes the session bus and the two test settings on, and
  // nothing else of its environment reaches either host.
  auto natives = processes_with((dir.path() / "data" / "agent-host").string());
  ASSERT_EQ(natives.size(), 1u);
  const std::vector<std::string> kept = {"DBUS_SESSION_BUS_ADDRESS", "HOME", "OSTREL_TEST_CA_FILE",
                                         "OSTREL_TEST_CONNECT_TO",   "PATH", "TMPDIR",
                                         "XDG_RUNTIME_DIR"};
  EXPECT_EQ(environment_names(natives.front()), kept);
  auto environment = environ_of(natives.front());
  for (const auto& [name, value] : settings)
    EXPECT_NE(std::find(environment.begin(), environment.end(), name + "=" + value),
              environment.end())
        << name;
  std::vector<int> hosts;
  for (int pid : processes_with((dir.path() / "lib").string()))
    if (read_proc(pid, "cmdline").find("agent-host.mjs") != std::string::npos) hosts.push_back(pid);
  ASSERT_EQ(hosts.size(), 1u);
  for (const auto& entry : environ_of(hosts.front()))
    EXPECT_EQ(entry.find("OSTREL_UNRELATED_SETTING"), std::string::npos) << entry;

  for (const auto& line : program.events) EXPECT_EQ(line.dump().find(kSecret), std::string::npos);
  EXPECT_TRUE(program.finish().success());
  EXPECT_TRUE(eventually([&] { return processes_with(dir.path().string()).empty(); }))
      << "a host outlived the program";
}

}  // namespace
}  // namespace ostrel::desktop::agent
