/*
 * Builds a throwaway runtime bundle by running the bundle script under node, and offers /proc
 * checks and polling for tests that kill processes. A test makes a TempDir, calls make_bundle on
 * its path and then context_for on the same path, since both rely on the same "resources" folder.
 * The folder goes away with the TempDir, so that object must outlive whatever still uses the
 * bundle.
 */
#pragma once
// A runtime bundle in a fresh folder, laid out by the bundle script with the
// real node, and small helpers the extension tests share.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "apps/desktop/extension/runtime_process.hpp"
#include "platform/core/child_process.hpp"

namespace ostrel::desktop::extension::testing {

// OSTREL_SOURCE_DIR must be defined by the build as a path string.
inline const std::filesystem::path kSourceDir = OSTREL_SOURCE_DIR;
inline const std::filesystem::path kHostDir = kSourceDir / "hosts" / "extension-runtime";
inline const std::filesystem::path kScriptedHost =
    kSourceDir / "apps" / "desktop" / "extension" / "tests" / "scripted-host.mjs";

inline core::ChildOutput run_node(const std::vector<std::string>& args,
                                  std::string_view input = {}) {
  core::Command command;
  command.program = "/usr/bin/node";
  command.args = args;
  command.stdin_mode = core::Stdio::pipe;
  command.stderr_mode = core::Stdio::pipe;
  auto child = core::Child::spawn(command);
  // EXPECT is used because ASSERT cannot return from a function that has a result; the failure is
  // recorded and an empty output goes back.
  EXPECT_TRUE(child);
  if (!child) return {};
  auto output = child->communicate(input, 64u << 20);
  EXPECT_TRUE(output);
  return output ? *output : core::ChildOutput{};
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-ext-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form does not report failures by throwing, which matters in a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// resources/runtime under a fresh folder; `host` replaces vesko-host.mjs.
inline std::filesystem::path make_bundle(const std::filesystem::path& root,
                                         const std::filesystem::path& host = {},
                                         bool optional = true) {
  std::vector<std::string> args = {(kHostDir / "make-bundle.mjs").string(),
                                   (root / "resources").string(), "--target",
                                   std::string(kBundleTarget)};
  if (!host.empty()) {
    args.push_back("--host");
    args.push_back(host.string());
  }
  if (!optional) args.push_back("--no-optional");
  auto out = run_node(args);
  EXPECT_TRUE(out.status.success()) << out.err;
  return root / "resources";
}

inline LaunchContext context_for(const std::filesystem::path& root) {
  LaunchContext context;
  context.resource_dir = root / "resources";
  context.app_data_dir = root / "data";
  context.native_session = "5b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e01";
  return context;
}

// True when no process of that id exists any more, or it is not a zombie.
inline bool no_zombie(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The process name may itself contain ")", so the last one is sought. In "42 (a) b) Z" it is at
  // index 8, and the state letter is two further on, at 10.
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// A zombie keeps its /proc entry, so it does not count as gone.
inline bool process_gone(int pid) {
  return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

// Polls about every 20 ms on a clock that wall-time changes do not move. The final check after the
// loop catches a condition that came true during the last sleep.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return predicate();
}

}  // namespace ostrel::desktop::extension::testing
