#pragma once
// The real ostrel-desktop driven live: lines are sent while its input stays
// open, and its output lines (replies and events) are collected by a reader
// thread as they arrive, so a test can act on the disk between commands and
// wait for the events that follow.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/child_process.hpp"
#include "platform/core/json.hpp"
#include "platform/core/line_reader.hpp"

namespace ostrel::desktop::testing {

using namespace std::chrono_literals;

class LiveProgram {
 public:
  // `prefix` runs the program under another one (unshare …).
  LiveProgram(const std::filesystem::path& data, const std::filesystem::path& home,
              std::vector<std::string> prefix = {}) {
    core::ignore_sigpipe();
    core::Command command;
    std::vector<std::string> argv = std::move(prefix);
    argv.emplace_back(OSTREL_DESKTOP_EXE);
    argv.emplace_back("--headless");
    command.program = argv.front();
    command.args.assign(argv.begin() + 1, argv.end());
    command.environment = std::vector<core::EnvironmentVariable>{
        {"OSTREL_APP_DATA_DIR", data.string()}, {"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
    command.stdin_mode = core::Stdio::pipe;
    command.stdout_mode = core::Stdio::pipe;
    command.stderr_mode = core::Stdio::null;
    auto child = core::Child::spawn(command);
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return;
    child_.emplace(std::move(*child));
    reader_ = std::thread([this] { read_lines(); });
  }

  ~LiveProgram() { finish(); }
  LiveProgram(const LiveProgram&) = delete;
  LiveProgram& operator=(const LiveProgram&) = delete;

  pid_t pid() const { return child_ ? child_->pid() : -1; }

  // Closes the input and waits for the program to end; true on success.
  bool finish() {
    if (!child_) return false;
    child_->stdin_pipe().close();
    auto status = child_->wait_for(30s);
    if (!status || !*status) (void)child_->kill();
    if (reader_.joinable()) reader_.join();
    const bool ok = status && *status && (*status)->success();
    child_.reset();
    return ok;
  }

  void send(const core::Json& line) {
    ASSERT_TRUE(child_);
    ASSERT_TRUE(child_->stdin_pipe().write_all(core::dump_compact(line).value() + "\n"));
  }

  // Sends one invocation and waits for its reply line.
  core::Json call(std::string_view command, const core::Json& args = core::Json::object(),
                  std::string_view window = "main") {
    const int id = next_id_++;
    send(core::Json{{"id", id}, {"command", command}, {"args", args}, {"window", window}});
    std::unique_lock lock(mutex_);
    const bool got = arrived_.wait_for(lock, 60s, [&] { return replies_.contains(id) || ended_; });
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

  // Waits until an event satisfies `match` (true) or `limit` passes.
  bool wait_for_change(const std::function<bool(const core::Json&)>& match,
                       std::chrono::milliseconds limit = 10s) {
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
    core::LineReader lines(child_->stdout_pipe().fd(), 1 << 24);
    for (;;) {
      auto next = lines.next();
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

  std::optional<core::Child> child_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<int, core::Json> replies_;
  std::deque<core::Json> events_;
  std::vector<core::Json> raw_;
  bool ended_ = false;
  int next_id_ = 1;
};

}  // namespace ostrel::desktop::testing
