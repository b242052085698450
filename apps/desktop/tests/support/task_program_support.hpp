#pragma once
// The whole program for document task tests: the real agent host, native
// host and extension runtime host, driven line by line on the headless
// backend, and the small helpers the program tests share.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "apps/desktop/tests/chat_stream_fake.hpp"
#include "apps/desktop/tests/live_driver.hpp"
#include "apps/desktop/tests/runtime_test_support.hpp"
#include "platform/core/child_process.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/json.hpp"
#include "platform/network/tests/https_fake.hpp"

namespace ostrel::desktop::tasks::testing {

using core::Json;

class Program {
 public:
  // `program`: another build of the program (an install tree's), else the build's own.
  explicit Program(std::vector<core::EnvironmentVariable> environment,
                   std::string program = OSTREL_DESKTOP_EXE)
      : driver_(std::move(environment),
                desktop::testing::LiveOptions{.program = std::move(program),
                                              .stderr_mode = core::Stdio::null,
                                              .bound = std::chrono::seconds(90)}) {}

  void send(const Json& line) { driver_.send_line(line); }

  Json call(const std::string& command, Json args, const char* window = "main") {
    return reply(start(command, std::move(args), window));
  }

  // A command sent without waiting for its reply: its id.
  int start(const std::string& command, Json args, const char* window = "main") {
    const int id = ++next_id_;
    send(Json{{"id", id}, {"command", command}, {"args", std::move(args)}, {"window", window}});
    return id;
  }

  Json reply(int id) {
    if (auto it = replies_.find(id); it != replies_.end()) return it->second;
    for (Json line = driver_.next_line(); !line.is_null(); line = driver_.next_line()) {
      if (line.value("id", Json()) == id) return line;
      if (line.contains("event")) events.push_back(line);
      if (line.contains("id") && line["id"].is_number_integer()) replies_[line["id"]] = line;
    }
    return Json{{"error", "no reply"}};
  }

  // The first event of that name not yet taken.
  Json take_event(const std::string& name) {
    if (!event_seen(name)) return Json();
    for (auto it = events.begin(); it != events.end(); ++it)
      if (it->value("event", Json()) == name) {
        Json found = *it;
        events.erase(it);
        return found;
      }
    return Json();
  }

  bool event_seen(const std::string& name) {
    for (const auto& seen : events)
      if (seen.value("event", Json()) == name) return true;
    for (Json line = driver_.next_line(); !line.is_null(); line = driver_.next_line()) {
      if (!line.contains("event")) {
        if (line.contains("id") && line["id"].is_number_integer()) replies_[line["id"]] = line;
        continue;
      }
      events.push_back(line);
      if (line["event"] == name) return true;
    }
    return false;
  }

  bool finish() { return driver_.finish(); }
  pid_t pid() const { return driver_.pid(); }
  // Ends the program as a crash would; its hosts end with their input.
  void kill() {
    if (driver_.running()) {
      (void)::kill(driver_.pid(), SIGKILL);
      (void)driver_.finish();
    }
  }
  std::vector<Json> events;

 protected:
  desktop::testing::LiveDriver& driver() { return driver_; }

 private:
  desktop::testing::LiveDriver driver_;
  int next_id_ = 0;
  std::map<int, Json> replies_;
};

inline std::vector<core::EnvironmentVariable> environment_for(
    const std::filesystem::path& root, std::vector<core::EnvironmentVariable> extra = {}) {
  std::filesystem::create_directories(root / "home");
  std::vector<core::EnvironmentVariable> environment = {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", (root / "home").string()},
      {"OSTREL_APP_DATA_DIR", (root / "data").string()},
      {"OSTREL_TEST_COMMANDS", "1"}};
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string digest_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return core::content_hash(bytes);
}

inline const Json& ok(const Json& reply) {
  EXPECT_TRUE(reply.contains("ok")) << reply.dump().substr(0, 400);
  static const Json none;
  return reply.contains("ok") ? reply["ok"] : none;
}

inline std::string error_of(const Json& reply) { return reply.value("error", std::string("<ok>")); }

// Stores `secret` under `handle` through the native host's private pipe, as
// the desktop's credential store does.
inline void store_secret(const std::string& handle, const std::string& secret) {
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

// The reader application of the extension runtime activated, so the reader
// has its activation digest.
inline void activate_reader(Program& program) {
  ASSERT_TRUE(program.event_seen("vesko-host-ready"));
  Json enabled = program.call("vesko_rpc_v1", Json{{"method", "action"},
                                                   {"input",
                                                    {{"action",
                                                      {{"type", "enable"},
                                                       {"extensionId", "ostrel.reader"},
                                                       {"idempotencyKey", "reader-1"}}}}}});
  ASSERT_TRUE(enabled.contains("ok")) << enabled.dump().substr(0, 300);
}

// The variables of the keyring session and the loopback provider that the
// program passes on to its hosts; empty when one is missing.
inline std::vector<core::EnvironmentVariable> keyring_settings() {
  std::vector<core::EnvironmentVariable> settings;
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "OSTREL_TEST_CONNECT_TO",
                           "OSTREL_TEST_CA_FILE"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) return {};
    settings.push_back({name, value});
  }
  return settings;
}

// The "openai" service on `credential_ref` and the profile "p1", as the
// agent settings configure them.
inline void configure_model(Program& program, const char* credential_ref,
                            const char* service_config_id, const char* command_id) {
  ok(program.call("test_agent_exchange", Json{{"method", "commitStagedCredential"},
                                              {"input",
                                               {{"receipt", {{"credentialRef", credential_ref}}},
                                                {"input",
                                                 {{"kind", "service"},
                                                  {"modelServiceId", "openai"},
                                                  {"serviceConfigId", service_config_id}}}}}}));
  ok(program.call("agent_rpc", Json{{"method", "saveModelProfile"},
                                    {"input",
                                     {{"kind", "service"},
                                      {"commandId", command_id},
                                      {"serviceConfigId", service_config_id},
                                      {"expectedServiceRevision", "1"},
                                      {"modelId", "gpt-4o-mini"},
                                      {"mode", "production"},
                                      {"profileId", "p1"}}}}));
}

// The provider streams `pieces`, each `delay_ms` after the one before.
inline void stream_answer(const std::vector<std::string>& pieces, int delay_ms) {
  desktop::testing::stream_chat_answer(pieces, delay_ms, "chatcmpl-task");
}

// A Word document of `paragraphs` (the first a heading) written at `path` by
// Python's zipfile, as another producer would write it; its bytes.
inline std::string write_docx(const std::filesystem::path& path,
                              const std::vector<std::string>& paragraphs) {
  std::string body;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    body += i == 0 ? "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr>" : "<w:p>";
    body += "<w:r><w:t xml:space=\"preserve\">" + paragraphs[i] + "</w:t></w:r></w:p>";
  }
  const std::string xml =
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:body>" +
      body + "</w:body></w:document>";
  std::filesystem::create_directories(path.parent_path());
  core::Command command;
  command.program = "/usr/bin/python3";
  command.args = {"-c",
                  "import sys, zipfile\n"
                  "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                  "z.writestr('[Content_Types].xml', '<Types/>')\n"
                  "z.writestr('word/document.xml', sys.argv[2])\n"
                  "z.close()\n",
                  path.string(), xml};
  auto child = core::Child::spawn(command);
  if (!child || !child->wait()) return {};
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace ostrel::desktop::tasks::testing
