#pragma once
// The real ostrel-desktop in headless mode, kept running while its input
// stays open. LiveDriver reads its output on the test's own thread: a test
// sends one line and waits for the next output line, as a person at the
// driver would. LiveProgram collects the output lines (replies and events)
// on a reader thread as they arrive, so a test can act on the disk between
// commands and wait for the events that follow.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/child_process.hpp"
#include "platform/core/json.hpp"
#include "platform/core/line_reader.hpp"

namespace ostrel::desktop::testing {

using namespace std::chrono_literals;

struct LiveOptions {
  // The program to run (an install tree's bin/ostrel-desktop, say).
  std::string program = OSTREL_DESKTOP_EXE;
  // Runs the program under another one (unshare …).
  std::vector<std::string> prefix;
  core::Stdio stderr_mode = core::Stdio::inherit;
  // The longest wait for one output line: only a program that hangs takes
  // it, so a loaded machine never does.
  std::chrono::seconds bound = 120s;
};

class LiveDriver {
 public:
  // `environment` is the whole environment of the child.
  explicit LiveDriver(std::vector<core::EnvironmentVariable> environment, LiveOptions options = {})
      : bound_(options.bound) {
    std::vector<std::string> argv = std::move(options.prefix);
    argv.push_back(std::move(options.program));
    argv.emplace_back("--headless");
    core::Command command;
    command.program = argv.front();
    command.args.assign(argv.begin() + 1, argv.end());
    command.environment = std::move(environment);
    command.stdin_mode = core::Stdio::pipe;
    command.stdout_mode = core::Stdio::pipe;
    command.stderr_mode = options.stderr_mode;
    auto spawned = core::Child::spawn(command);
    if (!spawned) {
      ADD_FAILURE() << spawned.error().message();
      return;
    }
    child_.emplace(std::move(*spawned));
    replies_.emplace(child_->stdout_pipe().fd(), kLineLimit);
  }
  LiveDriver(const LiveDriver&) = delete;
  LiveDriver& operator=(const LiveDriver&) = delete;
  ~LiveDriver() {
    if (!child_) return;
    close_input();
    (void)child_->wait();
  }

  bool running() const { return child_.has_value(); }
  pid_t pid() const { return child_ ? child_->pid() : -1; }

  void send(std::string_view text) {
    ASSERT_TRUE(child_);
    ASSERT_TRUE(child_->stdin_pipe().write_all(text));
  }
  // One JSON value as a line.
  void send_line(const core::Json& line) { send(line.dump() + "\n"); }

  // The next output line as JSON; null when output ended. The bound only
  // keeps a driver that waits for more input from hanging the test: the
  // program is killed, its output ends, and the line comes back null.
  core::Json next_line() { return next_line(bound_); }
  core::Json next_line(std::chrono::seconds bound) {
    if (!child_) return core::Json();
    auto line = std::async(std::launch::async, [this] { return replies_->next(); });
    if (line.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << "no answer while input stays open";
      (void)child_->kill();
    }
    auto got = line.get();
    if (!got || !*got) return core::Json();
    auto parsed = core::parse_json((*got)->text);
    EXPECT_TRUE(parsed) << (*got)->text;
    return parsed ? *parsed : core::Json();
  }

  // Sends one invocation and returns its reply, keeping the events written
  // before it in `events`.
  core::Json call(std::int64_t id, std::string_view command, const core::Json& args,
                  std::vector<core::Json>* events = nullptr, std::string_view window = "main") {
    core::Json line{{"id", id}, {"command", std::string(command)}, {"args", args}};
    if (window != "main") line["window"] = std::string(window);
    send_line(line);
    return reply(id, events);
  }

  // The reply to invocation `id`, keeping the lines before it in `events`.
  core::Json reply(std::int64_t id, std::vector<core::Json>* events = nullptr) {
    while (true) {
      core::Json next = next_line();
      if (next.is_null()) return next;
      if (next.contains("id") && next["id"] == id) return next;
      if (events) events->push_back(std::move(next));
    }
  }

  void close_input() {
    if (child_) child_->stdin_pipe().close();
  }

  // Closes the input, reads the output to its end and waits for the
  // program; true when it exited with success.
  bool finish() {
    if (!child_) return false;
    close_input();
    while (!next_line().is_null()) {
    }
    auto status = child_->wait();
    const bool ok = status && status->success();
    // How it ended, for the test that expected a clean exit; a kill is the
    // test's own (or the bound's, which says so).
    if (!ok && status && status->signal != SIGKILL) {
      std::cerr << "the program ended with "
                << (status->signal ? "signal " + std::to_string(*status->signal)
                                   : "code " + std::to_string(status->code.value_or(-1)))
                << "\n";
    }
    child_.reset();
    return ok;
  }

  core::Child& child() { return *child_; }
  core::LineReader& replies() { return *replies_; }

 private:
  static constexpr std::size_t kLineLimit = std::size_t{64} << 20;
  std::chrono::seconds bound_;
  std::optional<core::Child> child_;
  std::optional<core::LineReader> replies_;
};

// The environment of a program whose data and home folders lie under `root`.
inline std::vector<core::EnvironmentVariable> folders_under(const std::filesystem::path& root) {
  return {{"OSTREL_APP_DATA_DIR", (root / "app-data").string()},
          {"HOME", (root / "home").string()},
          {"PATH", "/usr/bin:/bin"}};
}

// Registers `folder` as a vault, the folder dialog answered with it; the
// reply to the pick.
inline core::Json pick_vault(LiveDriver& program, const std::filesystem::path& folder,
                             std::int64_t id = 1) {
  program.send(core::Json{{"dialogAnswer", {folder.string()}}}.dump() + "\n");
  return program.call(id, "knowledge_pick_vault", core::Json::object());
}

class LiveProgram {
 public:
  LiveProgram(const std::filesystem::path& data, const std::filesystem::path& home,
              std::vector<std::string> prefix = {})
      : driver_({{"OSTREL_APP_DATA_DIR", data.string()},
                 {"HOME", home.string()},
                 {"PATH", "/usr/bin:/bin"}},
                LiveOptions{.prefix = std::move(prefix), .stderr_mode = core::Stdio::pipe}) {
    if (!driver_.running()) return;
    reader_ = std::thread([this] { read_lines(); });
    errors_ = std::thread([this] { read_errors(); });
  }

  ~LiveProgram() { finish(); }
  LiveProgram(const LiveProgram&) = delete;
  LiveProgram& operator=(const LiveProgram&) = delete;

  pid_t pid() const { return driver_.pid(); }

  // Closes the input and waits for the program to end, however long its
  // shutdown takes on a loaded machine; true when it exited with success.
  // Otherwise the way it ended and the end of its standard error are
  // printed, so a failure says why.
  bool finish() {
    if (!driver_.running() || finished_) return false;
    finished_ = true;
    driver_.close_input();
    auto status = driver_.child().wait_for(kExitBound);
    if (!status || !*status) (void)driver_.child().kill();
    if (reader_.joinable()) reader_.join();
    program_ended_ = true;
    if (errors_.joinable()) errors_.join();
    const bool ok = status && *status && (*status)->success();
    if (!ok) {
      std::string how = "did not end within the bound";
      if (status && *status) {
        how = (*status)->code ? "exited with " + std::to_string(*(*status)->code)
                              : "ended by signal " + std::to_string((*status)->signal.value_or(0));
      }
      std::lock_guard lock(mutex_);
      std::cerr << "ostrel-desktop (pid " << driver_.pid() << ") " << how << "; standard error:\n"
                << errors_text_ << '\n';
    }
    return ok;
  }

  void send(const core::Json& line) {
    ASSERT_TRUE(driver_.running() && !finished_);
    driver_.send(core::dump_compact(line).value() + "\n");
  }

  // Sends one invocation and waits for its reply line.
  core::Json call(std::string_view command, const core::Json& args = core::Json::object(),
                  std::string_view window = "main") {
    const int id = next_id_++;
    send(core::Json{{"id", id}, {"command", command}, {"args", args}, {"window", window}});
    std::unique_lock lock(mutex_);
    const bool got =
        arrived_.wait_for(lock, kReplyBound, [&] { return replies_.contains(id) || ended_; });
    EXPECT_TRUE(got && replies_.contains(id)) << "no reply to " << command;
    return replies_.contains(id) ? replies_[id] : core::Json();
  }

  // Takes the "vault:changed" payloads that arrived so far, after waiting
  // until none arrived for `quiet` (at most `limit` in all).
  std::vector<core::Json> changes(std::chrono::milliseconds quiet = 800ms,
                                  std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    for (;;) {
      const std::size_t seen = events_.size();
      if (!arrived_.wait_for(lock, quiet, [&] { return events_.size() != seen || ended_; })) break;
      if (ended_ || std::chrono::steady_clock::now() > deadline) break;
    }
    std::vector<core::Json> out(events_.begin(), events_.end());
    events_.clear();
    return out;
  }

  // Takes the "vault:changed" payloads once `enough` holds for those that
  // arrived (or `limit` passed), with any more that follow within `quiet`:
  // a loaded machine delays the reports, never the verdict.
  std::vector<core::Json> changes_until(
      const std::function<bool(const std::vector<core::Json>&)>& enough,
      std::chrono::milliseconds quiet = 800ms, std::chrono::milliseconds limit = kReplyBound) {
    {
      std::unique_lock lock(mutex_);
      arrived_.wait_for(lock, limit, [&] {
        return ended_ || enough(std::vector<core::Json>(events_.begin(), events_.end()));
      });
    }
    return changes(quiet);
  }

  // Waits until an event satisfies `match` (true) or `limit` passes.
  bool wait_for_change(const std::function<bool(const core::Json&)>& match,
                       std::chrono::milliseconds limit = kReplyBound) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] {
      for (const auto& e : events_)
        if (match(e)) return true;
      return ended_;
    }) && !ended_;
  }

  // Every event line, window included, for checks of the target.
  std::vector<core::Json> raw_events() {
    std::lock_guard lock(mutex_);
    return raw_;
  }

 private:
  void read_lines() {
    for (;;) {
      auto next = driver_.replies().next();
      if (!next || !*next) break;
      auto parsed = core::parse_json((*next)->text);
      if (!parsed) continue;
      std::lock_guard lock(mutex_);
      if (parsed->contains("event")) {
        raw_.push_back(*parsed);
        if ((*parsed)["event"] == "vault:changed") events_.push_back((*parsed)["payload"]);
      } else if (parsed->contains("id") && (*parsed)["id"].is_number_integer()) {
        replies_[(*parsed)["id"].get<int>()] = *parsed;
      }
      arrived_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    arrived_.notify_all();
  }

  // Drains standard error (a full pipe would stall the program), keeping
  // its last part for the report of a failed finish.
  // A host that outlives the program keeps the pipe open, so the reading
  // stops once the program has ended and nothing more is there to read.
  void read_errors() {
    char buffer[4096];
    for (;;) {
      auto ready = driver_.child().stderr_pipe().wait_readable(100ms);
      if (!ready) break;
      if (!*ready) {
        if (program_ended_) break;
        continue;
      }
      auto got = driver_.child().stderr_pipe().read_some(
          std::span(reinterpret_cast<std::uint8_t*>(buffer), sizeof buffer));
      if (!got || *got == 0) break;
      std::lock_guard lock(mutex_);
      errors_text_.append(buffer, *got);
      if (errors_text_.size() > kErrorsKept)
        errors_text_.erase(0, errors_text_.size() - kErrorsKept);
    }
  }

  // Bounds that only a hang reaches: replies and exits on a machine loaded
  // many times over come well inside them.
  static constexpr std::chrono::seconds kReplyBound{120};
  static constexpr std::chrono::seconds kExitBound{120};
  static constexpr std::size_t kErrorsKept = 16384;

  LiveDriver driver_;
  bool finished_ = false;
  std::thread reader_;
  std::thread errors_;
  std::atomic<bool> program_ended_{false};
  std::string errors_text_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<int, core::Json> replies_;
  std::deque<core::Json> events_;
  std::vector<core::Json> raw_;
  bool ended_ = false;
  int next_id_ = 1;
};

}  // namespace ostrel::desktop::testing
