#pragma once
// Test support: the real program driven line by line with the feed
// extension enabled and a feed session open, as the capture and web-clip
// program tests run it: its data and home under the test's root, the test
// connect-to setting pointing the feed's hosts at loopback.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "apps/desktop/tests/live_driver.hpp"
#include "platform/core/child_process.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop::feeds::testing {

class FeedProgram {
 public:
  FeedProgram(const std::filesystem::path& root, const std::string& connect_to,
              std::vector<core::EnvironmentVariable> extra = {})
      : driver_(environment(root, connect_to, std::move(extra)),
                desktop::testing::LiveOptions{.program = (root / "bin" / "ostrel-desktop").string(),
                                              .stderr_mode = core::Stdio::null,
                                              .bound = std::chrono::seconds(120)}) {
    using core::Json;
    for (Json line = driver_.next_line(); !line.is_null(); line = driver_.next_line())
      if (line.value("event", Json()) == "vesko-host-ready") break;
    activate();
  }

  // The feed enabled in the runtime and a view session opened on it.
  void activate() {
    using core::Json;
    session_.clear();
    Json reply = switch_feed("enable");
    Json tuple;
    for (const auto& app : reply.value("ok", Json::object()).value("applications", Json::array()))
      if (app.value("packageId", "") == "ostrel.feed") tuple = app.value("activeTuple", Json());
    Json opened = ok("feed.session.open", {{"activeTuple", tuple}});
    if (opened.is_object()) session_ = opened.value("sessionRef", "");
  }
  // The runtime's action on the feed application ("enable" or "disable"); its reply.
  core::Json switch_feed(const std::string& type) {
    return call("vesko_rpc_v1",
                {{"method", "action"},
                 {"input",
                  {{"action",
                    {{"type", type},
                     {"extensionId", "ostrel.feed"},
                     {"idempotencyKey", type + "-feed-" + std::to_string(id_)}}}}}});
  }

  core::Json call(const std::string& command, const core::Json& args) {
    return driver_.call(++id_, command, args, nullptr, "main");
  }
  // A feed method in the open session; its reply.
  core::Json rpc(const std::string& method, core::Json input) {
    if (!session_.empty()) input["sessionRef"] = session_;
    return call("feed_rpc", {{"method", method}, {"input", input}});
  }
  // The same, expected to succeed; its answer.
  core::Json ok(const std::string& method, const core::Json& input) {
    core::Json reply = rpc(method, input);
    EXPECT_TRUE(reply.contains("ok")) << method << " -> " << reply.dump().substr(0, 400);
    return reply.value("ok", core::Json());
  }
  // `vault` made and picked through the dialog; the pick's reply.
  core::Json pick(const std::filesystem::path& vault) {
    std::filesystem::create_directories(vault);
    driver_.send_line(core::Json{{"dialogAnswer", {vault.string()}}});
    return call("knowledge_pick_vault", core::Json::object());
  }
  // Sends a promote without waiting for its answer.
  void send_promote(const std::string& id, const std::string& signal, const std::string& recent) {
    driver_.send_line(core::Json{
        {"id", id},
        {"command", "feed_rpc"},
        {"args",
         {{"method", "feed.capture.promote"},
          {"input", {{"sessionRef", session_}, {"signalId", signal}, {"recentId", recent}}}}},
        {"window", "main"}});
  }
  // Reads lines until the event `name`; its payload, null when the output ended.
  core::Json event(const std::string& name) {
    for (core::Json line = driver_.next_line(); !line.is_null(); line = driver_.next_line())
      if (line.value("event", core::Json()) == name) return line.value("payload", core::Json());
    return nullptr;
  }
  pid_t pid() const { return driver_.pid(); }
  bool finish() { return driver_.finish(); }

 private:
  static std::vector<core::EnvironmentVariable> environment(
      const std::filesystem::path& root, const std::string& connect_to,
      std::vector<core::EnvironmentVariable> extra) {
    std::vector<core::EnvironmentVariable> env = {{"PATH", "/usr/bin:/bin"},
                                                  {"HOME", (root / "home").string()},
                                                  {"OSTREL_APP_DATA_DIR", (root / "data").string()},
                                                  {"OSTREL_TEST_CONNECT_TO", connect_to}};
    for (auto& e : extra) env.push_back(std::move(e));
    return env;
  }

  desktop::testing::LiveDriver driver_;
  std::string session_;
  int id_ = 0;
};

}  // namespace ostrel::desktop::feeds::testing
