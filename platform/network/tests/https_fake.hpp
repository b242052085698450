#pragma once
// Test support: the scripted HTTPS server of https_fake.mjs (a NodeFake),
// one per test process, started before the first client reads the test
// settings, with the given host names sent to it and its CA trusted.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/network/tests/node_fake.hpp"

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

  int port() const { return node_.port(); }
  const std::filesystem::path& dir() const { return node_.dir(); }

  // Replaces the rules (a JSON array) and forgets recorded requests.
  void scenario(const nlohmann::json& rules) { node_.rules("scenario.json", rules); }

  // Every request recorded since the last scenario.
  std::vector<nlohmann::json> requests() const { return node_.requests(); }

  static std::string body_of(const nlohmann::json& request) { return NodeFake::body_of(request); }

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
  HttpsFake()
      : node_("/tmp/ostrel-https-fake-XXXXXX",
              std::string(OSTREL_SOURCE_DIR) + "/platform/network/tests/https_fake.mjs",
              fake_hosts()) {
    std::string connect_to;
    for (const auto& h : fake_hosts()) {
      if (!connect_to.empty()) connect_to += ',';
      connect_to += h + ":443:127.0.0.1:" + std::to_string(node_.port());
    }
    ::setenv("OSTREL_TEST_CONNECT_TO", connect_to.c_str(), 1);
    ::setenv("OSTREL_TEST_CA_FILE", node_.ca_file().c_str(), 1);
  }

  NodeFake node_;
};

}  // namespace ostrel::network::testing
