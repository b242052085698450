#pragma once
// A loopback service written in Node for the window tests (the model
// provider or the account service stand-in): started with its folder and
// host names, it prints {"port": N} once it listens and ends with its
// standard input.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Include before the X11 headers, whose macros (Status) would rename its types.
#include "platform/core/child_process.hpp"
#include "platform/core/json.hpp"
#include "platform/core/line_reader.hpp"

namespace ostrel::desktop::testing {

class NodeService {
 public:
  NodeService(const std::filesystem::path& script, const std::filesystem::path& dir,
              const std::string& host)
      : NodeService(script, dir, std::vector<std::string>{host}) {}
  // One service answering for several host names.
  NodeService(const std::filesystem::path& script, const std::filesystem::path& dir,
              const std::vector<std::string>& hosts)
      : dir_(dir) {
    std::filesystem::create_directories(dir);
    ostrel::core::Command command;
    command.program = "/usr/bin/node";
    command.args = {script.string(), dir.string()};
    command.args.insert(command.args.end(), hosts.begin(), hosts.end());
    command.stdin_mode = ostrel::core::Stdio::pipe;
    command.stdout_mode = ostrel::core::Stdio::pipe;
    auto child = ostrel::core::Child::spawn(command);
    EXPECT_TRUE(child);
    if (!child) return;
    child_.emplace(std::move(*child));
    ostrel::core::LineReader lines(child_->stdout_pipe().fd(), 4096);
    auto line = lines.next();
    EXPECT_TRUE(line && *line);
    if (!line || !*line) return;
    auto parsed = ostrel::core::parse_json((*line)->text);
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
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::optional<ostrel::core::Child> child_;
  int port_ = 0;
};

}  // namespace ostrel::desktop::testing
