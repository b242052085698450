#pragma once
// Test support: the scripted HTTPS server of https_fake.mjs, one per test
// process, started before the first client reads the test settings, with
// the given host names sent to it and its CA trusted.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/base64.hpp"
#include "platform/core/child_process.hpp"

namespace ostrel::network::testing {

inline const std::vector<std::string>& fake_hosts() {
  static const std::vector<std::string> hosts = {"api.deepseek.com", "dashscope.aliyuncs.com",
                                                 "api.openai.com", "openrouter.ai", "fake.test"};
  return hosts;
}

class HttpsFake {
 public:
  // The process's fake; aborts the test binary when it cannot start.
  static HttpsFake& instance() {
    static HttpsFake* fake = new HttpsFake();  // lives until the process ends
    return *fake;
  }

  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Replaces the rules (a JSON array) and forgets recorded requests.
  void scenario(const nlohmann::json& rules) {
    std::ofstream(dir_ / "scenario.json.tmp") << rules.dump();
    std::filesystem::rename(dir_ / "scenario.json.tmp", dir_ / "scenario.json");
    std::filesystem::remove(dir_ / "requests.jsonl");
  }

  // Every request recorded since the last scenario.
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

  // The raw header lines as [name, value] pairs.
  static std::vector<std::pair<std::string, std::string>> headers_of(
      const nlohmann::json& request) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto& raw = request["rawHeaders"];
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
      out.emplace_back(raw[i].get<std::string>(), raw[i + 1].get<std::string>());
    }
    return out;
  }

  std::string url(const std::string& host, const std::string& path) const {
    return "https://" + host + path;
  }

 private:
  HttpsFake() {
    char pattern[] = "/tmp/ostrel-https-fake-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) std::abort();
    dir_ = made;
    core::Command command;
    command.program = "/usr/bin/node";
    command.args = {std::string(OSTREL_SOURCE_DIR) + "/platform/network/tests/https_fake.mjs",
                    dir_.string()};
    for (const auto& h : fake_hosts()) command.args.push_back(h);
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
    std::string connect_to;
    for (const auto& h : fake_hosts()) {
      if (!connect_to.empty()) connect_to += ',';
      connect_to += h + ":443:127.0.0.1:" + std::to_string(port_);
    }
    ::setenv("OSTREL_TEST_CONNECT_TO", connect_to.c_str(), 1);
    ::setenv("OSTREL_TEST_CA_FILE", (dir_ / "ca.pem").c_str(), 1);
  }

  std::filesystem::path dir_;
  std::unique_ptr<core::Child> child_;
  int port_ = 0;
};

}  // namespace ostrel::network::testing
