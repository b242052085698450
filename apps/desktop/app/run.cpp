#include "apps/desktop/app/run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "apps/desktop/app/application_assembly.hpp"
#include "apps/desktop/shell/app_paths.hpp"
#include "apps/desktop/shell/gui_backend.hpp"
#include "apps/desktop/shell/headless_runner.hpp"
#include "apps/desktop/shell/instance_lock.hpp"
#include "apps/desktop/shell/startup_report.hpp"
#include "apps/desktop/shell/startup_timings.hpp"
#include "apps/desktop/shell/test_commands.hpp"
#include "platform/core/error_output.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::desktop {
namespace {

constexpr std::string_view kStartupFailedTitle = "Ostrel could not start";

// SIGTERM ends a headless run as the end of its input does: every reply
// is still written and everything is dropped in order, so open vaults are
// left with their registry files complete. The handler puts /dev/null in
// place of the input, so the next read (the one it interrupts, or one
// about to start) sees the end; a thread other than the reader passes the
// signal on to it, since only the reader's read can be interrupted. The
// reading moves between threads; each names itself before its first read
// and the handler swaps the descriptor before it looks, so a thread it
// misses reads the end anyway.
int input_fd = -1;
int end_of_input_fd = -1;

void end_input(int) {
  const int saved = errno;
  (void)::dup2(end_of_input_fd, input_fd);
  const pid_t reader = headless_reading_thread();
  if (reader != 0 && ::gettid() != reader) (void)::tgkill(::getpid(), reader, SIGTERM);
  errno = saved;
}

void end_input_on_sigterm(int fd) {
  end_of_input_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (end_of_input_fd < 0) return;
  input_fd = fd;
  struct sigaction action {};
  action.sa_handler = end_input;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a read under way returns, and the next one reads the end.
  action.sa_flags = 0;
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int run(std::vector<std::string> argv) {
  auto timings = std::make_shared<StartupTimings>();
  timings->mark("native_entry");
  // A closed pipe is an error value at the write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  // Before any thread: start-up opens its stores on several at once.
  (void)core::disable_sqlite_memory_statistics();

  auto flag = std::find(argv.begin() + (argv.empty() ? 0 : 1), argv.end(), kHeadlessFlag);
  const bool headless = flag != argv.end();
  if (headless) argv.erase(flag);

  // With a display, a failure is also shown to the user, who may have
  // started the program from a menu and would never see standard error.
  std::unique_ptr<webview::Backend> backend;
  auto fail = [&](const std::string& line) {
    core::write_error_line({"ostrel-desktop: ", line});
    if (backend) backend->show_startup_failure(kStartupFailedTitle, line);
    return 1;
  };
  if (!headless) {
    auto made = make_gui_backend();
    if (!made) return fail(made.error());
    backend = std::move(*made);
  }

  auto data_dir = ensure_app_data_dir();
  if (!data_dir) return fail(data_dir.error());
  // Headless runs have no bus name to hand a second launch to: one on a
  // folder another program holds refuses before it touches anything there.
  std::optional<InstanceLock> instance;
  if (headless) {
    auto held = InstanceLock::acquire(*data_dir);
    if (!held) return fail(held.error());
    instance.emplace(std::move(*held));
  }
  AssemblyOptions options;
  options.app_data_dir = *data_dir;
  options.timings = timings;
  options.report = std::make_shared<StartupReport>();
  // The home directory as the path resolver knows it: $HOME, absolute.
  if (auto home = process_env("HOME"); home && home->front() == '/') options.home_dir = *home;
  options.argv = argv;
  options.test_commands = process_env(kTestCommandsEnv) == "1";
  options.resource_dir = resource_dir();
  options.data_dir_held = instance.has_value();
  auto assembly = assemble_application(options);
  if (!assembly) return fail("desktop initialization failed: " + assembly.error());

  if (headless) {
    end_input_on_sigterm(STDIN_FILENO);
    // Start-up abandoned later (the agent host's launch failed) ends the
    // input as SIGTERM does.
    const int code = run_headless(std::move(assembly->spec), STDIN_FILENO, STDOUT_FILENO,
                                  core::error_stream(), [] { end_input(SIGTERM); });
    // Every line is answered by now; what still runs is background work
    // such as the Home vault task, which finishes before the process ends.
    // (With a window, a body may still wait on a dialog of the ended main
    // loop, so that exit does not wait.)
    if (assembly->pool) assembly->pool->shutdown();
    return code;
  }

  if (!backend) {
    core::write_error_line(
        {"ostrel-desktop: this build has no graphical backend; run with --headless"});
    return 2;
  }
  // With a window a second launch on this session's bus hands its request
  // to the first program and never sets up; the one that sets up takes the
  // folder, so a program on another bus (or a headless one) is refused.
  assembly->spec.setup = [setup = std::move(assembly->spec.setup), &instance,
                          dir = *data_dir](const webview::AppHandle& app) -> core::Status<> {
    auto held = InstanceLock::acquire(dir);
    if (!held) return core::fail(held.error());
    instance.emplace(std::move(*held));
    return setup ? setup(app) : core::Status<>{};
  };
  auto status = backend->run(std::move(assembly->spec), argv);
  if (!status) return fail("desktop initialization failed: " + status.error());
  return *status;
}

}  // namespace ostrel::desktop
