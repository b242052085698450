#pragma once
// The real ostrel-desktop in headless mode, kept running: a test sends one
// line and waits for the next output line while input stays open, as a
// person at the driver would.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/child_process.hpp"
#include "platform/core/json.hpp"
#include "platform/core/line_reader.hpp"

namespace ostrel::desktop::testing {

class LiveDriver {
 public:
  // `environment` is the whole environment of the child.
  explicit LiveDriver(std::vector<core::EnvironmentVariable> environment) {
    // A program that died early makes a write fail, not end the test binary.
    core::ignore_sigpipe();
    core::Command command;
    command.program = OSTREL_DESKTOP_EXE;
    command.args = {"--headless"};
    command.environment = std::move(environment);
    command.stdin_mode = core::Stdio::pipe;
    command.stdout_mode = core::Stdio::pipe;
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

  void send(std::string_view text) {
    ASSERT_TRUE(child_);
    ASSERT_TRUE(child_->stdin_pipe().write_all(text));
  }

  // The next output line as JSON; null when output ended. The bound only
  // keeps a driver that waits for more input from hanging the test: the
  // program is killed, its output ends, and the line comes back null.
  core::Json next_line(std::chrono::seconds bound = std::chrono::seconds(30)) {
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
                  std::vector<core::Json>* events = nullptr) {
    core::Json line{{"id", id}, {"command", std::string(command)}, {"args", args}};
    send(line.dump() + "\n");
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
  core::Child& child() { return *child_; }
  core::LineReader& replies() { return *replies_; }

 private:
  static constexpr std::size_t kLineLimit = std::size_t{64} << 20;
  std::optional<core::Child> child_;
  std::optional<core::LineReader> replies_;
};

}  // namespace ostrel::desktop::testing
