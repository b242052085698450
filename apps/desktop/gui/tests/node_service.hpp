#pragma once
// A loopback service written in Node for the window tests (the model
// provider or the account service stand-in): started with its folder and
// host names, it prints {"port": N} once it listens and ends with its
// standard input.
#include <gtest/gtest.h>
#include <stdlib.h>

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

// The agent tests' model provider, which also answers as the web-search
// service and serves the files put in its folder.
inline std::filesystem::path model_provider_script() {
  return std::filesystem::path(OSTREL_SOURCE_DIR) /
         "apps/desktop/agent/tests/model-provider-mock.mjs";
}

// A program started after this sends its HTTPS for `hosts` to `service` on
// loopback and trusts the service's certificate (cert.pem in its folder);
// clear_routes() takes both back.
inline void route_hosts(const NodeService& service, const std::vector<std::string>& hosts) {
  std::string connect;
  for (const auto& host : hosts) {
    if (!connect.empty()) connect += ",";
    connect += host + ":443:127.0.0.1:" + std::to_string(service.port());
  }
  ::setenv("OSTREL_TEST_CONNECT_TO", connect.c_str(), 1);
  ::setenv("OSTREL_TEST_CA_FILE", (service.dir() / "cert.pem").c_str(), 1);
}

inline void clear_routes() {
  ::unsetenv("OSTREL_TEST_CONNECT_TO");
  ::unsetenv("OSTREL_TEST_CA_FILE");
}

}  // namespace ostrel::desktop::testing
