#include "apps/native-host/worker_process.hpp"

#include <string.h>
#include <strings.h>

#include <array>
#include <atomic>
#include <future>
#include <thread>

#include "platform/core/child_process.hpp"

namespace ostrel::native_host {

namespace {

constexpr std::chrono::milliseconds kReadPoll{50};

void wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
}

struct ReadOutcome {
  bool ok = false;
  std::string bytes;
};

// Reads to the end of the stream; polls so that it can be told to stop when
// something else still holds the pipe open after the worker was killed.
ReadOutcome read_output(core::PipeEnd& out, std::size_t limit, const std::atomic<bool>& stop) {
  ReadOutcome outcome;
  std::array<std::uint8_t, 65536> chunk{};
  while (!stop) {
    auto ready = out.wait_readable(kReadPoll);
    if (!ready) return outcome;
    if (!*ready) continue;
    auto got = out.read_some(chunk);
    if (!got) return outcome;
    if (*got == 0) {
      outcome.ok = true;
      return outcome;
    }
    if (outcome.bytes.size() + *got > limit) return ReadOutcome{};
    outcome.bytes.append(reinterpret_cast<const char*>(chunk.data()), *got);
  }
  return ReadOutcome{};
}

}  // namespace

WorkerResult run_worker(const std::string& program, const std::vector<std::string>& args,
                        std::string& input, std::size_t output_limit,
                        std::chrono::milliseconds time_limit) {
  core::Command command;
  command.program = program;
  command.args = args;
  command.environment = std::vector<core::EnvironmentVariable>{{"PATH", "/usr/bin:/bin"}};
  command.stdin_mode = core::Stdio::pipe;
  command.stdout_mode = core::Stdio::pipe;
  command.stderr_mode = core::Stdio::null;
  // Its own group reaches what the worker starts; the parent-death signal
  // ends it when this process is killed outright (a group kill of ours
  // cannot reach it), so it never outlives us holding a secret.
  command.new_process_group = true;
  command.die_with_parent = true;
  auto child = core::Child::spawn(command);
  if (!child || !child->stdin_pipe().is_open() || !child->stdout_pipe().is_open()) {
    wipe(input);
    return WorkerResult{WorkerResult::Kind::unavailable, {}};
  }

  std::atomic<bool> write_ok{false};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    write_ok = static_cast<bool>(child->stdin_pipe().write_all(input));
    wipe(input);
    child->stdin_pipe().close();
  });
  std::promise<ReadOutcome> channel;
  auto message = channel.get_future();
  std::thread reader(
      [&] { channel.set_value(read_output(child->stdout_pipe(), output_limit, stop)); });

  bool arrived = message.wait_for(time_limit) == std::future_status::ready;
  (void)child->kill_group(SIGKILL);  // a worker already gone is no failure
  (void)child->wait();
  stop = true;
  writer.join();
  reader.join();
  if (!arrived) return WorkerResult{WorkerResult::Kind::timed_out, {}};
  ReadOutcome read = message.get();
  if (!read.ok) return WorkerResult{WorkerResult::Kind::unreadable, {}};
  if (!write_ok) return WorkerResult{WorkerResult::Kind::write_failed, {}};
  return WorkerResult{WorkerResult::Kind::output, std::move(read.bytes)};
}

}  // namespace ostrel::native_host
