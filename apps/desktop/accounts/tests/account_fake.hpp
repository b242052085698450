#pragma once
// Test support: the account service stand-in (account_service_fake.mjs),
// one per test process, started before the first client reads the test
// settings, with the build's account host sent to it and its CA trusted.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/desktop/accounts/account_config.hpp"
#include "platform/core/base64.hpp"
#include "platform/core/child_process.hpp"

namespace ostrel::desktop::accounts::testing {

class AccountFake {
 public:
  static AccountFake& instance() {
    static AccountFake* fake = new AccountFake();  // lives until the process ends
    return *fake;
  }

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& connect_to() const { return connect_to_; }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }

  // Replaces the override rules and forgets the recorded requests.
  // Rule ids are made unique per call, so a "once" rule is fresh each time.
  void overrides(const nlohmann::json& rules) {
    static int serial = 0;
    ++serial;
    nlohmann::json fresh = rules;
    for (auto& rule : fresh)
      rule["id"] = rule.value("id", std::string("rule")) + "#" + std::to_string(serial);
    const auto tmp = dir_ / ("overrides." + std::to_string(serial));
    std::ofstream(tmp) << fresh.dump();
    std::filesystem::rename(tmp, dir_ / "overrides.json");
    std::filesystem::remove(dir_ / "requests.jsonl");
  }

  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "requests.jsonl");
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  static std::string body_of(const nlohmann::json& request) {
    auto bytes = core::base64_decode(request["body"].get<std::string>());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

  // The value of a header (names compared without case), "" when absent;
  // `present` tells the two apart.
  static std::string header_of(const nlohmann::json& request, std::string name,
                               bool* present = nullptr) {
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto& raw = request["rawHeaders"];
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
      std::string key = raw[i].get<std::string>();
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == name) {
        if (present) *present = true;
        return raw[i + 1].get<std::string>();
      }
    }
    if (present) *present = false;
    return {};
  }

 private:
  AccountFake() {
    char pattern[] = "/tmp/ostrel-account-fake-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) std::abort();
    dir_ = made;
    auto configuration = config();
    if (!configuration || !configuration->api_base.host) std::abort();
    const std::string host = *configuration->api_base.host;
    core::Command command;
    command.program = "/usr/bin/node";
    command.args = {
        std::string(OSTREL_SOURCE_DIR) + "/apps/desktop/accounts/tests/account_service_fake.mjs",
        dir_.string(), host};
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
    const int port = nlohmann::json::parse(line)["port"].get<int>();
    const auto explicit_port = configuration->api_base.port_or_default().value_or(443);
    connect_to_ = host + ":" + std::to_string(explicit_port) + ":127.0.0.1:" + std::to_string(port);
    ::setenv("OSTREL_TEST_CONNECT_TO", connect_to_.c_str(), 1);
    ::setenv("OSTREL_TEST_CA_FILE", ca_file().c_str(), 1);
  }

  std::filesystem::path dir_;
  std::unique_ptr<core::Child> child_;
  std::string connect_to_;
};

}  // namespace ostrel::desktop::accounts::testing
