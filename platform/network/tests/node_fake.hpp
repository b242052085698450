#pragma once
// Test support: an outside service stood in for by a Node script. The
// script gets a fresh folder and the caller's arguments, answers one line
// {"port": N} when it listens, reads its rules from a file in the folder and
// records every request it takes as a line of requests.jsonl there. One per
// test process: a failure to start aborts the test binary.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/base64.hpp"
#include "platform/core/child_process.hpp"

namespace ostrel::network::testing {

class NodeFake {
 public:
  // Runs `node script <folder> args...` with the folder made from
  // `folder_pattern` (a mkdtemp pattern), and waits for its port.
  NodeFake(std::string folder_pattern, const std::string& script,
           const std::vector<std::string>& args) {
    const char* made = ::mkdtemp(folder_pattern.data());
    if (made == nullptr) std::abort();
    dir_ = made;
    core::Command command;
    command.program = "/usr/bin/node";
    command.args = {script, dir_.string()};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.stdin_mode = core::Stdio::pipe;
    command.stdout_mode = core::Stdio::pipe;
    auto child = core::Child::spawn(command);
    if (!child) std::abort();
    child_ = std::make_unique<core::Child>(std::move(*child));
    std::string line;
    std::uint8_t byte = 0;
    while (true) {
      auto got = child_->stdout_pipe().read_some(std::span<std::uint8_t>(&byte, 1));
      if (!got || *got == 0) std::abort();
      if (byte == '\n') break;
      line.push_back(static_cast<char>(byte));
    }
    port_ = nlohmann::json::parse(line)["port"].get<int>();
  }

  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }

  // Replaces the rules file `name` whole (the script never reads half of
  // one) and forgets the recorded requests.
  void rules(const std::string& name, const nlohmann::json& rules) const {
    const auto tmp = dir_ / (name + ".tmp");
    std::ofstream(tmp) << rules.dump();
    std::filesystem::rename(tmp, dir_ / name);
    std::filesystem::remove(dir_ / "requests.jsonl");
  }

  // Every request recorded since the rules were last replaced.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "requests.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  static std::string body_of(const nlohmann::json& request) {
    auto bytes = core::base64_decode(request["body"].get<std::string>());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<core::Child> child_;
  int port_ = 0;
};

}  // namespace ostrel::network::testing
