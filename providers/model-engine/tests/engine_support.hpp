#pragma once
// Test support for the engine against the HTTPS fake: a development
// credential store holding the test secret, a scripted proxy source, and a
// sink that collects the lines it is given.
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/credentials/keychain.hpp"
#include "platform/network/system_proxy.hpp"
#include "platform/network/tests/https_fake.hpp"
#include "providers/model-engine/model_engine.hpp"
#include "providers/model-engine/tests/payloads.hpp"

namespace ostrel::models::testing {

inline constexpr const char* kSecret = "sk-test-secret";
inline constexpr const char* kGeneration = "8a2f3e1c-5b7d-4e9f-a1c3-2d4e6f8a0b1c";

class NoProxy final : public network::ProxySource {
 public:
  std::optional<std::string> https_proxy(std::string_view) override { return std::nullopt; }
};

inline std::filesystem::path temp_dir(const char* tag) {
  std::string pattern = std::string("/tmp/ostrel-") + tag + "-XXXXXX";
  char* made = ::mkdtemp(pattern.data());
  return made != nullptr ? std::filesystem::path(made) : std::filesystem::path();
}

// The development store with the test secret under kCredentialRef.
inline std::shared_ptr<SecretPort> test_secrets() {
  static const std::filesystem::path dir = temp_dir("model-secrets");
  ::setenv(credentials::kDevelopmentStoreVariable, (dir / "store.sqlite3").c_str(), 1);
  auto keychain =
      credentials::Keychain::development(std::string(credentials::kRunvaleCredentialService));
  if (!keychain) return nullptr;
  (void)keychain->replace(kCredentialRef, kSecret);
  return keychain_secrets(*keychain);
}

class Lines {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    auto value = nlohmann::json::parse(line);
    std::string id = value["requestId"];
    events_[id].push_back(value["event"]);
    texts_.emplace_back(line);
    if (value["event"]["kind"] == "end") {
      ++ends_[id];
      if (on_end) on_end(id);
    }
    cv_.notify_all();
  }

  // The events of one request once its "end" arrived, or what came so far.
  std::vector<nlohmann::json> wait_end(const std::string& id,
                                       std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return ends_[id] > 0; });
    return events_[id];
  }

  // Waits until the request has an event of the kind.
  bool wait_kind(const std::string& id, const std::string& kind,
                 std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& e : events_[id]) {
        if (e["kind"] == kind) return true;
      }
      return false;
    });
  }

  int ends(const std::string& id) {
    std::lock_guard lock(mutex_);
    return ends_[id];
  }

  std::vector<nlohmann::json> events(const std::string& id) {
    std::lock_guard lock(mutex_);
    return events_[id];
  }

  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

  std::function<void(const std::string&)> on_end;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<nlohmann::json>> events_;
  std::map<std::string, int> ends_;
  std::vector<std::string> texts_;
};

inline std::vector<std::string> kinds(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["kind"]);
  return out;
}

}  // namespace ostrel::models::testing
