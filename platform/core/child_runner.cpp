/*
 * Runs one program as a grandchild and collects its output. The calling process forks a shepherd,
 * which forks and execs the program and sends its pid or the exec errno back over a report pipe.
 * Worker threads then feed and drain the program's pipes and hand results to the calling thread
 * under one mutex, while that thread ticks until there is an answer, a stop reason or a deadline.
 * Shutdown is ordered: signal the group, close the control pipe so the shepherd sweeps, reap the
 * shepherd, raise the stop signal, and only then join the threads.
 */
#include "platform/core/child_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

namespace ostrel::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::error_code last_error() { return {errno, std::generic_category()}; }

// A descriptor closed when the holder goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  // The source is left at -1, so exactly one holder closes the descriptor.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep nothing.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe, std::error_code> make_pipe() {
  std::array<int, 2> ends{};
  // O_CLOEXEC is set as the pipe is created, so a fork and exec on another thread cannot slip in
  // between and inherit an end.
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return fail(last_error());
  return Pipe{Fd(ends[0]), Fd(ends[1])};
}

bool set_nonblocking(int fd) {
  // The flag belongs to one end of the pipe only, so making this process's end non-blocking leaves
  // the program's end blocking, as ordinary programs expect of their standard streams.
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// ---- The shepherd: runs between fork and exit, async-signal-safe calls only.

// Descriptors of the shepherd once it has arranged them.
constexpr int kControlFd = 3;  // end of input: sweep and exit
constexpr int kReportFd = 4;   // {program pid, exec errno} as two int32
// Exit code of a sweep that ran out of time; reap_shepherd accepts only exit code 0 as a full
// cleanup.
constexpr int kSweepFailed = 1;

std::int64_t monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Takes less than a second, since the whole span goes into the nanosecond field. An interrupted
// sleep writes the remainder back into span, so the retry sleeps only what is left.
void pause_ms(long ms) {
  timespec span{0, ms * 1'000'000};
  while (::nanosleep(&span, &span) != 0 && errno == EINTR) {
  }
}

// Ignored signals and the signal mask survive both fork and exec. Without this reset the program
// would start with SIGPIPE ignored, because run_supervised ignores it before forking, and with
// whatever mask the calling thread had.
void reset_signals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    // The kernel does not let these two be changed.
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    (void)::sigaction(sig, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void close_from(int first) {
  // One system call closes the whole range; where the kernel refuses it, the loop below closes
  // descriptors one by one up to a fixed bound.
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0) == 0) return;
  for (int fd = first; fd < 65536; ++fd) ::close(fd);
}

// The parent process id in /proc/<pid>/stat, or -1.
long stat_parent(const char* name) {
  // The path is put together by hand because the formatting functions are not async-signal-safe.
  // The name stops at index 40, so with "/stat" and the terminator at most 46 of the 64 bytes are
  // used.
  std::array<char, 64> path{};
  const char prefix[] = "/proc/";
  const char suffix[] = "/stat";
  std::size_t at = 0;
  for (const char* p = prefix; *p != '\0'; ++p) path[at++] = *p;
  for (const char* p = name; *p != '\0' && at < 40; ++p) path[at++] = *p;
  for (const char* p = suffix; *p != '\0'; ++p) path[at++] = *p;
  path[at] = '\0';
  int fd = ::open(path.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::array<char, 1024> text{};
  ssize_t got = ::read(fd, text.data(), text.size() - 1);
  ::close(fd);
  if (got <= 0) return -1;
  // "pid (comm) state ppid ...": comm may hold anything, so the last ')'.
  ssize_t close_paren = -1;
  for (ssize_t i = 0; i < got; ++i)
    if (text[static_cast<std::size_t>(i)] == ')') close_paren = i;
  // After the last ')' come a space, the state letter and another space, so the parent id starts
  // four characters on. In "42 (a) b) S 7 1" the last ')' is the one after b, and the digits read
  // there give 7.
  if (close_paren < 0 || close_paren + 4 >= got) return -1;
  long ppid = 0;
  for (ssize_t i = close_paren + 4; i < got; ++i) {
    char c = text[static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') break;
    ppid = ppid * 10 + (c - '0');
  }
  return ppid;
}

// SIGKILL to every process whose parent is this one.
void kill_own_children() {
  const long self = ::getpid();
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) std::array<char, 8192> entries{};
  // Each call returns a batch of variable-length records; zero marks the end of the directory and
  // a negative value an error, and both end the scan.
  while (true) {
    long got = ::syscall(SYS_getdents64, dir, entries.data(), entries.size());
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      // linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      std::uint16_t length = 0;
      std::memcpy(&length, entries.data() + at + 16, sizeof length);
      const char* name = entries.data() + at + 19;
      // Only all-digit names are processes; entries such as "self" or "meminfo" are passed over.
      bool numeric = name[0] != '\0';
      long pid = 0;
      for (const char* p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
          numeric = false;
          break;
        }
        pid = pid * 10 + (*p - '0');
      }
      // One pass sees only direct children. A grandchild becomes a child once its parent dies,
      // because the shepherd is the subreaper, so sweep repeats the scan until no child is left.
      if (numeric && pid != self && stat_parent(name) == self)
        (void)::kill(static_cast<pid_t>(pid), SIGKILL);
      at += length;
    }
  }
  ::close(dir);
}

void reap_exited() {
  int status = 0;
  // Zero means children exist but none has exited, and a negative result means there are none or
  // the call failed; either ends the loop without blocking.
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
}

// Kills the program's group and everything below the shepherd until nothing
// is left; exits 0 then, 1 when something survived the time allowed.
[[noreturn]] void sweep(pid_t group, long budget_ms) {
  const std::int64_t until = monotonic_ms() + budget_ms;
  while (true) {
    (void)::kill(-group, SIGKILL);
    kill_own_children();
    reap_exited();
    int status = 0;
    // ECHILD is the proof of completion: the shepherd has no child left, running or zombie. The
    // time check comes after it, so even a budget of zero gets one full round.
    if (::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD) ::_exit(0);
    if (monotonic_ms() >= until) ::_exit(kSweepFailed);
    pause_ms(2);
  }
}

// The pointers lead into vectors built by run_supervised before the fork. The shepherd reads its
// own copy of that memory, so nothing has to be allocated after the fork.
struct Exec {
  const char* program;
  char* const* argv;
  char* const* envp;
  long sweep_ms;
};

// Each index in fds is the descriptor number it ends up on: input, output, errors, control,
// report. The calling process may have other threads whose locks are frozen in this copy, so
// nothing here may allocate or take a lock.
[[noreturn]] void shepherd(const Exec& exec, const std::array<int, 5>& fds) {
  reset_signals();
  (void)::setsid();
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  // Out of the way of the targets first, then into place.
  std::array<int, 5> high{};
  // Copying to 64 and above first keeps dup2 from overwriting a source not yet moved. If the
  // report pipe happened to be descriptor 3, placing the control pipe there would destroy it. It
  // also means source and target always differ, so dup2 clears close-on-exec on the program's
  // three streams.
  for (std::size_t i = 0; i < fds.size(); ++i) {
    high[i] = ::fcntl(fds[i], F_DUPFD, 64);
    if (high[i] < 0) ::_exit(127);
  }
  for (std::size_t i = 0; i < high.size(); ++i)
    if (::dup2(high[i], static_cast<int>(i)) < 0) ::_exit(127);
  // This also drops the inherited write end of the control pipe. If the shepherd kept it, its own
  // copy would hold the pipe open and the end of input would never arrive.
  close_from(5);
  (void)::fcntl(kControlFd, F_SETFD, FD_CLOEXEC);
  (void)::fcntl(kReportFd, F_SETFD, FD_CLOEXEC);

  // Tells a successful exec from a failed one: success closes the write end through close-on-exec
  // and the read gives 0 bytes, while failure sends the four bytes of errno. A missing program
  // thus reports {pid, ENOENT}.
  std::array<int, 2> exec_status{};
  std::int32_t report[2] = {0, 0};
  if (::pipe2(exec_status.data(), O_CLOEXEC) != 0) {
    report[1] = errno;
    (void)::write(kReportFd, report, sizeof report);
    ::_exit(127);
  }
  pid_t program = ::_Fork();
  if (program == 0) {
    (void)::setpgid(0, 0);
    ::close(exec_status[0]);
    ::execve(exec.program, exec.argv, exec.envp);
    // Saved at once, before another call can change errno.
    std::int32_t error = errno;
    (void)::write(exec_status[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(exec_status[1]);
  if (program < 0) {
    report[1] = errno;
  } else {
    (void)::setpgid(program, program);
    // The group is set from both sides, so it exists before the pid is reported whichever process
    // runs first. This read then blocks until the exec has succeeded or failed.
    std::int32_t error = 0;
    ssize_t got = 0;
    do {
      got = ::read(exec_status[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    report[0] = program;
    report[1] = got == static_cast<ssize_t>(sizeof error) ? error : 0;
  }
  ::close(exec_status[0]);
  // The program's streams stay with the program alone, so the end of its
  // output is seen once everything below us has gone.
  ::close(0);
  ::close(1);
  ::close(2);
  (void)::write(kReportFd, report, sizeof report);
  ::close(kReportFd);
  if (program < 0) ::_exit(127);
  // A program that never got past exec exits by itself, so it is reaped here and no sweep is
  // needed.
  if (report[1] != 0) {
    int status = 0;
    (void)::waitpid(program, &status, 0);
    ::_exit(127);
  }
  while (true) {
    pollfd control{kControlFd, POLLIN, 0};
    // The 50 ms timeout is there for reaping: orphans and the program itself are collected while
    // the control pipe stays silent. The program's exit status is discarded.
    int ready = ::poll(&control, 1, 50);
    reap_exited();
    if (ready > 0) {
      char byte = 0;
      ssize_t got = ::read(kControlFd, &byte, 1);
      // A read of 0 means that the control pipe's last writer is gone. The calling process closes
      // it on purpose to start the sweep, and the kernel closes it if that process dies, so both
      // cases clean up the same way.
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) sweep(program, exec.sweep_ms);
    }
  }
}

// ---- The parent's side.

// A one-shot stop signal for the stream threads.
struct StopSignal {
  Pipe pipe;
  // Closing the write end wakes every thread polling the read end, and the condition lasts: no
  // byte is consumed, so one call stops all of them, including those that poll later.
  void raise() { pipe.write.reset(); }
  int fd() const { return pipe.read.get(); }
};

// Waits until `fd` is ready for `events` or the stop signal is raised:
// false once stopped.
bool await(int fd, short events, int stop_fd) {
  while (true) {
    std::array<pollfd, 2> fds{pollfd{fd, events, 0}, pollfd{stop_fd, POLLIN, 0}};
    int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The stop end is tested first, so a raised stop wins even when the stream is ready too. For
    // the stream, hang-up and error also count as ready, and the read or write that follows
    // reports them.
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

struct ReadOutcome {
  Result<std::string, std::error_code> bytes = std::string();
  bool stopped = false;
};

// Reads to the end or to limit + 1 bytes, then closes the descriptor.
ReadOutcome read_bounded(Fd fd, std::size_t limit, int stop_fd) {
  ReadOutcome outcome;
  std::string bytes;
  std::array<char, 65536> chunk{};
  while (bytes.size() <= limit) {
    if (!await(fd.get(), POLLIN, stop_fd)) {
      outcome.stopped = true;
      break;
    }
    // Never asks for more than one byte past the limit. With a limit of 10 and 8 bytes held, room
    // is 3; if all 3 arrive, the size is 11 and the loop ends.
    std::size_t room = std::min(chunk.size(), limit + 1 - bytes.size());
    ssize_t got = ::read(fd.get(), chunk.data(), room);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      outcome.bytes = fail(last_error());
      return outcome;
    }
    if (got == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(got));
  }
  // A stopped read also keeps the bytes it had so far. The output reader drops them, while the
  // error reader still stores them.
  outcome.bytes = std::move(bytes);
  return outcome;
}

// Owns the descriptor, so returning on any path closes it and the program sees the end of its
// input; empty input closes it at once. False means the stop came first or the write failed, for
// example because the program closed its input.
bool write_whole(Fd fd, const std::string& bytes, int stop_fd) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (!await(fd.get(), POLLOUT, stop_fd)) return false;
    ssize_t put = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Waits for the shepherd within `wait`; true when it swept everything.
bool reap_shepherd(pid_t shepherd, milliseconds wait) {
  const auto until = steady_clock::now() + wait;
  int status = 0;
  while (true) {
    pid_t got = ::waitpid(shepherd, &status, WNOHANG);
    // Only a normal exit with code 0 counts; a shepherd that was killed or ran out of time gives
    // false.
    if (got == shepherd) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (got < 0 && errno != EINTR) return false;
    if (steady_clock::now() >= until) break;
    std::this_thread::sleep_for(milliseconds(2));
  }
  (void)::kill(shepherd, SIGKILL);
  // After SIGKILL the wait may block, since the shepherd must still be reaped to leave no zombie.
  while (::waitpid(shepherd, &status, 0) < 0 && errno == EINTR) {
  }
  return false;
}

bool group_gone(pid_t group, milliseconds wait) {
  const auto until = steady_clock::now() + wait;
  while (true) {
    // Signal 0 only tests for existence. A zombie still counts as a member, so the group
    // disappears only after the shepherd has reaped it, which may lag an exit by its poll
    // interval.
    if (::kill(-group, 0) != 0 && errno == ESRCH) return true;
    if (steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

}  // namespace

Result<RunReport, std::error_code> run_supervised(const SupervisedCommand& command,
                                                  const Supervision& supervision) {
  if (command.program.empty() || command.program.front() != '/' || has_nul(command.program))
    return fail(std::make_error_code(std::errc::invalid_argument));
  std::vector<std::string> words;
  words.push_back(command.program);
  for (const auto& arg : command.args) {
    if (has_nul(arg)) return fail(std::make_error_code(std::errc::invalid_argument));
    words.push_back(arg);
  }
  std::vector<std::string> variables;
  for (const auto& variable : command.environment) {
    // An '=' in a name would move the split: the name "A=B" with the value "C" would be read as A
    // with the value "B=C".
    if (variable.name.empty() || variable.name.find('=') != std::string::npos ||
        has_nul(variable.name) || has_nul(variable.value))
      return fail(std::make_error_code(std::errc::invalid_argument));
    variables.push_back(variable.name + "=" + variable.value);
  }
  // Pointers are taken only once words and variables are complete, because a growing vector moves
  // its strings and would leave earlier pointers dangling.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  ignore_sigpipe();
  auto input = OSTREL_TRY(make_pipe());
  auto output = OSTREL_TRY(make_pipe());
  Pipe errors;
  Fd null_device;
  if (command.error_limit) {
    errors = OSTREL_TRY(make_pipe());
  } else {
    null_device = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_device.get() < 0) return fail(last_error());
  }
  auto control = OSTREL_TRY(make_pipe());
  auto report = OSTREL_TRY(make_pipe());
  StopSignal stop{OSTREL_TRY(make_pipe())};

  const Exec exec{words.front().c_str(), argv.data(), envp.data(),
                  static_cast<long>(supervision.cleanup_wait.count())};
  const std::array<int, 5> shepherd_fds = {
      input.read.get(), output.write.get(),
      command.error_limit ? errors.write.get() : null_device.get(), control.read.get(),
      report.write.get()};
  // Everything the child needs is prepared above this point. _Fork runs no atfork handlers, which
  // keeps the child within async-signal-safe calls.
  pid_t shepherd_pid = ::_Fork();
  if (shepherd_pid < 0) return fail(last_error());
  if (shepherd_pid == 0) shepherd(exec, shepherd_fds);

  // These copies must go before any reading starts. A write end kept here would hide the end of
  // the output, or of the report should the shepherd die early.
  input.read.reset();
  output.write.reset();
  errors.write.reset();
  null_device.reset();
  control.read.reset();
  report.write.reset();

  std::int32_t started[2] = {0, 0};
  std::size_t have = 0;
  // Reads the full eight bytes of the report. An early end means that the shepherd exited before
  // reporting, which becomes ECHILD below.
  while (have < sizeof started) {
    ssize_t got =
        ::read(report.read.get(), reinterpret_cast<char*>(started) + have, sizeof started - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  report.read.reset();
  // A pid of zero must not get past this check, since signalling group 0 would hit the caller's
  // own process group.
  if (have < sizeof started || started[1] != 0 || started[0] <= 0) {
    control.write.reset();
    (void)reap_shepherd(shepherd_pid, supervision.cleanup_wait);
    const int error = have < sizeof started || started[1] == 0 ? ECHILD : started[1];
    return fail(std::error_code(error, std::generic_category()));
  }
  const pid_t group = started[0];
  if (!set_nonblocking(input.write.get()) || !set_nonblocking(output.read.get()) ||
      (errors.read.get() >= 0 && !set_nonblocking(errors.read.get()))) {
    // Blocking ends still work; only an unconfirmed cleanup could then hang
    // a thread, so refuse instead.
    (void)::kill(-group, SIGKILL);
    control.write.reset();
    (void)reap_shepherd(shepherd_pid, supervision.cleanup_wait);
    return fail(last_error());
  }

  // The threads below capture these locals by reference, so all of them must be joined before this
  // function returns. Until then the mutex guards what they share with this thread.
  RunReport result;
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<ReadOutcome> answer;
  bool reader_done = false;
  bool write_ok = true;

  const int stop_fd = stop.fd();
  std::thread writer([&, fd = std::move(input.write)]() mutable {
    bool ok = write_whole(std::move(fd), command.input, stop_fd);
    std::lock_guard lock(mutex);
    write_ok = ok;
  });
  std::thread reader([&, fd = std::move(output.read)]() mutable {
    std::optional<ReadOutcome> outcome;
    try {
      outcome = read_bounded(std::move(fd), command.output_limit, stop_fd);
    } catch (...) {
      outcome.reset();
    }
    std::lock_guard lock(mutex);
    // A stopped read is not published. The waiting thread then sees reader_done without an answer,
    // just as when the read threw, and reports reader_lost if it is still waiting.
    if (outcome && !outcome->stopped) answer = std::move(*outcome);
    reader_done = true;
    changed.notify_all();
  });
  std::thread error_reader;
  if (command.error_limit) {
    error_reader = std::thread([&, fd = std::move(errors.read)]() mutable {
      auto outcome = read_bounded(std::move(fd), *command.error_limit, stop_fd);
      std::lock_guard lock(mutex);
      if (outcome.bytes) result.errors = std::move(*outcome.bytes);
    });
  }

  {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait_for(lock, supervision.tick, [&] { return reader_done; });
      // Checked before the deadline, so output that completed during the last tick still counts as
      // an answer.
      if (answer) {
        result.stop = RunStop::answered;
        break;
      }
      if (reader_done) {
        result.stop = RunStop::reader_lost;
        break;
      }
      const bool deadline_passed = steady_clock::now() >= supervision.deadline;
      if (supervision.on_tick) {
        // The lock is released for the callback because the reader needs it to publish. An answer
        // may therefore arrive meanwhile, and it is checked again and preferred to the callback's
        // reason.
        lock.unlock();
        auto reason = supervision.on_tick(deadline_passed);
        lock.lock();
        if (answer) {
          result.stop = RunStop::answered;
          break;
        }
        if (reason) {
          result.stop = RunStop::stopped;
          result.reason = std::move(*reason);
          break;
        }
      }
      if (deadline_passed) {
        result.stop = RunStop::deadline;
        break;
      }
    }
  }

  // Terminate in every case, also after an answer.
  if (supervision.term_grace.count() > 0) {
    (void)::kill(-group, SIGTERM);
    (void)group_gone(group, supervision.term_grace);
  }
  (void)::kill(-group, SIGKILL);
  // Starts the shepherd's sweep, which kills without delay, so it has to come after the grace
  // period.
  control.write.reset();
  // The shepherd gives up on its own after cleanup_wait; a little more here
  // tells its verdict apart from a shepherd that hangs.
  const bool swept = reap_shepherd(shepherd_pid, supervision.cleanup_wait + milliseconds(500));
  const bool gone = group_gone(group, supervision.cleanup_wait);
  result.cleanup_confirmed = swept && gone;
  // If cleanup failed, a surviving process may still hold a pipe open, and the joins below would
  // wait forever without this stop.
  stop.raise();
  writer.join();
  reader.join();
  if (error_reader.joinable()) error_reader.join();

  result.write_failed = !write_ok;
  if (answer) {
    result.output = std::move(answer->bytes);
    // The one extra byte decides: with a limit of 10, a size of 11 is over and a size of 10 is
    // not. A failed read has no size and is never marked over.
    result.output_over = result.output && result.output->size() > command.output_limit;
  }
  return result;
}

}  // namespace ostrel::core
