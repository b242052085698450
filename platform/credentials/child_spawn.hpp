#pragma once
// A minimal child-process start for the credential client: posix_spawn with
// an argument vector (never a shell), the given environment only, pipes for
// standard input and output (and optionally error), every other descriptor
// closed in the child, and a process group of its own so the whole child can
// be killed. Kept behind these few functions so the shared child-process
// module can take its place.
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/core/result.hpp"

namespace ostrel::credentials {

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

struct SpawnRequest {
  std::string program;
  std::vector<std::string> arguments;    // after the program path
  std::vector<std::string> environment;  // "NAME=value", the whole environment
  bool capture_stderr = false;           // otherwise standard error is /dev/null
};

struct SpawnedChild {
  pid_t pid = -1;
  UniqueFd stdin_fd;   // write end
  UniqueFd stdout_fd;  // read end
  UniqueFd stderr_fd;  // read end, when captured
};

// Fails with the errno when the program cannot be started.
core::Result<SpawnedChild, int> spawn_piped(const SpawnRequest& request);

// SIGKILL to the child's process group, then waits for the child; returns its
// wait status. Safe on a child that has already exited but is not reaped.
int kill_and_reap(pid_t pid);

// Waits for the child without killing it; returns its wait status.
int reap(pid_t pid);

}  // namespace ostrel::credentials
