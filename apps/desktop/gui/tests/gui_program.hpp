#pragma once
// The real program under the test display: its own data and home folders,
// the start-up timings it writes, and further launches run to their end.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/core/child_process.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop::testing {

namespace fs = std::filesystem;
using core::Json;

inline std::optional<Json> read_json(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = core::parse_json(ss.str());
  if (!doc) return std::nullopt;
  return *doc;
}

// Polls until done(doc) holds for the file's JSON; the last document read.
inline std::optional<Json> wait_for_json(
    const fs::path& p, const std::function<bool(const Json&)>& done,
    std::chrono::milliseconds limit = std::chrono::seconds(150)) {
  std::optional<Json> last;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto doc = read_json(p)) {
      last = doc;
      if (done(*doc)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last;
}

// The stages of startup-timings.json once the UI reported its first frame.
inline std::vector<std::string> stages_after_first_frame(const fs::path& data_dir) {
  // The file may first be written after the frame (it is held while the
  // agent host launches), so the frame's mark need not be the last one.
  auto marks = wait_for_json(data_dir / "startup-timings.json", [](const Json& doc) {
    for (const auto& m : doc["marks"])
      if (m["stage"] == "first_current_shell_frame") return true;
    return false;
  });
  std::vector<std::string> stages;
  if (marks)
    for (const auto& m : (*marks)["marks"]) stages.push_back(m["stage"]);
  return stages;
}

// The shell's own stages: the agent host's marks ("agent_…") come from its
// launch beside the window, and the extension runtime's ("vesko_…") from its
// health thread; either may fall before or after the first frame.
inline std::vector<std::string> shell_stages(const std::vector<std::string>& stages) {
  std::vector<std::string> out;
  for (const auto& s : stages)
    if (!s.starts_with("agent_") && !s.starts_with("vesko_")) out.push_back(s);
  return out;
}

inline core::ExitStatus run_to_end(core::Command command) {
  command.stdout_mode = core::Stdio::null;
  // A group of its own, so a run that outlives its bound is ended whole when
  // the child is dropped (soffice leaves its worker process behind otherwise).
  command.new_process_group = true;
  auto child = core::Child::spawn(command);
  EXPECT_TRUE(child.has_value());
  if (!child) return {};
  // Only a hang reaches it: LibreOffice starting on a fresh profile took over
  // two minutes beside a machine loaded eight times over.
  auto status = child->wait_for(std::chrono::seconds(300));
  EXPECT_TRUE(status && *status);
  return status && *status ? **status : core::ExitStatus{};
}

// A fresh data folder and home folder, set in the environment the program
// inherits (start-up creates the Home vault under the home folder).
class ProgramFolders {
 public:
  ProgramFolders() {
    char tmpl[] = "/tmp/ostrel-gui-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(data());
    fs::create_directories(home());
    ::setenv("OSTREL_APP_DATA_DIR", data().c_str(), 1);
    ::setenv("HOME", home().c_str(), 1);
  }
  ~ProgramFolders() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path data() const { return root_ / "data"; }
  fs::path home() const { return root_ / "home"; }

 private:
  fs::path root_;
};

// "sha256:" and hex of a file, from sha256sum (Xlib's macros keep our
// digest header out of the window tests).
inline std::string digest_of(const fs::path& file) {
  core::Command command;
  command.program = "sha256sum";
  command.search_path = true;
  command.args = {file.string()};
  command.stdout_mode = core::Stdio::pipe;
  auto child = core::Child::spawn(command);
  if (!child) return {};
  auto out = child->communicate({}, 4096);
  return out ? "sha256:" + out->out.substr(0, 64) : std::string();
}

inline core::Command desktop_command(std::vector<std::string> args = {}) {
  core::Command command;
  command.program = OSTREL_DESKTOP_EXE;
  command.args = std::move(args);
  command.stdout_mode = core::Stdio::inherit;
  return command;
}

// The program of an install tree under `root` (bin/ostrel-desktop) with an
// environment of its own: its data in `data`, its home in root/home, the
// page's test driver on with its steps in `driver_dir`, then `extra`, then
// the test session's display, bus and rendering variables.
inline core::Command installed_driven_command(const fs::path& root, const fs::path& data,
                                              const fs::path& driver_dir,
                                              std::vector<core::EnvironmentVariable> extra = {}) {
  core::Command command;
  command.program = (root / "bin" / "ostrel-desktop").string();
  command.environment =
      std::vector<core::EnvironmentVariable>{{"OSTREL_APP_DATA_DIR", data.string()},
                                             {"HOME", (root / "home").string()},
                                             {"PATH", "/usr/bin:/bin"},
                                             {"OSTREL_TEST_COMMANDS", "1"},
                                             {"OSTREL_TEST_UI_DRIVER_DIR", driver_dir.string()}};
  for (auto& variable : extra) command.environment->push_back(std::move(variable));
  for (const char* keep :
       {"DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
        "XDG_CACHE_HOME", "DBUS_SESSION_BUS_ADDRESS", "GDK_BACKEND",
        "WEBKIT_DISABLE_COMPOSITING_MODE", "LIBGL_ALWAYS_SOFTWARE", "NO_AT_BRIDGE"})
    if (const char* value = ::getenv(keep)) command.environment->push_back({keep, value});
  return command;
}

}  // namespace ostrel::desktop::testing
