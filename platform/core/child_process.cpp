#include "platform/core/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/core/thread_name.hpp"

extern char** environ;

namespace ostrel::core {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::chrono::milliseconds kWaitPollStep{5};

std::error_code last_error() { return {errno, std::system_category()}; }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Moves a descriptor to 3 or above, so that dup2 onto 0, 1 or 2 in the
// child never meets itself (which would leave close-on-exec set).
int raise_fd(int fd) {
  if (fd < 0 || fd >= 3) return fd;
  int raised = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return raised;
}

Status<std::error_code> set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(last_error());
  return {};
}

int poll_retrying(pollfd* fds, nfds_t count, int timeout_ms) {
  for (;;) {
    int n = ::poll(fds, count, timeout_ms);
    if (n >= 0 || errno != EINTR) return n;
  }
}

int poll_timeout(std::chrono::milliseconds timeout) {
  return static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, INT32_MAX));
}

// Frees posix_spawn's attribute objects on every path.
struct SpawnObjects {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool actions_ready = false;
  bool attributes_ready = false;
  ~SpawnObjects() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

// Closes every descriptor from `first` on except `keep`; async-signal-safe.
void close_from(int first, int keep) {
  auto close_range = [](unsigned low, unsigned high) {
    return ::syscall(SYS_close_range, low, high, 0) == 0;
  };
  bool done = keep < first ? close_range(static_cast<unsigned>(first), ~0U)
                           : (keep == first || close_range(static_cast<unsigned>(first),
                                                           static_cast<unsigned>(keep - 1))) &&
                                 close_range(static_cast<unsigned>(keep + 1), ~0U);
  if (done) return;
  rlimit limit{};
  int top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                : 65536;
  for (int fd = first; fd < top; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

[[noreturn]] void report_and_exit(int report, int error) {
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// What the forked child does before exec: only async-signal-safe calls, as
// the parent may have other threads. Reports errno on `report` and exits
// when a step fails.
[[noreturn]] void exec_child(const Command& command, const int (&ends)[3], pid_t parent, int report,
                             char** argv, char** env) {
  auto fail_with = [report](int error) { report_and_exit(report, error); };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_with(errno);
  // The parent may have died before the signal was armed.
  if (::getppid() != parent) ::_exit(127);
  if (command.new_process_group && ::setpgid(0, 0) != 0) fail_with(errno);
  // Ignored signals (SIGPIPE here) would stay ignored across exec: reset
  // all, while every signal is still blocked, so no handler of the parent's
  // ever runs in this copy of it.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail_with(errno);
  for (int i = 0; i < 3; ++i) {
    if (ends[i] >= 0 && ::dup2(ends[i], i) < 0) fail_with(errno);
  }
  close_from(3, report);
  if (command.working_directory && ::chdir(command.working_directory->c_str()) != 0) {
    fail_with(errno);
  }
  if (command.search_path) {
    ::execvpe(command.program.c_str(), argv, env);
  } else {
    ::execve(command.program.c_str(), argv, env);
  }
  report_and_exit(report, errno);
}

// fork and exec, for what posix_spawn cannot set up (the parent-death
// signal). The exec's outcome comes back on a close-on-exec pipe.
Result<pid_t, std::error_code> fork_exec(const Command& command, const int (&ends)[3], char** argv,
                                         char** env) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) < 0) return fail(last_error());
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    auto error = last_error();
    ::close(report[0]);
    ::close(report[1]);
    return fail(error);
  }
  if (pid == 0) {
    ::close(report[0]);
    exec_child(command, ends, parent, report[1], argv, env);
  }
  ::close(report[1]);
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(std::error_code(error, std::system_category()));
  }
  return pid;
}

// The parent-death signal follows the thread that forked, not the process,
// so tied children are forked on this one thread, which lives as long as the
// process: the signal then comes exactly when the process ends, however it
// ends. The thread blocks every signal, so a forked copy starts with all of
// them blocked until its dispositions are reset.
class Spawner {
 public:
  static Spawner& instance() {
    static std::mutex guard;
    static Spawner* spawner = nullptr;
    static pid_t owner = 0;
    std::lock_guard lock(guard);
    // Never destroyed: the thread runs until the process ends. A forked copy
    // of this process has the object but not its thread, so it makes its own.
    if (spawner == nullptr || owner != ::getpid()) {
      spawner = new Spawner();
      owner = ::getpid();
    }
    return *spawner;
  }

  Result<pid_t, std::error_code> run(const std::function<Result<pid_t, std::error_code>()>& job) {
    std::packaged_task<Result<pid_t, std::error_code>()> task(job);
    auto done = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(task));
    }
    ready_.notify_one();
    return done.get();
  }

 private:
  Spawner() {
    sigset_t all;
    sigfillset(&all);
    sigset_t previous;
    // The new thread inherits the mask in force where it is created.
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    thread_ = std::thread([this] { loop(); });
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  [[noreturn]] void loop() {
    set_current_thread_name("ostrel-spawner");
    for (;;) {
      std::packaged_task<Result<pid_t, std::error_code>()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !jobs_.empty(); });
        task = std::move(jobs_.front());
        jobs_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<Result<pid_t, std::error_code>()>> jobs_;
  // Serves until the process ends, held by the spawner, which is never
  // destroyed: never joined.
  std::thread thread_;
};

}  // namespace

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

// ---- PipeEnd ---------------------------------------------------------------

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void PipeEnd::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<std::size_t, std::error_code> PipeEnd::read_some(std::span<std::uint8_t> buffer) {
  if (fd_ < 0) return fail(std::make_error_code(std::errc::bad_file_descriptor));
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_error());
  }
}

Result<std::string, std::error_code> PipeEnd::read_to_end(std::size_t limit) {
  std::string out;
  std::uint8_t chunk[kReadChunk];
  for (;;) {
    auto n = OSTREL_TRY(read_some(chunk));
    if (n == 0) return out;
    if (out.size() + n > limit) return fail(std::make_error_code(std::errc::file_too_large));
    out.append(reinterpret_cast<const char*>(chunk), n);
  }
}

Status<std::error_code> PipeEnd::write_all(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return fail(std::make_error_code(std::errc::bad_file_descriptor));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd p{fd_, POLLOUT, 0};
      if (poll_retrying(&p, 1, -1) < 0) return fail(last_error());
      continue;
    }
    return fail(last_error());
  }
  return {};
}

Status<std::error_code> PipeEnd::write_all(std::string_view bytes) {
  return write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<bool, std::error_code> PipeEnd::wait_readable(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return fail(std::make_error_code(std::errc::bad_file_descriptor));
  pollfd p{fd_, POLLIN, 0};
  int n = poll_retrying(&p, 1, poll_timeout(timeout));
  if (n < 0) return fail(last_error());
  return n > 0;
}

// ---- ExitStatus ------------------------------------------------------------

ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

// ---- Child -----------------------------------------------------------------

struct Child::State {
  pid_t pid = -1;
  bool own_group = false;
  int pidfd = -1;
  PipeEnd in, out, err;
  std::mutex mutex;
  // Set once the process is reaped; from then on its pid is never signalled.
  std::optional<ExitStatus> status;

  // Caller holds `mutex`.
  std::error_code reap_blocking() {
    int raw = 0;
    for (;;) {
      pid_t r = ::waitpid(pid, &raw, 0);
      if (r == pid) {
        status = ExitStatus::from_wait_status(raw);
        return {};
      }
      if (r < 0 && errno == EINTR) continue;
      return last_error();
    }
  }

  ~State() {
    if (pid > 0 && !status) {
      // Fails only when the child is already gone; it is reaped either way,
      // and a destructor has no one to tell that reaping failed.
      (void)::kill(own_group ? -pid : pid, SIGKILL);
      (void)reap_blocking();
    }
    if (pidfd >= 0) ::close(pidfd);
  }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

pid_t Child::pid() const { return state_->pid; }

std::optional<pid_t> Child::process_group() const {
  if (!state_->own_group) return std::nullopt;
  return state_->pid;
}

PipeEnd& Child::stdin_pipe() { return state_->in; }
PipeEnd& Child::stdout_pipe() { return state_->out; }
PipeEnd& Child::stderr_pipe() { return state_->err; }

Result<Child, std::error_code> Child::spawn(const Command& command) {
  // A child that exits while we still write to it must be an error value,
  // not a signal that ends this whole process.
  if (command.stdin_mode == Stdio::pipe) ignore_sigpipe();
  const auto invalid = std::make_error_code(std::errc::invalid_argument);
  if (command.program.empty() || has_nul(command.program)) return fail(invalid);
  std::vector<std::string> argv_text;
  argv_text.push_back(command.arg0.value_or(command.program));
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  for (const auto& a : argv_text) {
    if (has_nul(a)) return fail(invalid);
  }
  std::vector<std::string> env_text;
  if (command.environment) {
    for (const auto& v : *command.environment) {
      if (v.name.empty() || v.name.find('=') != std::string::npos || has_nul(v.name) ||
          has_nul(v.value)) {
        return fail(invalid);
      }
      env_text.push_back(v.name + "=" + v.value);
    }
  }
  if (command.working_directory && has_nul(*command.working_directory)) return fail(invalid);

  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto state = std::make_unique<State>();
  // The child's ends; closed here once the child has its copies.
  PipeEnd child_ends[3];
  const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  PipeEnd* parent_ends[3] = {&state->in, &state->out, &state->err};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::pipe) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) < 0) return fail(last_error());
      PipeEnd read_end(raise_fd(p[0]));
      PipeEnd write_end(raise_fd(p[1]));
      if (!read_end.is_open() || !write_end.is_open()) return fail(last_error());
      child_ends[i] = std::move(i == 0 ? read_end : write_end);
      *parent_ends[i] = std::move(i == 0 ? write_end : read_end);
    } else if (modes[i] == Stdio::null) {
      child_ends[i] =
          PipeEnd(raise_fd(::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC)));
      if (!child_ends[i].is_open()) return fail(last_error());
    }
  }

  char** env = command.environment ? envp.data() : environ;
  if (command.die_with_parent) {
    const int ends[3] = {child_ends[0].fd(), child_ends[1].fd(), child_ends[2].fd()};
    auto forked =
        Spawner::instance().run([&] { return fork_exec(command, ends, argv.data(), env); });
    if (!forked) return fail(forked.error());
    return adopt(std::move(state), *forked, command.new_process_group);
  }

  SpawnObjects objects;
  if (int rc = posix_spawn_file_actions_init(&objects.actions))
    return fail(std::error_code(rc, std::system_category()));
  objects.actions_ready = true;
  if (int rc = posix_spawnattr_init(&objects.attributes))
    return fail(std::error_code(rc, std::system_category()));
  objects.attributes_ready = true;

  int rc = 0;
  for (int i = 0; i < 3 && rc == 0; ++i) {
    if (child_ends[i].is_open())
      rc = posix_spawn_file_actions_adddup2(&objects.actions, child_ends[i].fd(), i);
  }
  // Nothing but the three standard streams crosses into the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&objects.actions, 3);
  if (rc == 0 && command.working_directory) {
    rc = posix_spawn_file_actions_addchdir_np(&objects.actions, command.working_directory->c_str());
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Ignored signals (SIGPIPE here) would stay ignored across exec: reset all.
  if (rc == 0) rc = posix_spawnattr_setsigmask(&objects.attributes, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&objects.attributes, &all);
  if (rc == 0 && command.new_process_group) rc = posix_spawnattr_setpgroup(&objects.attributes, 0);
  if (rc == 0) rc = posix_spawnattr_setflags(&objects.attributes, flags);
  if (rc != 0) return fail(std::error_code(rc, std::system_category()));

  pid_t pid = -1;
  rc = command.search_path ? posix_spawnp(&pid, command.program.c_str(), &objects.actions,
                                          &objects.attributes, argv.data(), env)
                           : posix_spawn(&pid, command.program.c_str(), &objects.actions,
                                         &objects.attributes, argv.data(), env);
  if (rc != 0) return fail(std::error_code(rc, std::system_category()));
  return adopt(std::move(state), pid, command.new_process_group);
}

Child Child::adopt(std::unique_ptr<State> state, pid_t pid, bool own_group) {
  state->pid = pid;
  state->own_group = own_group;
  // The child is ours and unreaped, so this pid cannot have been reused.
  state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return Child(std::move(state));
}

Result<ExitStatus, std::error_code> Child::wait() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->status) return *state_->status;
  }
  // Wait without reaping, so that kill() under the mutex never meets a
  // reaped (reusable) pid.
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    if (errno == ECHILD) break;  // reaped by a concurrent wait()
    return fail(last_error());
  }
  std::lock_guard lock(state_->mutex);
  if (!state_->status) {
    if (auto error = state_->reap_blocking()) return fail(error);
  }
  return *state_->status;
}

Result<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
  std::lock_guard lock(state_->mutex);
  if (state_->status) return state_->status;
  int raw = 0;
  for (;;) {
    pid_t r = ::waitpid(state_->pid, &raw, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>();
    if (r == state_->pid) {
      state_->status = ExitStatus::from_wait_status(raw);
      return state_->status;
    }
    if (errno != EINTR) return fail(last_error());
  }
}

Result<std::optional<ExitStatus>, std::error_code> Child::wait_for(
    std::chrono::milliseconds timeout) {
  if (state_->pidfd >= 0) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->status) return state_->status;
    }
    pollfd p{state_->pidfd, POLLIN, 0};
    int n = poll_retrying(&p, 1, poll_timeout(timeout));
    if (n < 0) return fail(last_error());
    if (n == 0) return std::optional<ExitStatus>();
    auto status = OSTREL_TRY(wait());
    return std::optional<ExitStatus>(status);
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto status = OSTREL_TRY(try_wait());
    if (status || std::chrono::steady_clock::now() >= deadline) return status;
    std::this_thread::sleep_for(kWaitPollStep);
  }
}

Status<std::error_code> Child::kill(int signal) {
  std::lock_guard lock(state_->mutex);
  if (state_->status) return {};
  if (::kill(state_->pid, signal) < 0) return fail(last_error());
  return {};
}

Status<std::error_code> Child::kill_group(int signal) {
  if (!state_->own_group) return fail(std::make_error_code(std::errc::invalid_argument));
  std::lock_guard lock(state_->mutex);
  if (::kill(-state_->pid, signal) < 0 && errno != ESRCH) return fail(last_error());
  return {};
}

Result<ChildOutput, std::error_code> Child::communicate(std::string_view input, std::size_t limit) {
  PipeEnd& in = state_->in;
  if (!input.empty() && !in.is_open())
    return fail(std::make_error_code(std::errc::invalid_argument));
  ChildOutput result;
  PipeEnd* readers[2] = {&state_->out, &state_->err};
  std::string* sinks[2] = {&result.out, &result.err};
  for (PipeEnd* end : {&in, readers[0], readers[1]}) {
    if (end->is_open()) OSTREL_TRY_VOID(set_nonblocking(end->fd()));
  }
  std::size_t written = 0;
  std::uint8_t chunk[kReadChunk];
  for (;;) {
    if (in.is_open() && written == input.size()) in.close();
    pollfd fds[3];
    PipeEnd* owners[3];
    nfds_t count = 0;
    if (in.is_open()) {
      fds[count] = {in.fd(), POLLOUT, 0};
      owners[count++] = &in;
    }
    for (PipeEnd* r : readers) {
      if (r->is_open()) {
        fds[count] = {r->fd(), POLLIN, 0};
        owners[count++] = r;
      }
    }
    if (count == 0) break;
    if (poll_retrying(fds, count, -1) < 0) return fail(last_error());
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (owners[i] == &in) {
        std::size_t n = std::min(kReadChunk, input.size() - written);
        ssize_t w = ::write(in.fd(), input.data() + written, n);
        if (w >= 0) {
          written += static_cast<std::size_t>(w);
        } else if (errno == EPIPE) {
          in.close();  // the child stopped reading
        } else if (errno != EINTR && errno != EAGAIN) {
          return fail(last_error());
        }
        continue;
      }
      std::string& sink = *sinks[owners[i] == readers[0] ? 0 : 1];
      for (;;) {
        ssize_t n = ::read(owners[i]->fd(), chunk, sizeof chunk);
        if (n > 0) {
          if (sink.size() + static_cast<std::size_t>(n) > limit) {
            return fail(std::make_error_code(std::errc::file_too_large));
          }
          sink.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0) owners[i]->close();
        else if (errno == EINTR) continue;
        else if (errno != EAGAIN) return fail(last_error());
        break;
      }
    }
  }
  result.status = OSTREL_TRY(wait());
  return result;
}

}  // namespace ostrel::core
