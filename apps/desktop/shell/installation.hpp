#pragma once
// Installation: what one area of the desktop program adds while the
// application is assembled: its command rows, its managed state, the hooks
// it answers, and the work it does at start-up. Areas install one after the
// other in the order app/application_assembly.cpp lists; their start-up steps run
// in that same order on the main thread once the configured windows exist,
// each seeing the state of the steps before it. A failing step ends start-up
// with its error.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/webview/app_spec.hpp"
#include "platform/webview/command_table.hpp"
#include "platform/webview/executor.hpp"

namespace ostrel::desktop {

class StartupReport;
class StartupTimings;

struct AssemblyOptions {
  std::filesystem::path app_data_dir;
  // Created at process entry, with "native_entry" already marked.
  std::shared_ptr<StartupTimings> timings;
  // Where parts that could not start are reported; none: not reported.
  std::shared_ptr<StartupReport> report;
  std::filesystem::path home_dir;  // the user's home directory; empty: unresolved
  std::vector<std::string> argv;   // the program's own arguments, program name first
  bool test_commands = false;      // OSTREL_TEST_COMMANDS=1
  // The resource directory: the runtime folder of the hosts lies in it
  // (`resource_dir()` of app_paths.hpp for the program); empty: unknown,
  // and the hosts cannot start.
  std::filesystem::path resource_dir;
  // The data folder is this program's already (its instance lock is held):
  // a store may start opening while the application is assembled. Otherwise
  // nothing opens before setup, where a second launch hands over and ends.
  bool data_dir_held = false;
};

// Application-data directory as managed state, for bodies that store files.
struct AppDataDir {
  std::filesystem::path path;
};

// The user's home directory as the path resolver gave it (empty: none).
struct HomeDir {
  std::filesystem::path path;
};

using StartStep = std::function<core::Status<>(const webview::AppHandle& app)>;

struct Installation {
  const AssemblyOptions& options;
  webview::AppSpec& spec;                   // windows, managed state, schemes, hooks
  webview::CommandTable& commands;          // frozen once every area has installed
  std::shared_ptr<webview::Executor> pool;  // async command bodies and blocking work
  std::vector<StartStep> start;
};

// An area's install function. An error stops the assembly.
using Install = core::Status<> (*)(Installation& installation);

}  // namespace ostrel::desktop
