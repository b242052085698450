#pragma once
// Child processes: posix_spawn with an argument vector (never a shell), a
// chosen environment and working directory, standard streams as pipes, the
// null device or inherited, every other descriptor closed in the child, an
// optional process group of its own. Every child is reaped: wait() reaps,
// and a Child dropped while its process still runs kills it (its whole group
// when it leads one) and reaps it before the destructor returns.
//
// Every child is tied to this process's life by default (die_with_parent):
// it gets SIGKILL when the process ends, however it ends (kill -9 included),
// which a group kill cannot do once the child leads a group of its own.
//
// Failures are std::error_code values (errno); a write to a child that has
// gone is std::errc::broken_pipe, never a signal: spawning a child with a
// stdin pipe ignores SIGPIPE process-wide.
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"

namespace ostrel::core {

// Ignores SIGPIPE process-wide (idempotent). Call once at start-up; children
// get the default disposition back.
void ignore_sigpipe();

// One owned end of a pipe to a child (close-on-exec in this process).
class PipeEnd {
 public:
  PipeEnd() = default;
  explicit PipeEnd(int fd) : fd_(fd) {}
  ~PipeEnd() { close(); }
  PipeEnd(PipeEnd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PipeEnd& operator=(PipeEnd&& other) noexcept;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();
  int release() { return std::exchange(fd_, -1); }

  // Up to buffer.size() bytes; 0 at the end of the stream. EINTR is retried.
  Result<std::size_t, std::error_code> read_some(std::span<std::uint8_t> buffer);
  // Everything up to the end of the stream; std::errc::file_too_large once
  // more than `limit` bytes arrive.
  Result<std::string, std::error_code> read_to_end(std::size_t limit);
  Status<std::error_code> write_all(std::span<const std::uint8_t> bytes);
  Status<std::error_code> write_all(std::string_view bytes);
  // Waits until the end can be read without blocking (data or end of
  // stream): true, or false when the timeout passed first.
  Result<bool, std::error_code> wait_readable(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

enum class Stdio {
  inherit,  // the parent's descriptor
  null,     // /dev/null
  pipe,     // a pipe whose other end the Child holds
};

struct EnvironmentVariable {
  std::string name;
  std::string value;
};

struct Command {
  // A path to the executable. Looked up in the parent's PATH only when
  // search_path is set.
  std::string program;
  std::vector<std::string> args;    // argv[1...]
  std::optional<std::string> arg0;  // argv[0]; the program by default
  bool search_path = false;
  // None: the parent's environment. Set: exactly these variables.
  std::optional<std::vector<EnvironmentVariable>> environment;
  std::optional<std::string> working_directory;
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::inherit;
  // The child leads a new process group (its pid is the group id), so that
  // kill_group reaches everything it started.
  bool new_process_group = false;
  // The child gets SIGKILL when this process ends, however it ends (the
  // kernel's parent-death signal, armed between fork and exec; the fork is
  // made on one thread that lives as long as the process), and a process
  // already gone by the time the child starts makes it exit at once. Off:
  // posix_spawn, and the child may outlive the process.
  bool die_with_parent = true;
};

struct ExitStatus {
  std::optional<int> code;    // set when the process exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code == 0; }
  static ExitStatus from_wait_status(int status);
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct ChildOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};

class Child {
 public:
  // Errors: std::errc::invalid_argument for NUL bytes in the program,
  // arguments or environment or '=' in a variable name; otherwise the
  // errno of the failed step (ENOENT for a missing program, ENOENT or
  // ENOTDIR for a bad working directory, EACCES, ...).
  static Result<Child, std::error_code> spawn(const Command& command);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;
  // The group id when the child leads its own group.
  std::optional<pid_t> process_group() const;

  // Open only for Stdio::pipe; close stdin to signal the end of input.
  PipeEnd& stdin_pipe();
  PipeEnd& stdout_pipe();
  PipeEnd& stderr_pipe();

  // Blocks until the process ends and reaps it. Safe to call again (the
  // status is kept) and from another thread than kill().
  Result<ExitStatus, std::error_code> wait();
  // The status when the process has ended (and is now reaped), else none.
  Result<std::optional<ExitStatus>, std::error_code> try_wait();
  // wait() bounded by a timeout: none when it passed first.
  Result<std::optional<ExitStatus>, std::error_code> wait_for(std::chrono::milliseconds timeout);

  // Signals the process; success without effect once it has been reaped,
  // so a reused pid is never hit.
  Status<std::error_code> kill(int signal = SIGKILL);
  // Signals the whole group, including processes that outlived the leader.
  // std::errc::invalid_argument without a group of its own; success when
  // the group is already empty.
  Status<std::error_code> kill_group(int signal = SIGKILL);

  // Writes `input` to stdin (then closes it), reads stdout and stderr to
  // their ends concurrently, and waits. Each stream is bounded by `limit`
  // bytes (std::errc::file_too_large beyond). A child that stops reading
  // its input is no error: the rest of the input is dropped.
  Result<ChildOutput, std::error_code> communicate(std::string_view input, std::size_t limit);

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  static Child adopt(std::unique_ptr<State> state, pid_t pid, bool own_group);
  std::unique_ptr<State> state_;
};

}  // namespace ostrel::core
