// The real program receives files to open three ways: on its own command
// line, from a second launch, and from the session bus (the system handing
// it files). Without a reader yet, each lands in the open-path inbox with
// its origin; the test sees the inbox through the file the test-command
// mode mirrors it into.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/core/child_process.hpp"
#include "platform/core/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostrel::core::Json;

std::optional<Json> read_json(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = ostrel::core::parse_json(ss.str());
  if (!doc) return std::nullopt;
  return *doc;
}

// Polls until done(doc) holds for the file's JSON; the last document read.
std::optional<Json> wait_for_json(const fs::path& p, const std::function<bool(const Json&)>& done) {
  std::optional<Json> last;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto doc = read_json(p)) {
      last = doc;
      if (done(*doc)) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  return last;
}

ostrel::core::ExitStatus run_to_end(ostrel::core::Command command) {
  command.stdout_mode = ostrel::core::Stdio::null;
  auto child = ostrel::core::Child::spawn(command);
  EXPECT_TRUE(child.has_value());
  if (!child) return {};
  auto status = child->wait_for(60s);
  EXPECT_TRUE(status && *status);
  return status && *status ? **status : ostrel::core::ExitStatus{};
}

TEST(OpenRequests, ColdWarmAndBusOpensReachTheInboxWithTheirOrigins) {
  char tmpl[] = "/tmp/ostrel-gui-open-XXXXXX";
  fs::path data = mkdtemp(tmpl);
  ::setenv("OSTREL_APP_DATA_DIR", data.c_str(), 1);
  ::setenv("OSTREL_TEST_COMMANDS", "1", 1);
  // Start-up resolves the Home vault under the home directory: keep it here.
  const fs::path home = data / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  const fs::path inbox = data / "test-open-path-inbox.json";
  const fs::path timings = data / "startup-timings.json";

  ostrel::core::Command first;
  first.program = OSTREL_DESKTOP_EXE;
  first.args = {"file:///docs/My%20Cold.pdf", "/docs/ignored.exe"};
  first.stdout_mode = ostrel::core::Stdio::inherit;
  auto running = ostrel::core::Child::spawn(first);
  ASSERT_TRUE(running.has_value()) << running.error().message();

  auto marks = wait_for_json(timings, [](const Json& doc) {
    return !doc["marks"].empty() && doc["marks"].back()["stage"] == "first_current_shell_frame";
  });
  ASSERT_TRUE(marks);
  std::vector<std::string> stages;
  for (const auto& m : (*marks)["marks"]) stages.push_back(m["stage"]);
  EXPECT_EQ(stages, (std::vector<std::string>{"native_entry", "setup_enter", "owners_prepared",
                                              "first_current_shell_frame"}));

  ostrel::core::Command second;
  second.program = OSTREL_DESKTOP_EXE;
  second.args = {"warm.md"};
  second.working_directory = data.string();
  // The second process hands its arguments over and ends at once.
  EXPECT_TRUE(run_to_end(second).success());

  ostrel::core::Command bus;
  bus.program = "gdbus";
  bus.search_path = true;
  bus.args = {"call",        "--session",
              "--dest",      "com.ostrel.desktop",
              "--object-path", "/com/ostrel/desktop",
              "--method",    "org.freedesktop.Application.Open",
              // Only local files count: a host's file is not ours to open
              // and must not turn into the local /docs/remote.pdf.
              "['file:///docs/opened.pdf', 'file:///docs/no-extension', 'file:///docs/tool.exe', "
              "'file://fileserver/docs/remote.pdf', 'https://example.com/docs/web.pdf', "
              "'/docs/plain.pdf']",
              "{}"};
  EXPECT_TRUE(run_to_end(bus).success());

  auto queued = wait_for_json(inbox, [](const Json& doc) { return doc.size() >= 3; });
  ASSERT_TRUE(queued);
  Json expected = Json::parse(R"([
    {"paths": ["/docs/My Cold.pdf"], "origin": "open-with-cold"},
    {"paths": ["WARM"], "origin": "open-with-warm"},
    {"paths": ["/docs/opened.pdf", "/docs/plain.pdf"], "origin": "open-with-macos"}])");
  expected[1]["paths"][0] = (data / "warm.md").string();
  EXPECT_EQ(*queued, expected);
  EXPECT_EQ(running->try_wait().value(), std::nullopt) << "the first instance kept running";

  running->kill();
  (void)running->wait();
  ::unsetenv("OSTREL_TEST_COMMANDS");
  fs::remove_all(data);
}

}  // namespace
