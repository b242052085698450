// Starts the real ostrel-desktop in a window: the embedded UI loads from the
// asset table under its content security policy, its module script runs and
// reaches the native core through IPC, which records the first frame.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/core/child_process.hpp"
#include "platform/core/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DesktopWindow, StandInUiReportsItsFirstFrameThroughIpc) {
  char tmpl[] = "/tmp/ostrel-gui-XXXXXX";
  fs::path data = mkdtemp(tmpl);
  ostrel::core::Command command;
  command.program = OSTREL_DESKTOP_EXE;
  command.stdout_mode = ostrel::core::Stdio::inherit;
  ::setenv("OSTREL_APP_DATA_DIR", data.c_str(), 1);
  // Start-up resolves the Home vault under the home directory: keep it here.
  char home_tmpl[] = "/tmp/ostrel-gui-home-XXXXXX";
  const fs::path home = mkdtemp(home_tmpl);
  ::setenv("HOME", home.c_str(), 1);
  auto child = ostrel::core::Child::spawn(command);
  ASSERT_TRUE(child.has_value()) << child.error().message();

  const fs::path timings = data / "startup-timings.json";
  std::vector<std::string> stages;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(timings)) {
      auto doc = ostrel::core::parse_json(slurp(timings));
      if (doc) {
        stages.clear();
        for (const auto& m : (*doc)["marks"]) stages.push_back(m["stage"]);
        if (!stages.empty() && stages.back() == "first_current_shell_frame") break;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  child->kill();
  (void)child->wait();
  EXPECT_EQ(stages, (std::vector<std::string>{"native_entry", "setup_enter", "owners_prepared",
                                              "first_current_shell_frame"}));
  fs::remove_all(data);
  fs::remove_all(home);
}

}  // namespace
