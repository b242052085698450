#pragma once
// A loopback service written in Node for the window tests (the model
// provider or the account service stand-in): started with its folder and
// host names, it prints {"port": N} once it listens and ends with its
// standard input.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

// Before the X11 headers, whose macros (Status) would rename its types.
#include "platform/core/child_process.hpp"
#include "platform/core/json.hpp"
#include "platform/core/line_reader.hpp"

namespace ostrel::desktop::testing {

class NodeService {
  using Path = std::filesystem::path;

 public:
  NodeService(const Path& script, const Path& dir, const std::string& host) : dir_(dir) {
    std::filesystem::create_directories(dir);
    core::Command command;
    command.program = "/usr/bin/node";
    command.args = {script.string(), dir.string(), host};
    command.stdin_mode = core::Stdio::pipe;
    command.stdout_mode = core::Stdio::pipe;
    auto child = core::Child::spawn(command);
    EXPECT_TRUE(child);
    if (!child) return;
    child_.emplace(std::move(*child));
    core::LineReader lines(child_->stdout_pipe().fd(), 4096);
    auto line = lines.next();
    EXPECT_TRUE(line && *line);
    if (!line || !*line) return;
    auto parsed = core::parse_json((*line)->text);
    if (parsed) port_ = (*parsed)["port"].get<int>();
  }
  ~NodeService() {
    if (!child_) return;
    child_->stdin_pipe().close();
    (void)child_->wait();
  }
  NodeService(const NodeService&) = delete;
  NodeService& operator=(const NodeService&) = delete;

  int port() const { return port_; }
  const Path& dir() const { return dir_; }

 private:
  Path dir_;
  std::optional<core::Child> child_;
  int port_ = 0;
};

}  // namespace ostrel::desktop::testing
