#pragma once
// Test support: the account service stand-in (account_service_fake.mjs),
// one per test process, started before the first client reads the test
// settings, with the build's account host sent to it and its CA trusted.
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/desktop/accounts/account_config.hpp"
#include "platform/network/tests/node_fake.hpp"

namespace ostrel::desktop::accounts::testing {

class AccountFake {
 public:
  static AccountFake& instance() {
    static AccountFake* fake = new AccountFake();  // lives until the process ends
    return *fake;
  }

  const std::filesystem::path& dir() const { return node_->dir(); }
  const std::string& connect_to() const { return connect_to_; }
  std::string ca_file() const { return node_->ca_file(); }

  // Replaces the override rules and forgets the recorded requests.
  // Rule ids are made unique per call, so a "once" rule is fresh each time.
  void overrides(const nlohmann::json& rules) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir(), ec))
      if (entry.path().filename().string().starts_with("release-"))
        std::filesystem::remove(entry.path(), ec);
    static int serial = 0;
    ++serial;
    nlohmann::json fresh = rules;
    for (auto& rule : fresh)
      rule["id"] = rule.value("id", std::string("rule")) + "#" + std::to_string(serial);
    node_->rules("overrides.json", fresh);
  }

  std::vector<nlohmann::json> requests() const { return node_->requests(); }

  // Lets the requests held by rules with "hold": `name` be answered.
  void release(const std::string& name) const { std::ofstream(dir() / ("release-" + name)) << ""; }

  // Waits until a request to `path` has arrived (a minute at most: only a
  // request that is never sent takes that long).
  bool wait_request(const std::string& path) const {
    const std::string needle = "\"url\":\"" + path;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(dir() / "requests.jsonl");
      const std::string text{std::istreambuf_iterator<char>(in), {}};
      if (text.find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  static std::string body_of(const nlohmann::json& request) {
    return network::testing::NodeFake::body_of(request);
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
    auto configuration = config();
    if (!configuration || !configuration->api_base.host) std::abort();
    const std::string host = *configuration->api_base.host;
    node_ = std::make_unique<network::testing::NodeFake>(
        "/tmp/ostrel-account-fake-XXXXXX",
        std::string(OSTREL_SOURCE_DIR) + "/apps/desktop/accounts/tests/account_service_fake.mjs",
        std::vector<std::string>{host});
    const auto explicit_port = configuration->api_base.port_or_default().value_or(443);
    connect_to_ =
        host + ":" + std::to_string(explicit_port) + ":127.0.0.1:" + std::to_string(node_->port());
    ::setenv("OSTREL_TEST_CONNECT_TO", connect_to_.c_str(), 1);
    ::setenv("OSTREL_TEST_CA_FILE", ca_file().c_str(), 1);
  }

  std::unique_ptr<network::testing::NodeFake> node_;
  std::string connect_to_;
};

}  // namespace ostrel::desktop::accounts::testing
