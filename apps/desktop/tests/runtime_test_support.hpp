#pragma once
// What the tests of the desktop's two runtime hosts share: node runs, copies
// of the build's runtime folder with files replaced, a temporary folder, and
// /proc checks for processes left behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apps/desktop/tests/runtime_copy.hpp"
#include "platform/core/child_process.hpp"
#include "platform/core/tests/temp_dir.hpp"

namespace ostrel::desktop::testing {

inline const std::filesystem::path kSourceDir = OSTREL_SOURCE_DIR;

inline core::ChildOutput run_node(const std::vector<std::string>& args,
                                  std::string_view input = {}) {
  core::Command command;
  command.program = "/usr/bin/node";
  command.args = args;
  command.stdin_mode = core::Stdio::pipe;
  command.stderr_mode = core::Stdio::pipe;
  auto child = core::Child::spawn(command);
  EXPECT_TRUE(child);
  if (!child) return {};
  auto output = child->communicate(input, 64u << 20);
  EXPECT_TRUE(output);
  return output ? *output : core::ChildOutput{};
}

#ifdef OSTREL_DESKTOP_EXE
// An install tree of its own under <root>: the program (link_program) and
// <root>/home; its runtime folder goes under <root>/lib/ostrel
// (copy_runtime_folder).
inline void make_install_tree(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "home");
  link_program(root);
}
#endif

class TempDir : public core::testing::TempDir {
 public:
  explicit TempDir(std::string_view prefix = "ostrel-desktop-") : core::testing::TempDir(prefix) {}
};

// A process that ends between the open and the read fails the read (ESRCH),
// which the stream buffer throws: what it left reads as nothing.
inline std::string read_proc(int pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
  try {
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// True when no process of that id exists, or it exists and is no zombie.
inline bool no_zombie(int pid) {
  auto stat = read_proc(pid, "stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

inline bool process_gone(int pid) {
  return !std::filesystem::exists("/proc/" + std::to_string(pid));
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

// One process as /proc shows it; the start time tells it from a later
// process that got the same pid.
struct ProcessEntry {
  int pid = 0;
  int parent = 0;
  int group = 0;
  std::string started;
  char state = 0;
};

inline std::optional<ProcessEntry> process_entry(int pid) {
  const auto stat = read_proc(pid, "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  if (fields.size() < 20) return std::nullopt;
  return ProcessEntry{pid, std::stoi(fields[1]), std::stoi(fields[2]), fields[19], fields[0][0]};
}

// Every process below `root` (children, theirs, ...), at this moment.
inline std::vector<ProcessEntry> descendants_of(int root) {
  std::vector<ProcessEntry> all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto found = process_entry(std::stoi(name))) all.push_back(*found);
  }
  std::vector<ProcessEntry> below;
  std::vector<int> parents = {root};
  while (!parents.empty()) {
    const int parent = parents.back();
    parents.pop_back();
    for (const auto& p : all) {
      if (p.parent != parent) continue;
      below.push_back(p);
      parents.push_back(p.pid);
    }
  }
  return below;
}

// The same process still runs (a zombie has ended).
inline bool still_running(const ProcessEntry& seen) {
  auto now = process_entry(seen.pid);
  return now && now->started == seen.started && now->state != 'Z' && now->state != 'X';
}

// A process of the group still runs (zombies, which a signal to the group
// still finds, have ended).
inline bool group_alive(int group) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto found = process_entry(std::stoi(name));
    if (found && found->group == group && found->state != 'Z' && found->state != 'X') return true;
  }
  return false;
}

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

}  // namespace ostrel::desktop::testing
