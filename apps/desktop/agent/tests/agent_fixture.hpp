#pragma once
// Runtime folders for the agent bridge tests, laid out by the runtime script
// with the real node and native host, optionally with the scripted host in
// place of agent-host.mjs; and /proc checks for leftover processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/agent/bridge.hpp"
#include "apps/desktop/shell/runtime_target.hpp"
#include "platform/core/child_process.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop::agent::testing {

inline const std::filesystem::path kSourceDir = OSTREL_SOURCE_DIR;
inline const std::filesystem::path kAgentHostDir = kSourceDir / "hosts" / "agent-host";
inline const std::filesystem::path kScriptedHost =
    kSourceDir / "apps" / "desktop" / "agent" / "tests" / "scripted-agent-host.mjs";

inline core::ChildOutput run_node(const std::vector<std::string>& args) {
  core::Command command;
  command.program = "/usr/bin/node";
  command.args = args;
  command.stderr_mode = core::Stdio::pipe;
  auto child = core::Child::spawn(command);
  EXPECT_TRUE(child);
  if (!child) return {};
  auto output = child->communicate({}, 1u << 20);
  EXPECT_TRUE(output);
  return output ? *output : core::ChildOutput{};
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-agent-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// <root>/resources/runtime; `host` replaces agent-host.mjs.
inline std::filesystem::path make_runtime(const std::filesystem::path& root,
                                          const std::filesystem::path& host = {},
                                          bool optional = true) {
  std::vector<std::string> args = {(kAgentHostDir / "make-runtime.mjs").string(),
                                   (root / "resources").string(),
                                   "--target",
                                   std::string(kRuntimeTarget),
                                   "--native",
                                   OSTREL_NATIVE_HOST_EXE,
                                   "--link"};
  if (!host.empty()) args.insert(args.end(), {"--host", host.string()});
  if (!optional) args.push_back("--no-optional");
  auto out = run_node(args);
  EXPECT_TRUE(out.status.success()) << out.err;
  return root / "resources";
}

inline LaunchOptions options_for(const std::filesystem::path& root) {
  LaunchOptions options;
  options.resource_dir = root / "resources";
  options.data_dir = root / "data";
  options.target = std::string(kRuntimeTarget);
  return options;
}

inline std::string read_proc(int pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// True when no process of that id exists, or it exists and is no zombie.
inline bool no_zombie(int pid) {
  auto stat = read_proc(pid, "stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// The processes whose command line mentions `text`.
inline std::vector<int> processes_with(const std::string& text) {
  std::vector<int> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_proc(std::stoi(name), "cmdline").find(text) != std::string::npos)
      pids.push_back(std::stoi(name));
  }
  return pids;
}

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

}  // namespace ostrel::desktop::agent::testing
