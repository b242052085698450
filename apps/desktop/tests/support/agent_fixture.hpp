/*
 * Sets up one test root for launching the agent host: make_runtime fills its resources side, and
 * options_for names that side and a data folder beside it. Both need the same root, or the options
 * point at a folder without the runtime.
 */
#pragma once
// Runtime folders for the agent bridge tests: copies of the build's runtime
// folder, optionally with the scripted host in place of agent-host.mjs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apps/desktop/agent/bridge.hpp"
#include "apps/desktop/shell/runtime_target.hpp"
#include "apps/desktop/tests/runtime_test_support.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop::agent::testing {

using desktop::testing::eventually;
using desktop::testing::kSourceDir;
using desktop::testing::no_zombie;
using desktop::testing::process_gone;
using desktop::testing::processes_with;
using desktop::testing::read_proc;

// Built from kSourceDir, which the included header defines earlier, so that path is already
// initialised here.
inline const std::filesystem::path kScriptedHost =
    kSourceDir / "apps" / "desktop" / "agent" / "tests" / "scripted-agent-host.mjs";

class TempDir : public desktop::testing::TempDir {
 public:
  TempDir() : desktop::testing::TempDir("ostrel-agent-") {}
};

// <root>/resources/runtime; `host` replaces agent-host.mjs.
inline std::filesystem::path make_runtime(const std::filesystem::path& root,
                                          const std::filesystem::path& host = {},
                                          bool optional = true) {
  std::vector<std::pair<std::string, std::filesystem::path>> replace;
  // With an empty host the list stays empty, and the copy keeps the build's own agent-host.mjs.
  if (!host.empty()) replace.emplace_back("agent-host.mjs", host);
  return desktop::testing::copy_runtime_folder(root, replace, optional);
}

// Only joins paths and creates no folder: root /tmp/a gives /tmp/a/resources and /tmp/a/data.
inline LaunchOptions options_for(const std::filesystem::path& root) {
  LaunchOptions options;
  options.resource_dir = root / "resources";
  options.data_dir = root / "data";
  options.target = std::string(kRuntimeTarget);
  return options;
}

}  // namespace ostrel::desktop::agent::testing
