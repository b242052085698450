/*
 * Starts the application: it prepares the data directory, assembles the commands and state, then
 * hands the result to the headless runner or the graphical backend. The return value is the exit
 * code: 1 when setup fails, 2 when there is no graphical backend, otherwise what the runner or
 * backend reports.
 */
#include "apps/desktop/run.hpp"

#include <signal.h>

#include <algorithm>
#include <iostream>

#include "apps/desktop/app_paths.hpp"
#include "apps/desktop/application_assembly.hpp"
#include "apps/desktop/gui_backend.hpp"
#include "apps/desktop/headless_runner.hpp"
#include "apps/desktop/startup_timings.hpp"
#include "apps/desktop/test_commands.hpp"

namespace ostrel::desktop {

int run(std::vector<std::string> argv) {
  auto timings = std::make_shared<StartupTimings>();
  timings->mark("native_entry");
  // A closed pipe is an error value at the write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);

  // The search skips the program name; an empty argv starts at begin(), which equals end(), so
  // nothing is found.
  auto flag = std::find(argv.begin() + (argv.empty() ? 0 : 1), argv.end(), kHeadlessFlag);
  const bool headless = flag != argv.end();
  // Removed before argv is copied into the options, so the assembled application does not see this
  // flag.
  if (headless) argv.erase(flag);

  auto data_dir = ensure_app_data_dir();
  if (!data_dir) {
    std::cerr << "ostrel-desktop: " << data_dir.error() << '\n';
    return 1;
  }
  AssemblyOptions options;
  options.app_data_dir = *data_dir;
  options.timings = timings;
  // The home directory as the path resolver knows it: $HOME, absolute.
  if (auto home = process_env("HOME"); home && home->front() == '/') options.home_dir = *home;
  options.argv = argv;
  options.test_commands = process_env(kTestCommandsEnv) == "1";
  auto assembly = assemble_application(options);
  if (!assembly) {
    std::cerr << "ostrel-desktop: desktop initialization failed: " << assembly.error() << '\n';
    return 1;
  }

  // Decided before a backend is requested, so headless mode also works in a build without one.
  if (headless) return run_headless(std::move(assembly->spec), std::cin, std::cout, std::cerr);

  auto backend = make_gui_backend();
  if (!backend) {
    std::cerr << "ostrel-desktop: this build has no graphical backend; run with --headless\n";
    return 2;
  }
  auto status = backend->run(std::move(assembly->spec), argv);
  if (!status) {
    std::cerr << "ostrel-desktop: desktop initialization failed: " << status.error() << '\n';
    return 1;
  }
  return *status;
}

}  // namespace ostrel::desktop
