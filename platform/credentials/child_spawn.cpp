/*
 * Starts a child process whose standard streams are joined to pipes, and later waits for it or
 * kills it. spawn_piped makes the pipes, then the file actions and attributes, then spawns and
 * hands the caller the parent's ends. The descriptors sit in UniqueFd objects, so an early return
 * closes what was opened. Each started child needs one reap or kill_and_reap, or it stays a zombie
 * after it exits.
 */
#include "platform/credentials/child_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::credentials {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Moves a descriptor above 2, so that a dup2 onto 0, 1 or 2 in the child is
// never a no-op that would leave close-on-exec set.
core::Result<UniqueFd, int> above_standard(int fd) {
  UniqueFd owned(fd);
  if (fd > 2) return owned;
  // Takes the lowest free descriptor from 3 up: fd 1 may become 5, say, and `owned` then closes 1
  // on return.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return core::fail(errno);
  return UniqueFd(moved);
}

core::Result<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::fail(errno);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // release() gives up ownership because above_standard wraps the number itself; two owners would
  // close it twice.
  auto read = OSTREL_TRY(above_standard(read_end.release()));
  auto write = OSTREL_TRY(above_standard(write_end.release()));
  return Pipe{std::move(read), std::move(write)};
}

// The C interfaces want mutable char pointers that outlive the call.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  // These point into the caller's strings, which must stay alive and unchanged until the spawn is
  // done.
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    ok_ = posix_spawnattr_init(&attributes_) == 0 && ok_;
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;

 private:
  bool ok_;
};

}  // namespace

void UniqueFd::reset() {
  // A negative number means nothing is owned; setting -1 afterwards keeps a second reset from
  // closing a reused descriptor.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

core::Result<SpawnedChild, int> spawn_piped(const SpawnRequest& request) {
  auto input = OSTREL_TRY(make_pipe());
  auto output = OSTREL_TRY(make_pipe());
  Pipe error;
  if (request.capture_stderr) error = OSTREL_TRY(make_pipe());

  SpawnSetup setup;
  if (!setup.ok()) return core::fail(ENOMEM);
  int rc = 0;
  // dup2 clears close-on-exec on the targets; the originals (O_CLOEXEC, all
  // above 2) go away at exec, and closefrom drops anything else the parent
  // holds.
  rc |= posix_spawn_file_actions_adddup2(&setup.actions_, input.read.get(), 0);
  rc |= posix_spawn_file_actions_adddup2(&setup.actions_, output.write.get(), 1);
  if (request.capture_stderr) {
    rc |= posix_spawn_file_actions_adddup2(&setup.actions_, error.write.get(), 2);
  } else {
    rc |= posix_spawn_file_actions_addopen(&setup.actions_, 2, "/dev/null", O_WRONLY, 0);
  }
  // File actions run in the order added, so this must follow the dup2 calls: earlier, it would
  // close the pipe ends they copy.
  rc |= posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3);
  // Group 0 gives the child a new group numbered like its pid, which is why kill_and_reap can
  // signal -pid.
  rc |= posix_spawnattr_setpgroup(&setup.attributes_, 0);
  // An ignored SIGPIPE and blocked signals would both survive exec, so the child gets the default
  // action and an empty mask.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  rc |= posix_spawnattr_setsigdefault(&setup.attributes_, &defaults);
  sigset_t none;
  sigemptyset(&none);
  rc |= posix_spawnattr_setsigmask(&setup.attributes_, &none);
  rc |= posix_spawnattr_setflags(&setup.attributes_,
                                 POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // The results were OR-ed together, so rc no longer holds one meaningful errno.
  if (rc != 0) return core::fail(EINVAL);

  std::vector<std::string> argv_strings;
  argv_strings.reserve(request.arguments.size() + 1);
  argv_strings.push_back(request.program);
  argv_strings.insert(argv_strings.end(), request.arguments.begin(), request.arguments.end());
  std::vector<std::string> env_strings = request.environment;
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<char*> envp = c_strings(env_strings);

  pid_t pid = -1;
  // The error number is the return value, not errno.
  rc = posix_spawn(&pid, request.program.c_str(), &setup.actions_, &setup.attributes_, argv.data(), envp.data());
  if (rc != 0) return core::fail(rc);

  // The child's ends close with the local pipes on return; if the parent kept output.write, it
  // would never read end of file.
  SpawnedChild child;
  child.pid = pid;
  child.stdin_fd = std::move(input.write);
  child.stdout_fd = std::move(output.read);
  child.stderr_fd = std::move(error.read);
  return child;
}

// Retries when a signal interrupts the wait. The result is the raw wait status, to be read with
// WIFEXITED and its kin, or -1 when waiting fails.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

int kill_and_reap(pid_t pid) {
  // The group was made for the child, so this reaches only what it started.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  // Waiting comes last because it frees the pid, which could then name another process.
  return reap(pid);
}

}  // namespace ostrel::credentials
