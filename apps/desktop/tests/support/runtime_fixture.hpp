/*
 * Prepares what a launch of the extension host needs under one test root: make_bundle copies the
 * runtime there and context_for describes where it lies. Nothing but the root path links the two,
 * so a test passes the same one to both.
 */
#pragma once
// A runtime bundle in a fresh folder: a copy of the build's runtime folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apps/desktop/extension/runtime_process.hpp"
#include "apps/desktop/tests/runtime_test_support.hpp"

namespace ostrel::desktop::extension::testing {

using desktop::testing::eventually;
using desktop::testing::kSourceDir;
using desktop::testing::no_zombie;
using desktop::testing::process_gone;
using desktop::testing::run_node;

inline const std::filesystem::path kHostDir = kSourceDir / "hosts" / "extension-runtime";
inline const std::filesystem::path kScriptedHost =
    kSourceDir / "apps" / "desktop" / "extension" / "tests" / "scripted-host.mjs";

class TempDir : public desktop::testing::TempDir {
 public:
  TempDir() : desktop::testing::TempDir("ostrel-ext-") {}
};

// resources/runtime under a fresh folder; `host` replaces vesko-host.mjs.
inline std::filesystem::path make_bundle(const std::filesystem::path& root,
                                         const std::filesystem::path& host = {},
                                         bool optional = true) {
  std::vector<std::pair<std::string, std::filesystem::path>> replace;
  // The pair is the file name in the copied folder and the file that takes its place; without a
  // host, the build's own vesko-host.mjs stays.
  if (!host.empty()) replace.emplace_back("vesko-host.mjs", host);
  return desktop::testing::copy_runtime_folder(root, replace, optional);
}

inline LaunchContext context_for(const std::filesystem::path& root) {
  LaunchContext context;
  context.resource_dir = root / "resources";
  context.app_data_dir = root / "data";
  // A fixed id: contexts made here carry the same session even when their roots differ.
  context.native_session = "5b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e01";
  return context;
}

}  // namespace ostrel::desktop::extension::testing
