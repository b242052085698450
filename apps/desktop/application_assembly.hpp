#pragma once
// The application assembly shared by both backends: managed state, schemes,
// the navigation guard, hooks, the command table and the setup hook, as one
// AppSpec. Later subsystems add their managed state, setup steps and command
// rows here (state, setup) and in command_registry.cpp (rows).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/webview/app_spec.hpp"
#include "platform/webview/command_table.hpp"
#include "platform/webview/executor.hpp"

namespace ostrel::desktop {

inline constexpr std::string_view kMainWindow = "main";

class StartupTimings;

struct AssemblyOptions {
  std::filesystem::path app_data_dir;
  // Created at process entry, with "native_entry" already marked.
  std::shared_ptr<StartupTimings> timings;
  std::filesystem::path home_dir;  // the user's home directory; empty: unresolved
  std::vector<std::string> argv;  // the program's own arguments, program name first
  bool test_commands = false;     // OSTREL_TEST_COMMANDS=1
};

// The assembled application and what keeps it running.
struct Assembly {
  webview::AppSpec spec;
  std::shared_ptr<const webview::CommandTable> table;
  std::shared_ptr<webview::Executor> pool;  // async command bodies and blocking work
};

// Application-data directory as managed state, for bodies that store files.
struct AppDataDir {
  std::filesystem::path path;
};

// The user's home directory as the path resolver gave it (empty: none).
struct HomeDir {
  std::filesystem::path path;
};

core::Result<Assembly> assemble_application(const AssemblyOptions& options);

// Shows, unminimizes and focuses "main"; each request's failure is ignored.
void focus_main_window(const webview::AppHandle& app);

}  // namespace ostrel::desktop
