// The real program with the real agent host and native host, as the build
// lays it out (bin/ostrel-desktop beside lib/ostrel/resources), driven line
// by line on the headless backend. A conversation is created,
// subscribed to and sent a message; the run's events reach the UI in order,
// on the main window only. With a Secret Service holding the service's
// secret, the loopback provider's streamed answer comes back piece by piece,
// and a provider that calls tools reads a vault document and pages through
// a vault through the desktop's owner requests, while a folder outside the
// conversation's grants is refused. The folder dialog of the directory
// commands is scripted through the headless dialog lines.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>

#include "apps/desktop/tests/chat_stream_fake.hpp"
#include "apps/desktop/tests/keychain_listing.hpp"
#include "apps/desktop/tests/live_driver.hpp"
#include "apps/desktop/tests/support/agent_fixture.hpp"
#include "apps/desktop/tests/support/feeds_support.hpp"
#include "apps/desktop/tests/support/task_program_support.hpp"
#include "apps/native-host/tests/connector_fake.hpp"
#include "platform/core/base64.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/line_reader.hpp"
#include "platform/credentials/keychain.hpp"
#include "platform/network/tests/https_fake.hpp"

namespace ostrel::desktop::agent {
namespace {

using namespace testing;

constexpr const char* kCommandId = "5b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e01";
constexpr const char* kServiceConfigId = "6b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e02";
constexpr const char* kCredentialRef = "7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e03";

// The build's program with the given environment, driven live; events
// read while waiting for a reply are kept, other replies are not.
class Program : public tasks::testing::Program {
 public:
  using tasks::testing::Program::Program;

  // The reply to invocation `id`; the events read on the way are kept.
  std::optional<Json> reply(int id) {
    for (Json line = driver().next_line(); !line.is_null(); line = driver().next_line()) {
      if (line.value("id", Json()) == id) return line;
      if (line.contains("event")) events.push_back(line);
    }
    return std::nullopt;
  }

  // Event lines until `done` holds for one of them (that one included).
  bool events_until(const std::function<bool(const Json&)>& done) {
    for (const auto& seen : events)
      if (done(seen)) return true;
    for (Json line = driver().next_line(); !line.is_null(); line = driver().next_line()) {
      if (!line.contains("event")) continue;
      events.push_back(line);
      if (done(line)) return true;
    }
    return false;
  }

  // Whether the extension runtime has said it is ready.
  bool host_ready() {
    return events_until(
        [](const Json& line) { return line.value("event", Json()) == "vesko-host-ready"; });
  }

  // Enables an extension's application through the runtime, as the
  // extensions screen does.
  std::optional<Json> enable(int id, const std::string& extension_id, const std::string& key) {
    send(Json{
        {"id", id},
        {"command", "vesko_rpc_v1"},
        {"args",
         {{"method", "action"},
          {"input",
           {{"action",
             {{"type", "enable"}, {"extensionId", extension_id}, {"idempotencyKey", key}}}}}}}});
    return reply(id);
  }

  std::optional<Json> rpc(int id, const char* method, Json input, const char* window = "main") {
    send(Json{{"id", id},
              {"window", window},
              {"command", "agent_rpc"},
              {"args", {{"method", method}, {"input", std::move(input)}}}});
    return reply(id);
  }
};

// Each completed tool call of a turn's events: its name and its code.
std::vector<std::pair<std::string, Json>> tool_outcomes(const std::vector<Json>& run_events) {
  std::vector<std::pair<std::string, Json>> tools;
  for (const auto& e : run_events)
    if (e["kind"] == "durable" && e["event"]["kind"] == "tool.completed")
      tools.emplace_back(e["event"]["payload"]["toolName"], e["event"]["payload"]["code"]);
  return tools;
}

// Ends the program and expects none of its hosts (anything started under
// `dir`) to outlive it.
void expect_ended_with_its_hosts(Program& program, const std::filesystem::path& dir) {
  EXPECT_TRUE(program.finish());
  EXPECT_TRUE(eventually([&] { return processes_with(dir.string()).empty(); }))
      << "a host outlived the program";
}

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
  std::filesystem::create_directories(root / "home");
  std::vector<core::EnvironmentVariable> environment = {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", (root / "home").string()},
      {"OSTREL_APP_DATA_DIR", (root / "data").string()},
      {"OSTREL_TEST_COMMANDS", "1"},
      {"OSTREL_UNRELATED_SETTING", "stays-here"}};
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

// Creates and subscribes to conversation "c1" and configures the "openai"
// service with `credential_ref` and profile "p1". Returns the subscription id
// (null when a step failed).
Json open_conversation(Program& program, const char* credential_ref = kCredentialRef) {
  auto created = program.rpc(1, "createConversation",
                             Json{{"commandId", kCommandId}, {"conversationId", "c1"}});
  EXPECT_TRUE(created && created->contains("ok")) << (created ? created->dump() : "no reply");
  if (!created || !created->contains("ok")) return nullptr;
  EXPECT_EQ((*created)["ok"]["conversationId"], "c1");

  auto subscribed = program.rpc(2, "subscribe", Json{{"conversationId", "c1"}});
  EXPECT_TRUE(subscribed && subscribed->contains("ok"));
  if (!subscribed || !subscribed->contains("ok")) return nullptr;
  Json subscription = (*subscribed)["ok"]["subscriptionId"];
  EXPECT_TRUE(program.events_until(
      [&](const Json& line) { return runvale(line) && line["payload"]["kind"] == "snapshot"; }));

  // The desktop's own commit of a staged credential configures the service.
  program.send(Json{{"id", 3},
                    {"command", "test_agent_exchange"},
                    {"args",
                     {{"method", "commitStagedCredential"},
                      {"input",
                       {{"receipt", {{"credentialRef", credential_ref}}},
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
  return subscription;
}

// Sends `text` to "c1" as invocation `id` and reads the events until the
// run ends. Returns the run's durable and live payloads in the order they
// came; every event on the way is checked to reach "main" under the
// subscription.
std::vector<Json> send_turn(Program& program, const Json& subscription, int id,
                            const std::string& text) {
  auto sent = program.rpc(id, "send",
                          Json{{"commandId", kCommandId},
                               {"conversationId", "c1"},
                               {"inputParts", {{{"kind", "text"}, {"text", text}}}},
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

// One turn of "Hello" in a new conversation "c1".
std::vector<Json> run_one_turn(Program& program) {
  Json subscription = open_conversation(program);
  if (subscription.is_null()) return {};
  return send_turn(program, subscription, 5, "Hello");
}

TEST(AgentProgram, AConversationRunsThroughTheRealHostsAndItsEventsReachMain) {
  TempDir dir;
  Program program(program_environment(dir.path(), {{"OSTREL_TEST_CONNECT_TO", "127.0.0.1:9"}}));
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
  // The host answers what it can do.
  auto capabilities = program.rpc(8, "contentCapabilities", Json::object());
  ASSERT_TRUE(capabilities && capabilities->contains("ok")) << capabilities->dump();
  EXPECT_EQ((*capabilities)["ok"]["webSearch"], false);

  expect_ended_with_its_hosts(program, dir.path());
}

using tasks::testing::store_secret;

// Needs a Secret Service: runs under with_keyring.sh (ctest's
// keyring.AgentKeyring.* entries), skips elsewhere.
TEST(AgentKeyring, TheProvidersStreamedAnswerReachesMainInOrder) {
  if (std::getenv("OSTREL_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
  constexpr const char* kSecret = "sk-e2e-secret-2f9c";
  auto& fake = network::testing::HttpsFake::instance();
  const std::vector<std::string> pieces = {"Hel", "lo, ", "wor", "ld!"};
  desktop::testing::stream_chat_answer(pieces, 20, "chatcmpl-e2e");
  store_secret(kCredentialRef, kSecret);

  TempDir dir;
  std::vector<core::EnvironmentVariable> settings;
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "OSTREL_TEST_CONNECT_TO",
                           "OSTREL_TEST_CA_FILE"}) {
    const char* value = std::getenv(name);
    ASSERT_NE(value, nullptr) << name;
    settings.push_back({name, value});
  }
  Program program(program_environment(dir.path(), settings));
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
  for (int pid : processes_with((dir.path() / "data").string()))
    if (read_proc(pid, "cmdline").find("agent-host.mjs") != std::string::npos) hosts.push_back(pid);
  ASSERT_EQ(hosts.size(), 1u);
  for (const auto& entry : environ_of(hosts.front()))
    EXPECT_EQ(entry.find("OSTREL_UNRELATED_SETTING"), std::string::npos) << entry;

  for (const auto& line : program.events) EXPECT_EQ(line.dump().find(kSecret), std::string::npos);
  expect_ended_with_its_hosts(program, dir.path());
}

// A test's Node script as a child: it runs until its standard input
// closes, when this object goes, and answers in JSON lines.
class NodeScript {
 public:
  explicit NodeScript(std::vector<std::string> args) {
    core::Command command;
    command.program = "/usr/bin/node";
    command.args = std::move(args);
    command.stdin_mode = core::Stdio::pipe;
    command.stdout_mode = core::Stdio::pipe;
    auto child = core::Child::spawn(command);
    EXPECT_TRUE(child);
    if (!child) return;
    child_.emplace(std::move(*child));
    lines_.emplace(child_->stdout_pipe().fd(), 1 << 20);
  }
  ~NodeScript() {
    if (!child_) return;
    child_->stdin_pipe().close();
    (void)child_->wait();
  }
  NodeScript(const NodeScript&) = delete;
  NodeScript& operator=(const NodeScript&) = delete;

  // Its next line, an object; an empty one when none comes or it is not one.
  Json next() {
    if (!child_) return Json::object();
    auto line = lines_->next();
    EXPECT_TRUE(line && *line);
    if (!line || !*line) return Json::object();
    auto parsed = core::parse_json((*line)->text);
    return parsed && parsed->is_object() ? *parsed : Json::object();
  }
  // Sends `command` as one line and returns the line that answers it.
  Json ask(const Json& command) {
    if (!child_) return Json::object();
    EXPECT_TRUE(child_->stdin_pipe().write_all(command.dump() + "\n"));
    return next();
  }

 private:
  std::optional<core::Child> child_;
  std::optional<core::LineReader> lines_;
};

// The chat-completions provider and the web-search service of
// model-provider-mock.mjs, on a loopback port; its CA and connect-to settings go to the
// program's environment only.
class ProviderMock {
 public:
  explicit ProviderMock(const std::filesystem::path& dir)
      : dir_(dir),
        script_({(kSourceDir / "apps/desktop/agent/tests/model-provider-mock.mjs").string(),
                 dir.string(), "api.openai.com", "api.tavily.com"}) {
    port_ = script_.next().value("port", 0);
  }

  std::vector<core::EnvironmentVariable> settings() const {
    const std::string loopback = ":443:127.0.0.1:" + std::to_string(port_);
    return {{"OSTREL_TEST_CONNECT_TO", "api.openai.com" + loopback + ",api.tavily.com" + loopback},
            {"OSTREL_TEST_CA_FILE", (dir_ / "cert.pem").string()}};
  }
  void plan(const Json& first) const { whole_plan(Json{{"first", first}}); }
  // A plan with more than the first round's calls (an "answer", "answerBytes").
  void whole_plan(const Json& plan) const { std::ofstream(dir_ / "plan.json") << plan.dump(); }
  // The bodies of the requests it answered, in order.
  std::vector<Json> bodies() const {
    std::vector<Json> out;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto record = core::parse_json(line);
      if (!record) continue;
      auto body = core::parse_json((*record)["body"].get<std::string>());
      out.push_back(body ? *body : Json());
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
  NodeScript script_;
  int port_ = 0;
};

// The private session's bus and runtime folder, where the Secret Service
// the program keeps its keys in answers.
void add_keyring_session(std::vector<core::EnvironmentVariable>& settings) {
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    const char* value = std::getenv(name);
    ASSERT_NE(value, nullptr) << name;
    settings.push_back({name, value});
  }
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The reply's "ok" member; a failed test step when it has none.
Json ok_of(const std::optional<Json>& reply) {
  EXPECT_TRUE(reply && reply->contains("ok")) << (reply ? reply->dump() : "no reply");
  return reply && reply->contains("ok") ? (*reply)["ok"] : Json();
}

// The person's and the model's messages of a history reply, without the
// stored tool steps between them.
Json said(const std::optional<Json>& history) {
  const Json reply = ok_of(history);
  Json messages = Json::array();
  for (const auto& m : reply.value("messages", Json::array()))
    if (m["role"] != "tool") messages.push_back(m);
  return messages;
}

// A keyring test's program: the provider mock on a loopback port as its
// model service, the model key in the private session's keyring, and one
// conversation open on that key.
struct KeyringRun {
  TempDir mock;
  ProviderMock provider{mock.path()};
  std::optional<Program> program;
  Json subscription;

  // Stores `secret` under `credential_ref`, starts the program in `dir` and
  // opens the conversation; a fatal failure when any step fails.
  void start(const std::filesystem::path& dir, const char* credential_ref, const char* secret) {
    store_secret(credential_ref, secret);
    ASSERT_NO_FATAL_FAILURE(launch(dir));
    subscription = open_conversation(*program, credential_ref);
    ASSERT_FALSE(subscription.is_null());
  }
  // Starts the program in `dir` again, after the running one ended.
  void launch(const std::filesystem::path& dir) {
    auto settings = provider.settings();
    ASSERT_NO_FATAL_FAILURE(add_keyring_session(settings));
    program.reset();
    program.emplace(program_environment(dir, settings));
  }
  // Enables an extension's application once the extension runtime is up.
  void enable(int id, const std::string& extension_id, const std::string& key) {
    ASSERT_TRUE(program->host_ready());
    ok_of(program->enable(id, extension_id, key));
  }
};

Json publication(const std::string& recent_id, const std::string& kind,
                 const std::string& object_ref, const std::string& title) {
  return Json{{"surface", "knowledge"}, {"rootRef", recent_id}, {"objectRef", object_ref},
              {"parentRef", nullptr},   {"kind", kind},         {"paneRef", "pane-1"},
              {"title", title},         {"text", ""},           {"complete", true}};
}

// The stable id of the listed document at `rel_path`.
std::string stable_id_of(const Json& rows, const std::string& rel_path) {
  for (const auto& row : rows)
    if (row.value("relPath", "") == rel_path && row.contains("objectRef") &&
        row["objectRef"].is_object())
      return row["objectRef"].value("stableId", "");
  ADD_FAILURE() << rel_path << " not in " << rows.dump();
  return "";
}

// The vault `folder` picked and listed (the listing gives each document
// its identity), its brief.md and the whole vault published as sources, and
// both set as the context of conversation c1: the brief associated, the
// vault its working scope. Requests count up from `id`; with `create`, c1
// is created after the listing.
struct VaultContext {
  std::string recent_id;
  Json document;  // the two publications' replies
  Json whole;
  Json set;
};
void set_vault_context(Program& program, const std::filesystem::path& folder, int id, bool create,
                       VaultContext& out) {
  program.send(Json{{"dialogAnswer", {folder.string()}}});
  program.send(Json{{"id", id}, {"command", "knowledge_pick_vault"}, {"args", Json::object()}});
  out.recent_id = ok_of(program.reply(id))["recentId"];
  program.send(Json{{"id", id + 1},
                    {"command", "knowledge_vault_list"},
                    {"args", {{"recentId", out.recent_id}}}});
  const std::string brief_id = stable_id_of(ok_of(program.reply(id + 1)), "brief.md");
  ASSERT_FALSE(brief_id.empty());
  id += 2;
  if (create) {
    ok_of(program.rpc(id++, "createConversation",
                      Json{{"commandId", kCommandId}, {"conversationId", "c1"}}));
  }
  out.document = ok_of(program.rpc(id++, "publishContextSource",
                                   publication(out.recent_id, "document", brief_id, "brief.md")));
  out.whole = ok_of(program.rpc(id++, "publishContextSource",
                                publication(out.recent_id, "vault", out.recent_id, "Vault")));
  out.set = ok_of(program.rpc(
      id, "setContext",
      Json{{"commandId", kCommandId},
           {"conversationId", "c1"},
           {"expectedRevision", "0"},
           {"associations", {out.document["candidate"]}},
           {"workingScope", {{"kind", "automatic"}, {"candidate", out.whole["candidate"]}}}}));
}

// The folder dialog of select_agent_directory, scripted through the
// headless dialog lines, and the re-grant of a remembered folder, both
// answered by the real host's grants.
TEST(AgentProgram, TheDirectoryDialogCommandsGrantFoldersThroughTheHost) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "work");
  std::filesystem::create_directories(dir.path() / "other");
  std::filesystem::create_directory_symlink(dir.path() / "work", dir.path() / "work-link");
  const std::string work = std::filesystem::canonical(dir.path() / "work").string();
  Program program(program_environment(dir.path(), {}));
  ASSERT_TRUE(program.rpc(1, "createConversation",
                          Json{{"commandId", kCommandId}, {"conversationId", "c1"}}));
  int id = 10;
  auto select = [&](const Json& answer, const std::string& conversation, const char* window) {
    program.send(Json{{"dialogAnswer", answer}});
    program.send(Json{{"id", ++id},
                      {"window", window},
                      {"command", "select_agent_directory"},
                      {"args", {{"conversationId", conversation}, {"mode", "read"}}}});
    return program.reply(id);
  };
  auto call = [&](const char* command, const Json& args) {
    program.send(Json{{"id", ++id}, {"command", command}, {"args", args}});
    return program.reply(id);
  };
  auto recent = [&] { return ok_of(call("list_recent_agent_directories", Json::object())); };

  // A picked folder is granted under the host's canonical root and remembered.
  const Json grant =
      ok_of(select(Json::array({(dir.path() / "work-link").string()}), "c1", "main"));
  EXPECT_EQ(grant["canonicalRoot"], work);
  EXPECT_EQ(grant["mode"], "read");
  EXPECT_EQ(grant["conversationId"], "c1");
  const Json listed = recent();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["path"], work);
  EXPECT_EQ(listed[0]["name"], "work");

  // A cancelled dialog answers null, a failed one "host_unavailable", a
  // folder that is gone "scope_denied", an unknown conversation the host's
  // "not_found", another window "unauthorized"; none of them changes the list.
  struct Refused {
    Json answer;
    std::string conversation;
    const char* window;
    Json expected;  // the reply's "ok" (null) or its error
  };
  const std::vector<Refused> refusals = {
      {nullptr, "c1", "main", nullptr},
      {Json{{"error", "portal gone"}}, "c1", "main", "host_unavailable"},
      {Json::array({(dir.path() / "gone").string()}), "c1", "main", "scope_denied"},
      {Json::array({(dir.path() / "other").string()}), "nobody", "main", "not_found"},
      {Json::array({(dir.path() / "other").string()}), "c1", "side", "unauthorized"},
  };
  program.send(Json::parse(R"({"addWebview":"side"})"));
  for (const auto& refusal : refusals) {
    auto reply = select(refusal.answer, refusal.conversation, refusal.window);
    ASSERT_TRUE(reply);
    if (refusal.expected.is_null()) {
      EXPECT_EQ(reply->value("ok", Json("missing")), nullptr) << reply->dump();
    } else {
      EXPECT_EQ(reply->value("error", Json()), refusal.expected) << reply->dump();
    }
    EXPECT_EQ(recent(), listed) << refusal.answer.dump();
  }
  // Granting again from the list: through a link to the folder, at most at
  // the mode it was granted with; a folder never granted is refused.
  auto again = [&](const std::filesystem::path& path, const char* mode) {
    return call("approve_agent_directory",
                Json{{"conversationId", "c1"}, {"path", path.string()}, {"mode", mode}});
  };
  EXPECT_EQ(ok_of(again(dir.path() / "work-link", "read"))["canonicalRoot"], work);
  EXPECT_EQ(again(dir.path() / "work-link", "readWrite")->value("error", Json()), "scope_denied");
  EXPECT_EQ(again(dir.path() / "other", "read")->value("error", Json()), "scope_denied");

  // The host holds one grant of the folder for the conversation, which the UI can revoke.
  const Json grants =
      ok_of(program.rpc(++id, "listDirectoryGrants", Json{{"conversationId", "c1"}}));
  ASSERT_EQ(grants["grants"].size(), 1u) << grants.dump();
  EXPECT_EQ(grants["grants"][0]["canonicalRoot"], work);
  const Json revoked = ok_of(
      program.rpc(++id, "revokeDirectoryGrant",
                  Json{{"conversationId", "c1"}, {"scopeRef", grants["grants"][0]["scopeRef"]}}));
  EXPECT_EQ(revoked["revoked"], true);
  EXPECT_TRUE(
      ok_of(program.rpc(++id, "listDirectoryGrants", Json{{"conversationId", "c1"}}))["grants"]
          .empty());
  EXPECT_TRUE(program.finish());
}

// A conversation whose context is a vault note with the whole vault as its
// working scope: the vault's root becomes a folder the conversation may read,
// named by the desktop as the vault's owner. After a restart the new host
// restores both sources through the desktop and grants the folder again.
TEST(AgentProgram, AVaultScopeIsAReadFolderAndItsSourcesAreRestoredAfterARestart) {
  TempDir dir;
  const auto vault = dir.path() / "vault";
  write_text(vault / "brief.md", "The harbour opens at dawn.\n");
  const std::string root = std::filesystem::canonical(vault).string();
  Json note;
  {
    Program program(program_environment(dir.path(), {}));
    VaultContext context;
    ASSERT_NO_FATAL_FAILURE(set_vault_context(program, vault, 1, true, context));
    note = context.document["candidate"];
    const Json grants =
        ok_of(program.rpc(7, "listDirectoryGrants", Json{{"conversationId", "c1"}}))["grants"];
    ASSERT_EQ(grants.size(), 1u) << grants.dump();
    EXPECT_EQ(grants[0]["canonicalRoot"], root);
    EXPECT_EQ(grants[0]["mode"], "read");
    EXPECT_TRUE(program.finish());
  }

  Program again(program_environment(dir.path(), {}));
  const Json grants =
      ok_of(again.rpc(1, "listDirectoryGrants", Json{{"conversationId", "c1"}}))["grants"];
  ASSERT_EQ(grants.size(), 1u) << grants.dump();
  EXPECT_EQ(grants[0]["canonicalRoot"], root);
  EXPECT_EQ(grants[0]["mode"], "read");
  const Json processing =
      ok_of(again.rpc(2, "readContextProcessing", Json{{"conversationId", "c1"}}));
  std::vector<std::string> states;
  for (const auto& source : processing["sources"]) states.push_back(source["state"]);
  EXPECT_EQ(states, (std::vector<std::string>{"ready", "ready"})) << processing.dump();
  const Json preview = ok_of(again.rpc(
      3, "previewContext", Json{{"conversationId", "c1"}, {"candidateId", note["candidateId"]}}));
  EXPECT_EQ(preview["text"], "The harbour opens at dawn.\n") << preview.dump();
  expect_ended_with_its_hosts(again, dir.path());
}

// The start of a line, enough to tell what it was.
std::string head_of(const Json& line) { return line.dump().substr(0, 400); }

// The text the live frames of a turn told, in order.
std::string told_text(const std::vector<Json>& run_events) {
  std::string text;
  for (const auto& e : run_events)
    if (e["kind"] == "live" && e["frame"]["kind"] == "text.delta")
      text += e["frame"]["payload"]["text"].get<std::string>();
  return text;
}

// Every message of "c1", oldest first, read page by page.
Json whole_history(Program& program, int& id) {
  Json all = Json::array();
  Json before;
  for (;;) {
    Json input{{"conversationId", "c1"}, {"limit", 100}};
    if (!before.is_null()) input["beforeSeq"] = before;
    const Json page = ok_of(program.rpc(++id, "readHistory", input));
    Json messages = page.value("messages", Json::array());
    messages.insert(messages.end(), all.begin(), all.end());
    all = std::move(messages);
    if (page.value("hasMore", false) != true) return all;
    before = page["nextBeforeSeq"];
  }
}

// Needs a Secret Service: runs under with_keyring.sh, skips elsewhere.
TEST(AgentKeyring, ALongAnswerIsCutAtItsBoundAndALongRoundKeepsEveryStepOverARestart) {
  if (std::getenv("OSTREL_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
  constexpr std::size_t kLimit = 4u << 20;  // the kept bound of an answer
  const std::string note =
      "\n\n[回答超过 4 MiB 的保存上限，此后的部分已截去。请让模型分几次回答，或缩小问题的范围。]";
  constexpr int kCalls = 255;
  TempDir dir;
  write_text(dir.path() / "granted" / "plan.md", "the harbour opens at dawn\n");
  KeyringRun run;
  ASSERT_NO_FATAL_FAILURE(
      run.start(dir.path(), "7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e08", "sk-long-secret-5c2e"));
  Program* program = &*run.program;

  // A 16 MiB answer: told and kept up to the bound, then the reason.
  run.provider.whole_plan(Json{{"first", Json::array()}, {"answerBytes", 16 << 20}});
  auto long_answer = send_turn(*program, run.subscription, 5, "Answer at length.");
  ASSERT_FALSE(long_answer.empty());
  EXPECT_EQ(long_answer.back()["event"]["kind"], "run.completed") << head_of(long_answer.back());
  EXPECT_EQ(long_answer.back()["event"]["payload"]["cut"],
            (Json{{"limitBytes", kLimit}, {"reason", "answer_limit"}}));
  const std::string told = told_text(long_answer);
  ASSERT_EQ(told.size(), kLimit + note.size());
  EXPECT_EQ(told.substr(kLimit), note);

  // A round of 255 tool calls, one of them a write in "full" mode.
  program->send(Json{{"dialogAnswer", {(dir.path() / "granted").string()}}});
  program->send(Json{{"id", 6},
                     {"command", "select_agent_directory"},
                     {"args", {{"conversationId", "c1"}, {"mode", "readWrite"}}}});
  const std::string granted = ok_of(program->reply(6))["canonicalRoot"];
  ok_of(program->rpc(7, "setPermissionMode", Json{{"conversationId", "c1"}, {"mode", "full"}}));
  Json calls =
      Json::array({{{"name", "file_write"},
                    {"arguments", {{"path", granted + "/answer.md"}, {"content", "kept\n"}}}}});
  for (int i = 1; i < kCalls; ++i)
    calls.push_back({{"name", "file_exists"}, {"arguments", {{"path", granted + "/plan.md"}}}});
  run.provider.plan(calls);
  auto round = send_turn(*program, run.subscription, 8, "Check it many times.");
  ASSERT_FALSE(round.empty());
  EXPECT_EQ(round.back()["event"]["kind"], "run.completed") << head_of(round.back());
  EXPECT_EQ(tool_outcomes(round).size(), static_cast<std::size_t>(kCalls));

  run.provider.whole_plan(Json{{"first", Json::array()}, {"answer", "still here"}});
  auto next = send_turn(*program, run.subscription, 9, "Are you there?");
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.back()["event"]["kind"], "run.completed") << head_of(next.back());

  // After a restart of the program and its hosts every message is there.
  ASSERT_TRUE(program->finish());
  ASSERT_NO_FATAL_FAILURE(run.launch(dir.path()));
  program = &*run.program;
  int id = 20;
  const Json messages = whole_history(*program, id);
  std::vector<std::string> roles;
  for (const auto& m : messages) roles.push_back(m["role"]);
  std::vector<std::string> expected = {"user", "assistant", "user"};
  expected.insert(expected.end(), kCalls, "tool");
  expected.insert(expected.end(), {"assistant", "user", "assistant"});
  EXPECT_EQ(roles, expected);
  ASSERT_EQ(messages.size(), expected.size());
  EXPECT_EQ(messages[1]["text"], told);
  EXPECT_EQ(messages[3]["text"], "file_write");
  EXPECT_NE(messages[kCalls + 3]["text"].get<std::string>().find("file_write"), std::string::npos);

  // And the conversation still answers.
  run.subscription =
      ok_of(program->rpc(++id, "subscribe", Json{{"conversationId", "c1"}}))["subscriptionId"];
  run.provider.whole_plan(Json{{"first", Json::array()}, {"answer", "here again"}});
  auto after = send_turn(*program, run.subscription, ++id, "And now?");
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back()["event"]["kind"], "run.completed") << head_of(after.back());
  EXPECT_EQ(told_text(after), "here again");
  expect_ended_with_its_hosts(*program, dir.path());
}

// Needs a Secret Service: runs under with_keyring.sh, skips elsewhere.
TEST(AgentKeyring, AConversationReadsVaultContextAndStaysInsideItsGrantedFolders) {
  if (std::getenv("OSTREL_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
  TempDir dir;
  const auto vault = dir.path() / "vault";
  const std::string quote = "The harbour opens at dawn; bring the blue ledger.";
  write_text(vault / "brief.md", quote + "\n");
  // More than one page of a vault scope (128 a page).
  for (int i = 0; i < 140; ++i) write_text(vault / "bulk" / ("n" + std::to_string(i) + ".md"), "x");
  write_text(dir.path() / "granted" / "plan.txt", "granted");
  write_text(dir.path() / "outside" / "secret.txt", "not for the agent");
  // Beside the program's folder, so that its own process is no host left behind.
  KeyringRun run;
  ASSERT_NO_FATAL_FAILURE(
      run.start(dir.path(), "7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e04", "sk-context-secret-7d1e"));
  Program& program = *run.program;

  // The vault, its listing (which gives every document its identity) and
  // the two sources the UI publishes: the brief and the whole vault.
  VaultContext context;
  ASSERT_NO_FATAL_FAILURE(set_vault_context(program, vault, 10, false, context));
  Json& document = context.document;
  Json& whole = context.whole;
  ASSERT_TRUE(document.contains("candidate") && whole.contains("candidate"));
  const Json& set = context.set;
  EXPECT_EQ(set["revision"], "1");

  // One folder granted through the dialog; the one beside it is not.
  program.send(Json{{"dialogAnswer", {(dir.path() / "granted").string()}}});
  program.send(Json{{"id", 15},
                    {"command", "select_agent_directory"},
                    {"args", {{"conversationId", "c1"}, {"mode", "read"}}}});
  const Json grant = ok_of(program.reply(15));
  const std::string granted = std::filesystem::canonical(dir.path() / "granted").string();
  const std::string outside = std::filesystem::canonical(dir.path() / "outside").string();
  EXPECT_EQ(grant["canonicalRoot"], granted);

  run.provider.plan(
      Json::array({{{"name", "context_read"},
                    {"arguments", {{"candidateId", document["candidate"]["candidateId"]}}}},
                   {{"name", "context_enumerate"},
                    {"arguments", {{"candidateId", whole["candidate"]["candidateId"]}}}},
                   {{"name", "directory_list"}, {"arguments", {{"path", outside}}}},
                   {{"name", "directory_list"}, {"arguments", {{"path", granted}}}}}));
  auto run_events = send_turn(program, run.subscription, 16, "What does my brief say?");
  ASSERT_FALSE(run_events.empty());
  EXPECT_EQ(run_events.back()["event"]["kind"], "run.completed") << run_events.back().dump();

  // Each tool call's outcome, as the UI saw it.
  const auto tools = tool_outcomes(run_events);
  const std::vector<std::pair<std::string, Json>> expected = {{"context_read", nullptr},
                                                              {"context_enumerate", nullptr},
                                                              {"directory_list", "scope_denied"},
                                                              {"directory_list", nullptr},
                                                              {"context_enumerate", nullptr}};
  EXPECT_EQ(tools, expected);

  // Three model calls: the question, the second page, the answer.
  auto bodies = run.provider.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  std::vector<std::string> offered;
  for (const auto& tool : bodies[0]["tools"]) offered.push_back(tool["function"]["name"]);
  // A vault note in the context can be given a document task.
  EXPECT_EQ(offered,
            (std::vector<std::string>{"context_read", "context_enumerate", "context_read_object",
                                      "directory_list", "directory_glob", "directory_grep",
                                      "file_read", "file_exists", "file_write", "file_save",
                                      "html_to_pdf", "document_task", "craft_page", "ask_person"}));
  EXPECT_NE(bodies[0]["messages"][0]["content"].get<std::string>().find(granted),
            std::string::npos);

  // The answer quotes the document and counts the vault's 141 documents
  // over two pages; the outside folder was refused and never listed.
  auto history = program.rpc(17, "readHistory", Json{{"conversationId", "c1"}, {"limit", 50}});
  const Json messages = said(history);
  ASSERT_EQ(messages.size(), 2u) << messages.dump();
  const std::string answer = messages[1]["text"];
  EXPECT_NE(answer.find("brief.md says: \"" + quote + "\n\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("Listed 141 documents in 2 pages."), std::string::npos) << answer;
  EXPECT_NE(answer.find("refused: scope_denied"), std::string::npos) << answer;
  EXPECT_NE(answer.find(granted + " holds: file\tplan.txt"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("not for the agent"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("secret.txt"), std::string::npos) << answer;

  expect_ended_with_its_hosts(program, dir.path());
}

// The reader's document as context: the UI opens a file in the reader,
// publishes it, and the model's context read reaches the file's bytes
// through the reader's owner requests; a file picked as an attachment
// resolves to the reader's identity of its original.
// Needs a Secret Service: runs under with_keyring.sh, skips elsewhere.
TEST(AgentKeyring, AConversationReadsAReaderDocumentAndAnAttachmentKnowsItsOriginal) {
  if (std::getenv("OSTREL_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
  TempDir dir;
  const auto notes = dir.path() / "docs" / "field-notes.md";
  const std::string quote = "Tide tables favour the north pier after six.";
  write_text(notes, quote + "\n");
  KeyringRun run;
  ASSERT_NO_FATAL_FAILURE(
      run.start(dir.path(), "7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e05", "sk-reader-secret-41aa"));
  Program& program = *run.program;

  // The reader application, enabled once the extension runtime is up.
  ASSERT_NO_FATAL_FAILURE(run.enable(20, "ostrel.reader", "enable-reader-1"));
  program.send(Json{{"dialogAnswer", {notes.string()}}});
  program.send(Json{{"id", 21}, {"command", "select_reader_pdf"}, {"args", Json::object()}});
  const Json selection = ok_of(program.reply(21));
  const std::string stable_id = selection.value("stableId", "");
  ASSERT_FALSE(stable_id.empty());

  const Json published = ok_of(program.rpc(22, "publishContextSource",
                                           Json{{"surface", "reader"},
                                                {"rootRef", "reader-local"},
                                                {"objectRef", stable_id},
                                                {"parentRef", selection["sessionId"]},
                                                {"kind", "document"},
                                                {"paneRef", "pane-reader"},
                                                {"title", "field-notes.md"},
                                                {"text", ""},
                                                {"complete", true}}));
  ASSERT_TRUE(published.contains("candidate")) << published.dump();
  ok_of(program.rpc(23, "setContext",
                    Json{{"commandId", kCommandId},
                         {"conversationId", "c1"},
                         {"expectedRevision", "0"},
                         {"associations", {published["candidate"]}},
                         {"workingScope", {{"kind", "none"}}}}));
  run.provider.plan(
      Json::array({{{"name", "context_read"},
                    {"arguments", {{"candidateId", published["candidate"]["candidateId"]}}}}}));
  auto run_events = send_turn(program, run.subscription, 24, "What do my notes say?");
  ASSERT_FALSE(run_events.empty());
  EXPECT_EQ(run_events.back()["event"]["kind"], "run.completed") << run_events.back().dump();
  auto history = program.rpc(25, "readHistory", Json{{"conversationId", "c1"}, {"limit", 50}});
  const Json messages = said(history);
  ASSERT_EQ(messages.size(), 2u) << messages.dump();
  const std::string answer = messages[1]["text"];
  EXPECT_NE(answer.find("field-notes.md says: \"" + quote + "\n\""), std::string::npos) << answer;

  // The same file picked as an attachment: its original is the reader's
  // document.
  program.send(Json{{"dialogAnswer", {notes.string()}}});
  program.send(Json{
      {"id", 26}, {"command", "select_agent_attachment"}, {"args", {{"conversationId", "c1"}}}});
  const Json staged = ok_of(program.reply(26));
  ASSERT_TRUE(staged.contains("sourceRef")) << staged.dump();
  program.send(Json{{"id", 27},
                    {"command", "agent_attachment_original"},
                    {"args", {{"conversationId", "c1"}, {"sourceRef", staged["sourceRef"]}}}});
  EXPECT_EQ(ok_of(program.reply(27)), stable_id);

  expect_ended_with_its_hosts(program, dir.path());
}

// A record id of our choosing: record ids are UUIDs.
std::string dataset_record_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

std::string sqlite_out(const std::filesystem::path& file, const std::string& query) {
  core::Command command;
  command.program = "/usr/bin/sqlite3";
  command.args = {"-batch", file.string(), query};
  auto child = core::Child::spawn(command);
  EXPECT_TRUE(child);
  if (!child) return {};
  auto output = child->communicate("", 1 << 20);
  EXPECT_TRUE(output && output->status.code == 0);
  return output ? output->out : std::string();
}

// A dataset table and one of its records as context: the model pages
// through the table, reads a record at the revision it listed, sums and
// counts, all through the desktop's owner requests; what it is told is what
// sqlite3 reads from the same file, and the secret field's value never
// reaches it.
// Needs a Secret Service: runs under with_keyring.sh, skips elsewhere.
TEST(AgentKeyring, AConversationReadsADatasetTableAndRecordAsSqliteReadsThem) {
  if (std::getenv("OSTREL_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
  TempDir dir;
  KeyringRun run;
  ASSERT_NO_FATAL_FAILURE(
      run.start(dir.path(), "7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e06", "sk-dataset-secret-90bd"));
  Program& program = *run.program;

  // The worktable application, which admits the dataset commands.
  ASSERT_NO_FATAL_FAILURE(run.enable(30, "ostrel.worktable", "enable-worktable-1"));
  int next = 31;
  auto rpc = [&](const Json& request) {
    program.send(Json{{"id", next}, {"command", "dataset_rpc"}, {"args", {{"request", request}}}});
    return ok_of(program.reply(next++));
  };
  const std::string id = rpc({{"method", "create"}, {"name", "台账"}})["id"];
  Json s = rpc({{"method", "snapshot"}, {"id", id}});
  s = rpc({{"method", "command"},
           {"id", id},
           {"action",
            {{"type", "object.add"},
             {"groupId", s["groups"][0]["id"]},
             {"name", "订单"},
             {"titleFieldLabel", "名称"}}}});
  const std::string orders = s["objects"][0]["id"];
  s = rpc({{"method", "command"},
           {"id", id},
           {"action",
            {{"type", "field.add"}, {"objectId", orders}, {"kind", "number"}, {"label", "金额"}}}});
  s = rpc({{"method", "command"},
           {"id", id},
           {"action",
            {{"type", "field.add"},
             {"objectId", orders},
             {"kind", "text"},
             {"label", "口令"},
             {"properties", {{"controlStyle", "secret"}}}}}});
  std::map<std::string, std::string> field;
  for (const auto& f : s["fieldsByObject"][orders]) field[f["label"].get<std::string>()] = f["id"];
  ASSERT_EQ(field.size(), 3u) << s["fieldsByObject"].dump();
  // More than one page (128 a page) of records.
  for (int i = 0; i < 130; ++i) {
    Json values{{field["名称"], "订单" + std::to_string(i)}};
    if (i % 3 != 0) values[field["金额"]] = i * 1.25;
    if (i == 7) values[field["口令"]] = "hunter-7";
    s = rpc({{"method", "command"},
             {"id", id},
             {"action",
              {{"type", "record.add"},
               {"objectId", orders},
               {"id", dataset_record_id(i)},
               {"position", "end"},
               {"values", values}}}});
  }
  const std::string revision = std::to_string(s["revision"].get<int>());

  auto source = [&](const char* kind, const std::string& object, Json parent, const char* title) {
    return Json{{"surface", "worktable"}, {"rootRef", id}, {"objectRef", object},
                {"parentRef", parent},    {"kind", kind},  {"paneRef", "pane-datasets"},
                {"title", title},         {"text", ""},    {"complete", true}};
  };
  const std::string r7 = dataset_record_id(7);
  Json table =
      ok_of(program.rpc(next++, "publishContextSource", source("table", orders, nullptr, "订单")));
  Json record =
      ok_of(program.rpc(next++, "publishContextSource", source("record", r7, orders, "订单七")));
  ASSERT_TRUE(table.contains("candidate") && record.contains("candidate"));
  ok_of(program.rpc(next++, "setContext",
                    Json{{"commandId", kCommandId},
                         {"conversationId", "c1"},
                         {"expectedRevision", "0"},
                         {"associations", {table["candidate"], record["candidate"]}},
                         {"workingScope", {{"kind", "none"}}}}));
  const Json table_id = table["candidate"]["candidateId"];
  run.provider.plan(Json::array(
      {{{"name", "context_enumerate"}, {"arguments", {{"candidateId", table_id}}}},
       {{"name", "context_read_object"},
        {"arguments", {{"candidateId", table_id}, {"objectRef", r7}, {"revision", revision}}}},
       {{"name", "context_aggregate"},
        {"arguments",
         {{"candidateId", table_id},
          {"operation", "sum"},
          {"field", field["金额"]},
          {"excluded", {dataset_record_id(1)}}}}},
       {{"name", "context_aggregate"},
        {"arguments", {{"candidateId", table_id}, {"operation", "count"}}}},
       {{"name", "context_read"},
        {"arguments", {{"candidateId", record["candidate"]["candidateId"]}}}}}));
  auto run_events = send_turn(program, run.subscription, next++, "What is in my orders?");
  ASSERT_FALSE(run_events.empty());
  EXPECT_EQ(run_events.back()["event"]["kind"], "run.completed") << run_events.back().dump();
  int tool_calls = 0;
  for (const auto& e : run_events) {
    if (e["kind"] != "durable" || e["event"]["kind"] != "tool.completed") continue;
    ++tool_calls;
    EXPECT_EQ(e["event"]["payload"]["code"], nullptr) << e.dump();
  }
  EXPECT_EQ(tool_calls, 6);  // the five planned, and the table's second page
  auto bodies = run.provider.bodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_EQ(bodies[0]["tools"].back()["function"]["name"], "context_aggregate");

  auto history = program.rpc(next++, "readHistory", Json{{"conversationId", "c1"}, {"limit", 50}});
  const Json messages = said(history);
  ASSERT_EQ(messages.size(), 2u) << messages.dump();
  const std::string answer = messages[1]["text"];
  EXPECT_EQ(answer.find("hunter-7"), std::string::npos) << answer;

  const auto file = dir.path() / "data" / "datasets-v1" / (id + ".sqlite");
  const std::string of_orders =
      " FROM state, json_each(data,'$.records') r WHERE json_extract(r.value,'$.objectId')='" +
      orders + "'";
  const std::string count = sqlite_out(file, "SELECT count(*)" + of_orders);
  EXPECT_NE(answer.find("Listed " + count.substr(0, count.size() - 1) + " records in 2 pages."),
            std::string::npos)
      << answer;
  EXPECT_NE(answer.find("count is " + count.substr(0, count.size() - 1) + " over "),
            std::string::npos)
      << answer;
  const std::string amount = "json_extract(r.value,'$.values.\"" + field["金额"] + "\"')";
  const std::string kept = " AND json_extract(r.value,'$.id')<>'" + dataset_record_id(1) + "'";
  auto sum_at = answer.find("sum is ");
  ASSERT_NE(sum_at, std::string::npos) << answer;
  EXPECT_DOUBLE_EQ(std::stod(answer.substr(sum_at + 7)),
                   std::stod(sqlite_out(file, "SELECT total(" + amount + ")" + of_orders + kept)));
  const std::string numeric = sqlite_out(file, "SELECT count(" + amount + ")" + of_orders + kept);
  EXPECT_NE(answer.find(" numeric, at " + revision), std::string::npos) << answer;
  EXPECT_NE(answer.find(", " + numeric.substr(0, numeric.size() - 1) + " numeric"),
            std::string::npos)
      << answer;

  // The record source and the table's record read as one text, the secret
  // redacted and the amount as stored.
  const std::string said = "订单七 says: \"";
  auto said_at = answer.find(said);
  ASSERT_NE(said_at, std::string::npos) << answer;
  const std::string text =
      answer.substr(said_at + said.size(), answer.find('\n', said_at) - said_at - said.size() - 1);
  EXPECT_NE(answer.find(r7 + " at " + revision + " reads: " + text), std::string::npos) << answer;
  auto entries = core::parse_json(text);
  ASSERT_TRUE(entries) << text;
  std::map<std::string, Json> by_label;
  for (const auto& entry : *entries) by_label[entry["field"].get<std::string>()] = entry["value"];
  EXPECT_EQ(by_label["口令"], "[redacted]");
  EXPECT_EQ(by_label["名称"], "订单7");
  EXPECT_DOUBLE_EQ(
      by_label["金额"].get<double>(),
      std::stod(sqlite_out(file, "SELECT " + amount + of_orders +
                                     " AND json_extract(r.value,'$.id')='" + r7 + "'")));

  expect_ended_with_its_hosts(program, dir.path());
}

// In "ask" mode each folder access waits for the person's answer: a
// refusal reaches the model as the tool's result, an approval runs the tool,
// and cancelling a waiting run ends it cancelled.
TEST(AgentKeyring, FolderAccessInAskModeWaitsForTheConfirmation) {
  if (std::getenv("OSTREL_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
  TempDir dir;
  write_text(dir.path() / "granted" / "plan.txt", "granted");
  KeyringRun run;
  ASSERT_NO_FATAL_FAILURE(
      run.start(dir.path(), "7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e1a", "sk-ask-secret-91c3"));
  Program& program = *run.program;
  program.send(Json{{"dialogAnswer", {(dir.path() / "granted").string()}}});
  program.send(Json{{"id", 10},
                    {"command", "select_agent_directory"},
                    {"args", {{"conversationId", "c1"}, {"mode", "read"}}}});
  const std::string granted = ok_of(program.reply(10))["canonicalRoot"];
  EXPECT_EQ(ok_of(program.rpc(11, "readPermissionMode", Json{{"conversationId", "c1"}}))["mode"],
            "auto");
  EXPECT_EQ(ok_of(program.rpc(12, "setPermissionMode",
                              Json{{"conversationId", "c1"}, {"mode", "ask"}}))["mode"],
            "ask");
  EXPECT_EQ(ok_of(program.rpc(13, "readPermissionMode", Json{{"conversationId", "c1"}}))["mode"],
            "ask");

  int id = 20;
  auto durable_of = [](const Json& line, const Json& run_id, const char* kind) {
    return runvale(line) && line["payload"]["kind"] == "durable" &&
           line["payload"]["event"]["runId"] == run_id && line["payload"]["event"]["kind"] == kind;
  };
  // Sends one turn and waits until it asks; the run id and the effect id.
  auto ask = [&](const std::string& text) -> std::pair<Json, Json> {
    run.provider.plan(
        Json::array({{{"name", "directory_list"}, {"arguments", {{"path", granted}}}}}));
    const Json sent = ok_of(program.rpc(++id, "send",
                                        Json{{"commandId", kCommandId},
                                             {"conversationId", "c1"},
                                             {"inputParts", {{{"kind", "text"}, {"text", text}}}},
                                             {"scopeRef", nullptr},
                                             {"modelProfileId", "p1"},
                                             {"expectedProfileRevision", "1"}}));
    Json effect;
    EXPECT_TRUE(program.events_until([&](const Json& line) {
      if (!durable_of(line, sent["runId"], "effect.requested")) return false;
      effect = line["payload"]["event"]["payload"];
      return true;
    }));
    EXPECT_EQ(effect["toolName"], "directory_list");
    EXPECT_EQ(effect["input"]["path"], granted);
    return {sent["runId"], effect["effectId"]};
  };
  auto tool_code = [&](const Json& run_id) {
    Json code = "missing";
    for (const auto& line : program.events)
      if (durable_of(line, run_id, "tool.completed"))
        code = line["payload"]["event"]["payload"]["code"];
    return code;
  };
  auto ended = [&](const Json& run_id, const char* kind) {
    return program.events_until([&](const Json& line) { return durable_of(line, run_id, kind); });
  };

  auto [refused_run, refused_effect] = ask("List it, please.");
  EXPECT_EQ(tool_code(refused_run), "missing") << "the tool ran before the answer";
  EXPECT_EQ(
      program
          .rpc(++id, "confirmEffect",
               Json{{"conversationId", "other"}, {"effectId", refused_effect}, {"approved", true}})
          ->value("error", Json()),
      "not_found");
  ok_of(program.rpc(
      ++id, "confirmEffect",
      Json{{"conversationId", "c1"}, {"effectId", refused_effect}, {"approved", false}}));
  EXPECT_TRUE(ended(refused_run, "run.completed"));
  EXPECT_EQ(tool_code(refused_run), "effect_denied");

  auto [approved_run, approved_effect] = ask("And now?");
  ok_of(program.rpc(
      ++id, "confirmEffect",
      Json{{"conversationId", "c1"}, {"effectId", approved_effect}, {"approved", true}}));
  EXPECT_TRUE(ended(approved_run, "run.completed"));
  EXPECT_EQ(tool_code(approved_run), nullptr);
  // An effect is answered once.
  EXPECT_EQ(
      program
          .rpc(++id, "confirmEffect",
               Json{{"conversationId", "c1"}, {"effectId", approved_effect}, {"approved", true}})
          ->value("error", Json()),
      "not_found");

  auto [cancelled_run, cancelled_effect] = ask("Once more.");
  EXPECT_EQ(ok_of(program.rpc(++id, "cancel",
                              Json{{"commandId", kCommandId}, {"runId", cancelled_run}}))["state"],
            "cancelling");
  Json last;
  EXPECT_TRUE(program.events_until([&](const Json& line) {
    if (!durable_of(line, cancelled_run, "run.failed")) return false;
    last = line["payload"]["event"]["payload"];
    return true;
  }));
  EXPECT_EQ(last["state"], "cancelled");

  auto history = program.rpc(++id, "readHistory", Json{{"conversationId", "c1"}, {"limit", 50}});
  const Json messages = said(history);
  ASSERT_EQ(messages.size(), 5u) << messages.dump();
  EXPECT_NE(messages[1]["text"].get<std::string>().find("refused: effect_denied"),
            std::string::npos);
  EXPECT_NE(messages[3]["text"].get<std::string>().find("plan.txt"), std::string::npos);
  EXPECT_TRUE(program.finish());
}

// Feed items as an agent's context: the feed application fetches a feed
// from nginx, the UI publishes two of its items to the conversation, and the
// model reads both, reads one with the feed tool (which lists the vaults it
// may go to) and captures it into the vault, through the runtime host's
// owner request to the feed owner. The vault holds exactly that one note.
// The agent's capture of the second item is then killed with the program
// after the vault published it; the next program's retry adds no note.
// Needs a Secret Service: runs under with_keyring.sh, skips elsewhere.
TEST(AgentKeyring, AConversationReadsFeedItemsAndCapturesOneIntoAVault) {
  if (std::getenv("OSTREL_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
  TempDir dir;
  feeds::testing::FeedServer feeds_server;
  ASSERT_TRUE(feeds_server.listening());
  TempDir mock;
  ProviderMock provider(mock.path());
  constexpr const char* kFeedCredentialRef = "7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e07";
  store_secret(kFeedCredentialRef, "sk-feed-secret-2c9a");
  auto settings = provider.settings();
  for (auto& setting : settings)
    if (setting.name == "OSTREL_TEST_CONNECT_TO")
      setting.value += ",feeds.example:80:127.0.0.1:" + std::to_string(feeds_server.port);
  ASSERT_NO_FATAL_FAILURE(add_keyring_session(settings));
  Program program(program_environment(dir.path(), settings));
  ASSERT_TRUE(program.host_ready());
  Json subscription = open_conversation(program, kFeedCredentialRef);
  ASSERT_FALSE(subscription.is_null());

  // The feed application, its feed and its two items.
  Json tuple;
  for (const auto& app :
       ok_of(program.enable(20, "ostrel.feed", "enable-feed")).value("applications", Json::array()))
    if (app.value("packageId", "") == "ostrel.feed") tuple = app.value("activeTuple", Json());
  ASSERT_TRUE(tuple.is_object());
  auto feed_rpc = [&](int id, const std::string& method, Json input) {
    program.send(Json{{"id", id},
                      {"command", "feed_rpc"},
                      {"args", {{"method", method}, {"input", std::move(input)}}}});
    return ok_of(program.reply(id));
  };
  const std::string session =
      feed_rpc(21, "feed.session.open", {{"activeTuple", tuple}}).value("sessionRef", "");
  ASSERT_FALSE(session.empty());
  const Json news =
      feed_rpc(22, "feed.subscription.create",
               {{"sessionRef", session},
                {"input", {{"title", "Morning News"}, {"url", "http://feeds.example/news.xml"}}}});
  ASSERT_EQ(news["initialFetchStatus"], "success");
  const Json items =
      feed_rpc(23, "feed.signal.list", {{"sessionRef", session}, {"view", "all"}})["items"];
  ASSERT_EQ(items.size(), 2u) << items.dump();

  const auto vault = dir.path() / "vault";
  std::filesystem::create_directories(vault);
  program.send(Json{{"dialogAnswer", {vault.string()}}});
  program.send(Json{{"id", 24}, {"command", "knowledge_pick_vault"}, {"args", Json::object()}});
  const std::string recent_id = ok_of(program.reply(24))["recentId"];

  std::vector<Json> candidates;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Json published = ok_of(program.rpc(static_cast<int>(25 + i), "publishContextSource",
                                             Json{{"surface", "feed"},
                                                  {"rootRef", "feed-local"},
                                                  {"objectRef", items[i]["id"]},
                                                  {"parentRef", nullptr},
                                                  {"kind", "document"},
                                                  {"paneRef", "pane-1"},
                                                  {"title", items[i]["title"]},
                                                  {"text", ""},
                                                  {"complete", true}}));
    ASSERT_TRUE(published.contains("candidate")) << published.dump();
    candidates.push_back(published["candidate"]);
  }
  const Json set = ok_of(program.rpc(30, "setContext",
                                     Json{{"commandId", kCommandId},
                                          {"conversationId", "c1"},
                                          {"expectedRevision", "0"},
                                          {"associations", candidates},
                                          {"workingScope", {{"kind", "none"}}}}));
  EXPECT_EQ(set["revision"], "1");

  const Json first = candidates[0]["candidateId"], second = candidates[1]["candidateId"];
  provider.plan(Json::array({{{"name", "context_read"}, {"arguments", {{"candidateId", first}}}},
                             {{"name", "context_read"}, {"arguments", {{"candidateId", second}}}},
                             {{"name", "feed_read"}, {"arguments", {{"candidateId", first}}}},
                             {{"name", "feed_capture"},
                              {"arguments", {{"candidateId", first}, {"recentId", recent_id}}}}}));
  auto run_events = send_turn(program, subscription, 31, "Keep the first story in my vault.");
  ASSERT_FALSE(run_events.empty());
  EXPECT_EQ(run_events.back()["event"]["kind"], "run.completed") << run_events.back().dump();
  const auto tools = tool_outcomes(run_events);
  const std::vector<std::pair<std::string, Json>> expected = {{"context_read", nullptr},
                                                              {"context_read", nullptr},
                                                              {"feed_read", nullptr},
                                                              {"feed_capture", nullptr}};
  EXPECT_EQ(tools, expected);

  auto bodies = provider.bodies();
  ASSERT_FALSE(bodies.empty());
  std::vector<std::string> offered;
  for (const auto& tool : bodies[0]["tools"]) offered.push_back(tool["function"]["name"]);
  EXPECT_EQ(offered,
            (std::vector<std::string>{"context_read", "context_enumerate", "context_read_object",
                                      "feed_read", "feed_refresh", "feed_triage", "feed_capture",
                                      "craft_page", "ask_person"}));
  auto history = program.rpc(32, "readHistory", Json{{"conversationId", "c1"}, {"limit", 50}});
  const Json messages = said(history);
  ASSERT_EQ(messages.size(), 2u) << messages.dump();
  const std::string answer = messages[1]["text"];
  for (const auto& item : items)
    EXPECT_NE(answer.find("# " + item["title"].get<std::string>()), std::string::npos) << answer;
  // The item the tool read, and the vaults it may go to, the picked one among them.
  const std::string read_line = "feed_read: \"" + items[0]["title"].get<std::string>() + "\" into ";
  const auto read_at = answer.find(read_line);
  ASSERT_NE(read_at, std::string::npos) << answer;
  EXPECT_NE(answer.substr(read_at, answer.find('\n', read_at) - read_at).find(recent_id),
            std::string::npos)
      << answer;
  EXPECT_NE(answer.find("feed_capture: completed"), std::string::npos) << answer;

  // One note, of the first item, and the item is marked captured.
  std::vector<std::filesystem::path> notes;
  for (const auto& entry : std::filesystem::directory_iterator(vault / "Inbox" / "Feed"))
    notes.push_back(entry.path());
  ASSERT_EQ(notes.size(), 1u);
  const Json front = feeds::testing::front_matter(notes[0]);
  EXPECT_EQ(front["source_url"], items[0]["url"]);
  const Json captured =
      feed_rpc(33, "feed.signal.get", {{"sessionRef", session}, {"id", items[0]["id"]}});
  EXPECT_EQ(captured["status"], "promoted");

  // The agent captures the second item, and the program is killed after the
  // vault published the note but before the store recorded it.
  std::ofstream(dir.path() / "data" / "feed" / "test-capture-stop") << "after-publish\n";
  provider.plan(Json::array({{{"name", "feed_capture"},
                              {"arguments", {{"candidateId", second}, {"recentId", recent_id}}}}}));
  auto sent = program.rpc(34, "send",
                          Json{{"commandId", kCommandId},
                               {"conversationId", "c1"},
                               {"inputParts", {{{"kind", "text"}, {"text", "And the second."}}}},
                               {"scopeRef", nullptr},
                               {"modelProfileId", "p1"},
                               {"expectedProfileRevision", "1"}});
  ASSERT_TRUE(sent && sent->contains("ok")) << (sent ? sent->dump() : "no reply");
  ASSERT_TRUE(program.events_until(
      [](const Json& line) { return line.value("event", Json()) == "test-feed-capture-stopped"; }));
  ASSERT_EQ(::kill(program.pid(), SIGKILL), 0);
  (void)program.finish();
  auto notes_now = [&] {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(vault / "Inbox" / "Feed"))
      n += entry.path().extension() == ".md";
    return n;
  };
  EXPECT_EQ(notes_now(), 2u);
  const auto store = dir.path() / "data" / "feed" / "feed.sqlite";
  const std::string second_id = items[1]["id"];
  EXPECT_EQ(feeds::testing::sqlite(
                store, "SELECT status FROM capture_receipts WHERE signal_id='" + second_id + "'")
                .out,
            "prepared\n");

  // The next program's retry completes it without a second note.
  Program again(program_environment(dir.path(), settings));
  ASSERT_TRUE(again.host_ready());
  Json retuple;
  for (const auto& app : ok_of(again.enable(40, "ostrel.feed", "enable-feed-again"))
                             .value("applications", Json::array()))
    if (app.value("packageId", "") == "ostrel.feed") retuple = app.value("activeTuple", Json());
  again.send(
      Json{{"id", 41},
           {"command", "feed_rpc"},
           {"args", {{"method", "feed.session.open"}, {"input", {{"activeTuple", retuple}}}}}});
  const std::string resession = ok_of(again.reply(41)).value("sessionRef", "");
  ASSERT_FALSE(resession.empty());
  again.send(
      Json{{"id", 42},
           {"command", "feed_rpc"},
           {"args",
            {{"method", "feed.capture.promote"},
             {"input",
              {{"sessionRef", resession}, {"signalId", second_id}, {"recentId", recent_id}}}}}});
  const Json retried = ok_of(again.reply(42));
  EXPECT_EQ(retried["status"], "completed") << retried.dump();
  EXPECT_EQ(retried["idempotentHit"], true);
  EXPECT_EQ(notes_now(), 2u);
  expect_ended_with_its_hosts(again, dir.path());
}

// The durable event of kind `kind` of run `run_id`, as the UI got it.
bool durable_of(const Json& line, const Json& run_id, const char* kind) {
  return runvale(line) && line["payload"]["kind"] == "durable" &&
         line["payload"]["event"]["runId"] == run_id && line["payload"]["event"]["kind"] == kind;
}

// The desktop's own commit of a credential staged under `credential_ref`
// and `stage_id` for `input`, as its staging journal makes it: the host's answer.
Json commit_staged(Program& program, int id, const char* credential_ref, const char* stage_id,
                   const Json& input) {
  program.send(Json{{"id", id},
                    {"command", "test_agent_exchange"},
                    {"args",
                     {{"method", "commitStagedCredential"},
                      {"input",
                       {{"receipt", {{"credentialRef", credential_ref}, {"stageId", stage_id}}},
                        {"input", input}}}}}});
  return ok_of(program.reply(id));
}

// The secrets of the native host's keychain service.
std::string keychain_listing() {
  return desktop::testing::keychain_listing(std::string(credentials::kRunvaleCredentialService));
}

// Whether any of those secrets is `secret`.
bool keychain_holds(const std::string& secret) {
  return desktop::testing::keychain_holds(std::string(credentials::kRunvaleCredentialService),
                                          secret);
}

// Whether any of them holds `text`.
bool keychain_contains(const std::string& text) {
  return keychain_listing().find(text) != std::string::npos;
}

// How many items the service holds.
std::size_t keychain_items() {
  const std::string listing = keychain_listing();
  std::size_t count = 0;
  for (std::size_t at = listing.find("secret = "); at != std::string::npos;
       at = listing.find("secret = ", at + 1)) {
    if (at == 0 || listing[at - 1] == '\n') ++count;
  }
  return count;
}

// The effect run `run_id` asks the person to allow, as the UI got it; null
// when none came.
Json requested_effect(Program& program, const Json& run_id) {
  Json effect;
  program.events_until([&](const Json& line) {
    if (!durable_of(line, run_id, "effect.requested")) return false;
    effect = line["payload"]["event"]["payload"];
    return true;
  });
  return effect;
}

Json send_input(const std::string& text) {
  return Json{{"commandId", kCommandId},
              {"conversationId", "c1"},
              {"inputParts", {{{"kind", "text"}, {"text", text}}}},
              {"scopeRef", nullptr},
              {"modelProfileId", "p1"},
              {"expectedProfileRevision", "1"}};
}

// The tool results of a provider request, in the order the model got them.
std::vector<Json> tool_results(const Json& body) {
  std::vector<Json> outputs;
  for (const auto& message : body["messages"])
    if (message["role"] == "tool")
      outputs.push_back(core::parse_json(message["content"].get<std::string>()).value_or(Json()));
  return outputs;
}

// Adds the probing MCP server of the user MCP tests through the extension
// commands, as the person does; the id of the saved server.
std::string add_probe_server(Program& program, int id) {
  const std::string server = (kSourceDir / "hosts/user-mcp/tests/probe-server.mjs").string();
  const std::string operation = "6f1c2a47-8d3e-4b59-9a0c-2e7d5f1b3c85";
  auto mcp = [&](const char* op, const Json& input) {
    program.send(Json{{"id", ++id},
                      {"command", "vesko_user_mcp_command"},
                      {"args", {{"operation", op}, {"input", input}}}});
    return ok_of(program.reply(id));
  };
  mcp("configure",
      {{"operationId", operation},
       {"definition",
        {{"name", "probe"}, {"transport", "stdio"}, {"command", "node"}, {"args", {server}}}}});
  mcp("probe", {{"operationId", operation}});
  return mcp("commit", {{"operationId", operation}})["server"].value("connectorId", "");
}

// The stored tool steps of a history, as name and code.
std::vector<std::pair<std::string, Json>> stored_steps(const Json& messages) {
  std::vector<std::pair<std::string, Json>> steps;
  for (const auto& m : messages)
    if (m["role"] == "tool") steps.emplace_back(m["tool"]["toolName"], m["tool"]["code"]);
  return steps;
}

// A folder granted through the dialog: the model lists it, greps it, reads
// a note and proposes a write, which the read-only grant refuses, searches
// the web (the loopback search service) and calls a tool of the person's MCP
// server, which the native host starts in its sandbox once the person
// allowed it; granted for writing, the write waits for the person's
// confirmation and creates the file. Every result reaches the model and the
// stored transcript, and the restarted program has the conversation with its
// tool steps. Needs a Secret Service: runs under with_keyring.sh.
TEST(AgentKeyring, AConversationWorksInAGrantedFolderAndIsThereAfterARestart) {
  if (std::getenv("OSTREL_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
  TempDir dir;
  write_text(dir.path() / "notes" / "plan.md", "first line\nthe harbour opens at dawn\n");
  KeyringRun run;
  ASSERT_NO_FATAL_FAILURE(
      run.start(dir.path(), "7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e71", "sk-folder-secret-3a1f"));
  Program& program = *run.program;
  constexpr const char* kSearchRef = "7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e73";
  store_secret(kSearchRef, "tvly-search-secret-8c2d");
  commit_staged(
      program, 20, kSearchRef, "7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e74",
      {{"kind", "search-service"}, {"target", {{"kind", "create"}, {"providerId", "tavily"}}}});
  ASSERT_TRUE(program.host_ready());
  const std::string connector = add_probe_server(program, 30);
  ASSERT_FALSE(connector.empty());
  const std::string mcp_read = "mcp_" + core::digest(connector)->substr(0, 8) + "_read";
  const std::string server = (kSourceDir / "hosts/user-mcp/tests/probe-server.mjs").string();

  program.send(Json{{"dialogAnswer", {(dir.path() / "notes").string()}}});
  program.send(Json{{"id", 10},
                    {"command", "select_agent_directory"},
                    {"args", {{"conversationId", "c1"}, {"mode", "read"}}}});
  const std::string root = ok_of(program.reply(10))["canonicalRoot"];
  ASSERT_FALSE(root.empty());
  const std::string target = root + "/answer.md";
  const Json write = {{"name", "file_write"},
                      {"arguments", {{"path", target}, {"content", "written by the agent\n"}}}};
  run.provider.plan(Json::array(
      {{{"name", "directory_list"}, {"arguments", {{"path", root}}}},
       {{"name", "directory_grep"}, {"arguments", {{"path", root}, {"pattern", "harbour"}}}},
       {{"name", "file_read"}, {"arguments", {{"path", root + "/plan.md"}}}},
       write,
       {{"name", "web_search"}, {"arguments", {{"query", "harbour  hours"}}}},
       {{"name", mcp_read}, {"arguments", {{"path", server}}}}}));
  // The server's tool asks first: it may do anything its server does.
  const Json first = ok_of(program.rpc(11, "send", send_input("What is in my notes?")));
  const Json asked = requested_effect(program, first["runId"]);
  ASSERT_FALSE(asked.is_null()) << "no confirmation was asked";
  EXPECT_EQ(asked["toolName"], mcp_read);
  EXPECT_EQ(asked["input"], (Json{{"path", server}}));
  ok_of(program.rpc(
      17, "confirmEffect",
      Json{{"conversationId", "c1"}, {"effectId", asked["effectId"]}, {"approved", true}}));
  ASSERT_TRUE(program.events_until(
      [&](const Json& line) { return durable_of(line, first["runId"], "run.completed"); }));
  std::vector<Json> run_events;
  for (const auto& line : program.events)
    if (runvale(line) && line["payload"]["kind"] == "durable" &&
        line["payload"]["event"]["runId"] == first["runId"])
      run_events.push_back(line["payload"]);
  const std::vector<std::pair<std::string, Json>> expected = {
      {"directory_list", nullptr},       {"directory_grep", nullptr}, {"file_read", nullptr},
      {"file_write", "read_only_grant"}, {"web_search", nullptr},     {mcp_read, nullptr}};
  EXPECT_EQ(tool_outcomes(run_events), expected);
  EXPECT_FALSE(std::filesystem::exists(target));

  // The model was offered the server's tool beside the host's own, and got every result.
  std::vector<Json> bodies;
  for (const auto& body : run.provider.bodies())
    if (body.contains("messages")) bodies.push_back(body);
  ASSERT_EQ(bodies.size(), 2u);
  const Json& turn = bodies[1];
  std::vector<std::string> offered;
  for (const auto& tool : bodies[0]["tools"]) offered.push_back(tool["function"]["name"]);
  EXPECT_NE(std::find(offered.begin(), offered.end(), mcp_read), offered.end()) << bodies[0].dump();
  const auto outputs = tool_results(turn);
  ASSERT_EQ(outputs.size(), 6u) << turn.dump();
  EXPECT_EQ(outputs[0]["output"], "file\tplan.md\n");
  EXPECT_EQ(outputs[1]["output"], "plan.md:2:the harbour opens at dawn\n");
  EXPECT_EQ(outputs[2]["text"], "first line\nthe harbour opens at dawn\n");
  EXPECT_EQ(outputs[3], Json({{"error", "read_only_grant"}}));
  EXPECT_EQ(outputs[4]["query"], "harbour hours");
  std::vector<std::string> titles;
  for (const auto& result : outputs[4]["results"]) titles.push_back(result["title"]);
  EXPECT_EQ(titles,
            (std::vector<std::string>{"First about harbour hours", "Second about harbour hours"}));
  std::ifstream script(server);
  const std::string head = std::string(std::istreambuf_iterator<char>(script), {}).substr(0, 64);
  EXPECT_EQ(outputs[5]["text"], "read:" + head) << outputs[5].dump();
  EXPECT_EQ(outputs[5]["isError"], false);
  // The search service got the query with its own key.
  bool searched = false;
  std::ifstream requests(run.mock.path() / "requests.jsonl");
  for (std::string line; std::getline(requests, line);) {
    auto record = core::parse_json(line);
    if (!record || (*record)["path"] != "/search") continue;
    auto body = core::parse_json((*record)["body"].get<std::string>());
    searched = body && (*body)["query"] == "harbour hours";
  }
  EXPECT_TRUE(searched);

  // A remembered folder is re-granted only as far as it was; writing needs the dialog again.
  program.send(Json{{"id", 12},
                    {"command", "approve_agent_directory"},
                    {"args", {{"conversationId", "c1"}, {"path", root}, {"mode", "readWrite"}}}});
  EXPECT_EQ(program.reply(12)->value("error", Json()), "scope_denied");
  program.send(Json{{"dialogAnswer", {(dir.path() / "notes").string()}}});
  program.send(Json{{"id", 16},
                    {"command", "select_agent_directory"},
                    {"args", {{"conversationId", "c1"}, {"mode", "readWrite"}}}});
  EXPECT_EQ(ok_of(program.reply(16))["mode"], "readWrite");
  run.provider.plan(Json::array({write}));
  const Json sent = ok_of(program.rpc(13, "send", send_input("Write it down.")));
  const Json effect = requested_effect(program, sent["runId"]);
  ASSERT_FALSE(effect.is_null()) << "no confirmation was asked";
  EXPECT_EQ(effect["toolName"], "file_write");
  EXPECT_FALSE(std::filesystem::exists(target)) << "written before the person answered";
  ok_of(program.rpc(
      14, "confirmEffect",
      Json{{"conversationId", "c1"}, {"effectId", effect["effectId"]}, {"approved", true}}));
  EXPECT_TRUE(program.events_until(
      [&](const Json& line) { return durable_of(line, sent["runId"], "run.completed"); }));
  std::ifstream written(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "written by the agent\n");
  const auto last = tool_results(run.provider.bodies().back());
  EXPECT_EQ(last, (std::vector<Json>{{{"bytes", 21}, {"created", true}}}));

  // The transcript holds both turns with their tool steps and what each gave.
  const Json history = ok_of(
      program.rpc(15, "readHistory", Json{{"conversationId", "c1"}, {"limit", 50}}))["messages"];
  auto steps = expected;
  steps.emplace_back("file_write", nullptr);
  EXPECT_EQ(stored_steps(history), steps) << history.dump();
  std::vector<std::string> roles;
  for (const auto& m : history) roles.push_back(m["role"]);
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "tool", "tool", "tool", "tool", "tool", "tool",
                                             "assistant", "user", "tool", "assistant"}));
  EXPECT_NE(history[5]["tool"]["outputText"].get<std::string>().find("First about harbour hours"),
            std::string::npos);
  EXPECT_NE(history[6]["tool"]["outputText"].get<std::string>().find("read:"), std::string::npos);
  EXPECT_TRUE(program.finish());

  auto settings = run.provider.settings();
  ASSERT_NO_FATAL_FAILURE(add_keyring_session(settings));
  Program again(program_environment(dir.path(), settings));
  EXPECT_EQ(
      ok_of(again.rpc(1, "readHistory", Json{{"conversationId", "c1"}, {"limit", 50}}))["messages"],
      history);
  expect_ended_with_its_hosts(again, dir.path());
}

// The UI's call of the runtime's user MCP operation `op`, as invocation `id`.
std::optional<Json> user_mcp(Program& program, int id, const char* op, const Json& input) {
  program.send(Json{{"id", id},
                    {"command", "vesko_user_mcp_command"},
                    {"args", {{"operation", op}, {"input", input}}}});
  return program.reply(id);
}

// A user MCP server that needs a key: the key typed into the extension
// settings is staged through the desktop into the keychain for the server's
// credential connector id and committed to the server's owner as a handle;
// the native host hands it to the server, and the model's call of the
// server's tool sees only "[redacted]" where the server echoed it.
// Needs a Secret Service: runs under with_keyring.sh.
TEST(AgentKeyring, AUserMcpServerThatNeedsAKeyGetsItFromTheKeychainOnly) {
  if (std::getenv("OSTREL_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
  constexpr const char* kKey = "sk-mcp-server-key-7f3e";
  TempDir dir;
  KeyringRun run;
  ASSERT_NO_FATAL_FAILURE(
      run.start(dir.path(), "7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e79", "sk-mcp-model-secret-1c4a"));
  Program& program = *run.program;
  ASSERT_TRUE(program.host_ready());
  int id = 30;
  auto mcp = [&](const char* op, const Json& input) { return user_mcp(program, ++id, op, input); };
  const std::string server = (kSourceDir / "hosts/user-mcp/tests/probe-server.mjs").string();
  const std::string operation = "6f1c2a47-8d3e-4b59-9a0c-2e7d5f1b3c86";
  const Json configured = ok_of(mcp("configure", {{"operationId", operation},
                                                  {"definition",
                                                   {{"name", "keyed"},
                                                    {"transport", "stdio"},
                                                    {"command", "node"},
                                                    {"args", {server}},
                                                    {"auth", "token"},
                                                    {"tokenEnv", "PROBE_KEY"}}}}));
  EXPECT_EQ(mcp("probe", {{"operationId", operation}})->value("error", Json()),
            "USER_MCP_AUTH_REQUIRED");
  program.send(Json{{"id", ++id},
                    {"command", "stage_credential"},
                    {"args",
                     {{"secret", kKey},
                      {"input",
                       {{"kind", "connector"},
                        {"target",
                         {{"connectorId", configured["credentialConnectorId"]},
                          {"expectedRevision", configured["credentialRevision"]},
                          {"settings", Json::object()}}}}}}}});
  ok_of(program.reply(id));
  ok_of(mcp("probe", {{"operationId", operation}}));
  const Json saved = ok_of(mcp("commit", {{"operationId", operation}}))["server"];
  EXPECT_EQ(saved["hasKey"], true);
  EXPECT_EQ(saved.dump().find(kKey), std::string::npos);

  ok_of(program.rpc(++id, "setPermissionMode", Json{{"conversationId", "c1"}, {"mode", "full"}}));
  const std::string tool =
      "mcp_" + core::digest(saved["connectorId"].get<std::string>())->substr(0, 8) + "_env";
  run.provider.plan(Json::array({{{"name", tool}, {"arguments", Json::object()}}}));
  auto events = send_turn(program, run.subscription, ++id, "What does the server see?");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"]["kind"], "run.completed") << events.back().dump();
  const auto results = tool_results(run.provider.bodies().back());
  ASSERT_EQ(results.size(), 1u);
  const auto seen = core::parse_json(results[0]["text"].get<std::string>());
  ASSERT_TRUE(seen) << results[0].dump();
  EXPECT_EQ((*seen)["PROBE_KEY"], "[redacted]");
  for (const auto& body : run.provider.bodies())
    EXPECT_EQ(body.dump().find(kKey), std::string::npos) << "the key reached the model";

  // A new key for the saved server takes the old one's place in the keychain.
  constexpr const char* kNewKey = "sk-mcp-server-key-9d21";
  EXPECT_TRUE(keychain_holds(kKey));
  program.send(Json{{"id", ++id},
                    {"command", "stage_credential"},
                    {"args",
                     {{"secret", kNewKey},
                      {"input",
                       {{"kind", "connector"},
                        {"target",
                         {{"connectorId", saved["credentialConnectorId"]},
                          {"expectedRevision", saved["credentialRevision"]},
                          {"settings", Json::object()}}}}}}}});
  ok_of(program.reply(id));
  EXPECT_TRUE(keychain_holds(kNewKey));
  EXPECT_FALSE(keychain_holds(kKey)) << "the replaced key stayed in the keychain";

  // A removal that names no server keeps the key; removing the server deletes it.
  EXPECT_EQ(ok_of(program.rpc(++id, "deleteConnectorConfiguration",
                              Json{{"connectorId", "user.mcp.0123456789abcdef.connector"},
                                   {"revision", "2"}}))["deleted"],
            false);
  EXPECT_TRUE(keychain_holds(kNewKey));
  EXPECT_EQ(ok_of(program.rpc(++id, "deleteConnectorConfiguration",
                              Json{{"connectorId", saved["credentialConnectorId"]},
                                   {"revision", "2"}}))["deleted"],
            true);
  EXPECT_EQ(ok_of(mcp("info", Json::object()))["servers"], Json::array());
  EXPECT_FALSE(keychain_holds(kNewKey)) << "the removed server's key stayed in the keychain";
  expect_ended_with_its_hosts(program, dir.path());
}

// The loopback authorization server and MCP server of oauth-servers.mjs;
// `ask` sends it one command and returns its answer.
class OAuthServers {
 public:
  OAuthServers() { url_ = script_.next().value("url", ""); }
  const std::string& url() const { return url_; }
  Json ask(const Json& command) { return script_.ask(command); }

 private:
  NodeScript script_{{(kSourceDir / "hosts/user-mcp/tests/oauth-servers.mjs").string()}};
  std::string url_;
};

// A remote MCP server that signs in with OAuth, as a person adds it in
// Settings: the sign-in page opened through the opener, the browser's
// redirect to the runtime's loopback listener, the tokens kept by the
// native host alone; then a turn whose model calls the server's tool, a
// refused token refreshed, and the server removed with its sign-in.
TEST(AgentKeyring, ARemoteMcpServerIsSignedInInTheBrowserAndItsToolReachesTheModel) {
  if (std::getenv("OSTREL_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
  TempDir dir;
  OAuthServers servers;
  ASSERT_FALSE(servers.url().empty());
  KeyringRun run;
  ASSERT_NO_FATAL_FAILURE(
      run.start(dir.path(), "7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e7a", "sk-mcp-model-secret-8e2d"));
  Program& program = *run.program;
  ASSERT_TRUE(program.host_ready());
  int id = 30;
  auto mcp = [&](const char* op, const Json& input) { return user_mcp(program, ++id, op, input); };
  const auto definition = [&](const char* name) {
    return Json{{"name", name}, {"transport", "http"}, {"url", servers.url()}, {"auth", "oauth"}};
  };
  // A sign-in cancelled before the browser came back: what its first step
  // kept under its handle goes, item and all, so the model key is alone again.
  ASSERT_EQ(keychain_items(), 1u);
  const std::string cancelled = "5c1e9a37-2b4d-4f60-8e7a-9d3c2b1a0f4e";
  ok_of(mcp("configure", {{"operationId", cancelled}, {"definition", definition("stopped")}}));
  ok_of(mcp("probe", {{"operationId", cancelled}, {"authorization", "begin"}}));
  EXPECT_EQ(keychain_items(), 2u);
  ok_of(mcp("cancel", {{"operationId", cancelled}}));
  EXPECT_TRUE(eventually([] { return keychain_items() == 1; }))
      << "the cancelled sign-in left an item in the keychain";
  ok_of(mcp("discard", {{"operationId", cancelled}}));

  const std::string operation = "8a2d4c61-5e7f-4a90-b1c3-d4e5f6a7b8c9";
  ok_of(mcp("configure", {{"operationId", operation}, {"definition", definition("remote")}}));
  const Json begun = ok_of(mcp("probe", {{"operationId", operation}, {"authorization", "begin"}}));
  const std::string address = begun.value("authorizationUrl", "");
  ASSERT_NE(address.find("code_challenge_method=S256"), std::string::npos) << begun.dump();
  program.send(Json{{"id", ++id}, {"command", "open_external_url"}, {"args", {{"url", address}}}});
  EXPECT_TRUE(ok_of(program.reply(id)).is_null());
  const int waiting = ++id;
  program.send(Json{{"id", waiting},
                    {"command", "vesko_user_mcp_command"},
                    {"args",
                     {{"operation", "probe"},
                      {"input", {{"operationId", operation}, {"authorization", "wait"}}}}}});
  const Json landed = servers.ask(Json{{"browse", address}});
  EXPECT_EQ(landed["status"], 200) << landed.dump();
  const Json probed = ok_of(program.reply(waiting));
  ASSERT_EQ(probed["tools"].size(), 1u) << probed.dump();
  const Json saved = ok_of(mcp("commit", {{"operationId", operation}}))["server"];
  EXPECT_EQ(saved["signedIn"], true);

  ok_of(program.rpc(++id, "setPermissionMode", Json{{"conversationId", "c1"}, {"mode", "full"}}));
  const std::string tool =
      "mcp_" + core::digest(saved["connectorId"].get<std::string>())->substr(0, 8) + "_whoami";
  // The first call with the tokens of the sign-in; the second after they were refused.
  for (const char* text : {"Who am I?", "And now?"}) {
    if (std::string(text) == "And now?") servers.ask(Json{{"expire", true}});
    run.provider.plan(Json::array({{{"name", tool}, {"arguments", Json::object()}}}));
    auto events = send_turn(program, run.subscription, ++id, text);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"]["kind"], "run.completed") << events.back().dump();
    const auto results = tool_results(run.provider.bodies().back());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["text"], "token:[redacted]") << results[0].dump();
  }
  const Json state = servers.ask(Json{{"state", true}});
  EXPECT_EQ(state["grants"], Json::array({"authorization_code", "refresh_token"}));
  ASSERT_EQ(state["calls"].size(), 2u);
  EXPECT_NE(state["calls"][0], state["calls"][1]);

  // No token, client secret or verifier reached the model, the transcript or the UI.
  auto history = program.rpc(++id, "readHistory", Json{{"conversationId", "c1"}, {"limit", 50}});
  std::string seen = ok_of(history).dump() + ok_of(mcp("info", Json::object())).dump();
  for (const auto& body : run.provider.bodies()) seen += body.dump();
  for (const auto& line : program.events) seen += line.dump();
  for (const auto& secret : state["issued"])
    EXPECT_EQ(seen.find(secret.get<std::string>()), std::string::npos)
        << "a secret left the native host";
  const std::string refresh = state["issued"].back().get<std::string>();
  EXPECT_TRUE(keychain_contains(refresh));

  ok_of(mcp("discard", {{"connectorId", saved["connectorId"]}}));
  EXPECT_EQ(ok_of(mcp("info", Json::object()))["servers"], Json::array());
  EXPECT_FALSE(keychain_contains(refresh)) << "the removed server's sign-in stayed in the keychain";
  EXPECT_EQ(keychain_items(), 1u) << "the removed server's handle kept an item";
  EXPECT_EQ(servers.ask(Json{{"state", true}})["revoked"].size(), 2u);
  expect_ended_with_its_hosts(program, dir.path());
}

// The publishing connector end to end: its staged credential committed to
// the extension runtime, a project bound under the name the service gives
// (a connector run through the desktop's runner, the native host's
// connector mode and its worker, against a loopback service), and a turn
// whose model publishes a page there once the person allowed it. Needs a
// Secret Service: runs under with_keyring.sh.
TEST(AgentKeyring, APageIsPublishedThroughTheBoundConnectorOnceAllowed) {
  if (std::getenv("OSTREL_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
  constexpr const char* kPages = "ostrel.edgeone.connector.pages";
  constexpr const char* kModelRef = "7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e75";
  constexpr const char* kConnectorRef = "7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e76";
  constexpr const char* kConnectorSecret = "edgeone-secret-5e1a";
  TempDir dir;
  // Beside the program's folder, so that neither is a host left behind.
  TempDir mock;
  ProviderMock provider{mock.path()};
  native_host::testing::ConnectorService service(mock.path() / "service");
  ASSERT_TRUE(service.running());
  std::ofstream(mock.path() / "service" / "answers.json")
      << R"({"/v1/project":{"project":{"name":"Docs","area":"overseas"}}})";
  // The program of an install tree whose connector worker reaches the loopback service.
  const auto endpoints = dir.path() / "edgeone-endpoints.json";
  std::ofstream(endpoints) << Json{
      {"global", service.url("/v1")},
      {"china", "https://127.0.0.1:1/v1"},
      {"caFile",
       "edgeone-ca.pem"}}.dump();
  desktop::testing::make_install_tree(dir.path());
  desktop::testing::copy_runtime_folder(
      dir.path() / "lib" / "ostrel",
      {{"edgeone-endpoints.json", endpoints}, {"edgeone-ca.pem", service.ca_file()}});
  store_secret(kModelRef, "sk-connector-turn-2b7e");
  store_secret(kConnectorRef, kConnectorSecret);
  auto settings = provider.settings();
  ASSERT_NO_FATAL_FAILURE(add_keyring_session(settings));
  Program program(program_environment(dir.path(), settings),
                  (dir.path() / "bin" / "ostrel-desktop").string());
  ASSERT_FALSE(open_conversation(program, kModelRef).is_null());
  ASSERT_TRUE(program.host_ready());

  const Json committed =
      commit_staged(program, 20, kConnectorRef, "7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e77",
                    {{"kind", "connector"},
                     {"target",
                      {{"connectorId", kPages},
                       {"expectedRevision", "0"},
                       {"settings", {{"region", "global"}}}}}});
  EXPECT_EQ(committed["committed"], true);
  const Json bound = ok_of(program.rpc(21, "bindConnectorProject",
                                       Json{{"connectorId", kPages},
                                            {"revision", "1"},
                                            {"projectId", "p-1"},
                                            {"environment", "Production"},
                                            {"contentScope", "dedicated-docs"}}));
  EXPECT_EQ(bound["target"]["projectName"], "Docs") << bound.dump();
  const Json configuration =
      ok_of(program.rpc(22, "getConnectorConfiguration", Json{{"connectorId", kPages}}));
  EXPECT_EQ(configuration["revision"], "2");
  EXPECT_EQ(configuration["target"], bound["target"]);
  EXPECT_EQ(configuration.dump().find(kConnectorRef), std::string::npos);

  provider.plan(
      Json::array({{{"name", "site_publish"}, {"arguments", {{"html", "<h1>Harbour</h1>"}}}}}));
  const Json sent = ok_of(program.rpc(23, "send", send_input("Publish it.")));
  const Json effect = requested_effect(program, sent["runId"]);
  ASSERT_FALSE(effect.is_null()) << "no confirmation was asked";
  EXPECT_EQ(effect["toolName"], "site_publish");
  EXPECT_FALSE(service.wait_event("request", "/v1/deploy", std::chrono::milliseconds(0)))
      << "published before the person answered";
  ok_of(program.rpc(
      24, "confirmEffect",
      Json{{"conversationId", "c1"}, {"effectId", effect["effectId"]}, {"approved", true}}));
  ASSERT_TRUE(program.events_until(
      [&](const Json& line) { return durable_of(line, sent["runId"], "run.completed"); }));

  // The service got the page with the connector's own key, without the lineage.
  const auto results = tool_results(provider.bodies().back());
  ASSERT_EQ(results.size(), 1u);
  const Json& published = results[0];
  EXPECT_EQ(published["operation"], "deploy") << published.dump();
  EXPECT_EQ(published["result"]["path"], "/v1/deploy");
  EXPECT_EQ(published["result"]["auth"], std::string("Bearer ") + kConnectorSecret);
  const Json& body = published["result"]["body"];
  EXPECT_EQ(body["files"], Json::parse(R"([{"path":"index.html","base64":")" +
                                       core::base64_encode("<h1>Harbour</h1>") + "\"}]"));
  EXPECT_EQ(body["target"]["projectName"], "Docs");
  EXPECT_FALSE(body.contains("lineage"));

  // A cancelled run stops the operation it waited on: the connector's
  // lineage is fenced, so the desktop's runner kills its child, which cuts
  // the exchange with the service long before the runner's own deadline.
  std::ofstream(mock.path() / "service" / "answers.json")
      << R"({"/v1/project":{"project":{"name":"Docs","area":"overseas"}},)"
      << R"("/v1/observe":{"delayMs":600000}})";
  provider.plan(Json::array({{{"name", "site_status"}, {"arguments", Json::object()}}}));
  const Json waiting = ok_of(program.rpc(25, "send", send_input("Is it online?")));
  ASSERT_TRUE(service.wait_event("request", "/v1/observe", std::chrono::seconds(60)));
  ok_of(program.rpc(26, "cancel", Json{{"commandId", kCommandId}, {"runId", waiting["runId"]}}));
  ASSERT_TRUE(program.events_until(
      [&](const Json& line) { return durable_of(line, waiting["runId"], "run.failed"); }));
  EXPECT_TRUE(service.wait_event("cut", "/v1/observe", std::chrono::seconds(60)))
      << "the operation outlived its run";
  const Json fenced =
      ok_of(program.rpc(27, "getConnectorConfiguration", Json{{"connectorId", kPages}}));
  EXPECT_EQ(fenced["lineage"]["generation"], configuration["lineage"]["generation"]);
  EXPECT_NE(fenced["lineage"]["fenceToken"], configuration["lineage"]["fenceToken"]);
  EXPECT_EQ(fenced["target"], configuration["target"]);

  // A refused removal keeps the connector's key; its removal deletes it.
  const auto held = [&] { return keychain_holds(kConnectorSecret); };
  const auto refused = program.rpc(28, "deleteConnectorConfiguration",
                                   Json{{"connectorId", kPages}, {"revision", "1"}});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->contains("error")) << refused->dump();
  EXPECT_TRUE(held());
  EXPECT_EQ(ok_of(program.rpc(
                29, "deleteConnectorConfiguration",
                Json{{"connectorId", kPages}, {"revision", fenced["revision"]}}))["deleted"],
            true);
  EXPECT_FALSE(held()) << "the removed connector's key stayed in the keychain";
  EXPECT_EQ(ok_of(program.rpc(30, "getConnectorConfiguration",
                              Json{{"connectorId", kPages}}))["connected"],
            false);
  expect_ended_with_its_hosts(program, dir.path());
}

// The agent host killed while the model still thinks: the desktop answers
// its calls with "host_unavailable", the native host under it ends, and the
// next program finds every message stored before.
// Needs a Secret Service: runs under with_keyring.sh.
TEST(AgentKeyring, AKilledAgentHostMidTurnIsReportedAndLeavesTheStoredMessages) {
  if (std::getenv("OSTREL_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
  TempDir dir;
  KeyringRun run;
  ASSERT_NO_FATAL_FAILURE(
      run.start(dir.path(), "7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e72", "sk-killed-secret-5d2e"));
  Program& program = *run.program;
  std::ofstream(run.mock.path() / "plan.json") << R"({"first":[],"answer":"kept"})";
  auto first = send_turn(program, run.subscription, 10, "First question");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back()["event"]["kind"], "run.completed");

  std::ofstream(run.mock.path() / "plan.json")
      << R"({"first":[],"answer":"never","delayMs":600000})";
  const Json sent = ok_of(program.rpc(11, "send", send_input("Second question")));
  // The model has the question when the host dies.
  EXPECT_TRUE(
      eventually([&] { return run.provider.bodies().size() == 2; }, std::chrono::seconds(60)));
  std::vector<int> hosts;
  for (int pid : processes_with((dir.path() / "data").string()))
    if (read_proc(pid, "cmdline").find("agent-host.mjs") != std::string::npos) hosts.push_back(pid);
  ASSERT_EQ(hosts.size(), 1u);
  ASSERT_EQ(::kill(hosts.front(), SIGKILL), 0);

  int id = 12;
  EXPECT_TRUE(eventually(
      [&] {
        auto reply = program.rpc(++id, "listConversations", Json::object());
        return reply && reply->value("error", Json()) == "host_unavailable";
      },
      std::chrono::seconds(60)));
  EXPECT_TRUE(eventually([&] {
    return processes_with((dir.path() / "data" / "agent-host").string()).empty();
  })) << "the native host outlived its agent host";
  EXPECT_TRUE(program.finish());
  EXPECT_TRUE(eventually([&] { return processes_with(dir.path().string()).empty(); }));

  auto settings = run.provider.settings();
  ASSERT_NO_FATAL_FAILURE(add_keyring_session(settings));
  Program again(program_environment(dir.path(), settings));
  const Json messages =
      ok_of(again.rpc(1, "readHistory", Json{{"conversationId", "c1"}, {"limit", 10}}))["messages"];
  ASSERT_EQ(messages.size(), 3u) << messages.dump();
  EXPECT_EQ(messages[0]["text"], "First question");
  EXPECT_EQ(messages[1]["text"], "kept");
  EXPECT_EQ(messages[2]["text"], "Second question");
  expect_ended_with_its_hosts(again, dir.path());
}

// The agent host killed while a tool of the person's MCP server runs: the
// run ends for the UI with "run.failed" ("host_unavailable"), and the
// server's sandboxed run ends with it rather than at the call's deadline.
// Needs a Secret Service: runs under with_keyring.sh.
TEST(AgentKeyring, AKilledAgentHostEndsItsRunAndItsServersCallAtOnce) {
  if (std::getenv("OSTREL_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
  if (!std::filesystem::exists("/usr/bin/bwrap")) GTEST_SKIP() << "no bubblewrap";
  TempDir dir;
  KeyringRun run;
  ASSERT_NO_FATAL_FAILURE(
      run.start(dir.path(), "7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e75", "sk-killed-mcp-secret-2b7d"));
  Program& program = *run.program;
  ASSERT_TRUE(program.host_ready());
  const std::string connector = add_probe_server(program, 30);
  ASSERT_FALSE(connector.empty());
  const std::string server = (kSourceDir / "hosts/user-mcp/tests/probe-server.mjs").string();
  ok_of(program.rpc(40, "setPermissionMode", Json{{"conversationId", "c1"}, {"mode", "full"}}));
  run.provider.plan(
      Json::array({{{"name", "mcp_" + core::digest(connector)->substr(0, 8) + "_sleep"},
                    {"arguments", Json::object()}}}));
  const Json sent = ok_of(program.rpc(41, "send", send_input("Wait for the server.")));
  ASSERT_TRUE(eventually([&] { return !processes_with(server).empty(); }))
      << "the server's tool never ran";
  std::vector<int> hosts;
  for (int pid : processes_with((dir.path() / "data").string()))
    if (read_proc(pid, "cmdline").find("agent-host.mjs") != std::string::npos) hosts.push_back(pid);
  ASSERT_EQ(hosts.size(), 1u);
  ASSERT_EQ(::kill(hosts.front(), SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();

  // Well inside the call's own 65 s deadline.
  EXPECT_TRUE(eventually([&] { return processes_with(server).empty(); }, std::chrono::seconds(20)))
      << "the server's call outlived its agent host";
  std::cout << "  server gone "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - killed)
                   .count()
            << " ms after the kill\n";
  EXPECT_TRUE(program.events_until([&](const Json& line) {
    return durable_of(line, sent["runId"], "run.failed") &&
           line["payload"]["event"]["payload"]["code"] == "host_unavailable";
  })) << "the run in flight never ended for the UI";
  EXPECT_TRUE(program.finish());
  EXPECT_TRUE(eventually([&] { return processes_with(dir.path().string()).empty(); }));
}

}  // namespace
}  // namespace ostrel::desktop::agent
