#pragma once
// ChildRunner: one supervised run of a program that must not outlive it.
//
// The program is started under a shepherd process of ours: the shepherd
// leaves our session (so nothing below it has a controlling terminal),
// makes itself the child subreaper of everything below it, and starts the
// program in a new process group whose id is the program's pid. Whatever
// the program starts, also what calls setsid or double-forks, stays below
// the shepherd; the shepherd reaps every process that ends or reparents to
// it, so no zombie is left behind even when PID 1 reaps nothing.
//
// One run: the input is written to the program's standard input by a writer
// thread, then closed; its standard output (and optionally its standard
// error) is read by reader threads up to a limit plus one byte, so an
// overrun is seen without reading further. The caller's thread waits for
// the output in ticks; after every tick without output `on_tick` may stop
// the run (a heartbeat, a cancellation), and the deadline stops it too.
// Every run ends with terminate(): SIGTERM to the group and a grace period
// when asked, SIGKILL to the group, then the shepherd kills every process
// still below it (it sees them as its children once their parents are gone)
// until none remains, and exits; the group is then probed until it is gone.
// All threads are joined and all descriptors closed before run() returns.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/core/child_process.hpp"
#include "platform/core/result.hpp"

namespace ostrel::core {

struct SupervisedCommand {
  std::string program;  // an absolute path; no PATH search
  std::vector<std::string> args;
  std::vector<EnvironmentVariable> environment;  // exactly these variables
  std::string input;                             // written whole, then closed
  std::size_t output_limit = 0;                  // stdout bytes accepted
  // stderr is read into RunReport::errors up to this limit when set, else
  // sent to the null device.
  std::optional<std::size_t> error_limit;
};

struct Supervision {
  std::chrono::milliseconds tick{100};
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Called after each tick that brought no output, with whether the deadline
  // has passed; a value stops the run with that reason. Without a value the
  // run stops at the deadline.
  std::function<std::optional<std::string>(bool deadline_passed)> on_tick;
  // SIGTERM and this long for the group to go before SIGKILL; zero kills
  // at once.
  std::chrono::milliseconds term_grace{0};
  // How long the shepherd's sweep and the group probe may take.
  std::chrono::milliseconds cleanup_wait{2000};
};

enum class RunStop {
  answered,     // the output reached its end (or its limit plus one byte)
  reader_lost,  // the output reader ended without an outcome
  stopped,      // on_tick stopped it; RunReport::reason says why
  deadline,
};

struct RunReport {
  RunStop stop = RunStop::answered;
  std::string reason;
  // The bytes read, at most output_limit + 1, or the read's failure.
  Result<std::string, std::error_code> output = std::string();
  bool output_over = false;  // more than output_limit bytes arrived
  bool write_failed = false;
  std::string errors;
  bool cleanup_confirmed = false;  // every process below the run is gone
};

// The program could not be started: the errno of the failed step (ENOENT,
// EACCES, ...). Once it started, every outcome is a RunReport.
Result<RunReport, std::error_code> run_supervised(const SupervisedCommand& command,
                                                  const Supervision& supervision);

}  // namespace ostrel::core
