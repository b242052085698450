/*
 * Takes an agent bridge test from an empty scratch folder to launch options. make_runtime runs
 * make-runtime.mjs under node to fill <root>/resources, and options_for then points a
 * LaunchOptions at that folder and at <root>/data. Both need the same root, and make_runtime has
 * to come before any launch, because options_for only fills in fields.
 */
#pragma once
// Runtime folders for the agent bridge tests, laid out by the runtime script
// with the real node and native host, optionally with the scripted host in
// place of agent-host.mjs.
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
using desktop::testing::make_install_tree;
using desktop::testing::no_zombie;
using desktop::testing::process_gone;
using desktop::testing::processes_with;
using desktop::testing::read_proc;
using desktop::testing::run_node;

inline const std::filesystem::path kAgentHostDir = kSourceDir / "hosts" / "agent-host";
inline const std::filesystem::path kScriptedHost =
    kSourceDir / "apps" / "desktop" / "agent" / "tests" / "scripted-agent-host.mjs";

// Shares its base's name, so the using list above leaves TempDir out: declaring both in this
// namespace would not compile.
class TempDir : public desktop::testing::TempDir {
 public:
  TempDir() : desktop::testing::TempDir("ostrel-agent-") {}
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
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. After a
  // failed script the test goes on and still gets the path, perhaps to an incomplete folder.
  EXPECT_TRUE(out.status.success()) << out.err;
  return root / "resources";
}

inline LaunchOptions options_for(const std::filesystem::path& root) {
  LaunchOptions options;
  options.resource_dir = root / "resources";
  options.data_dir = root / "data";
  // The same constant make_runtime passes as --target, so the options name the platform the folder
  // was laid out for.
  options.target = std::string(kRuntimeTarget);
  return options;
}

}  // namespace ostrel::desktop::agent::testing
