/*
 * Gives the account tests a common base that owns one AccountNative and records the revisions it
 * announces. Commands that report through a callback are turned into blocking calls by
 * await_result, so tests read as plain sequences. Records are written through the AccountNative's
 * own stores but read back by a separate process, so a check sees what was really stored.
 */
#pragma once
// Test support: an account session of its own per test (a fresh keychain
// service name, so tests never share items), the stand-in service, and
// helpers to look at the keychain from outside with secret-tool.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/desktop/accounts/account_flows.hpp"
#include "apps/desktop/accounts/account_proxy.hpp"
#include "apps/desktop/accounts/account_session.hpp"
#include "apps/desktop/accounts/saved_password.hpp"
#include "apps/desktop/accounts/session_commands.hpp"
#include "apps/desktop/accounts/tests/account_fake.hpp"
#include "platform/core/child_process.hpp"
#include "platform/core/ids.hpp"

namespace ostrel::desktop::accounts::testing {

using nlohmann::json;

// What `secret-tool lookup service S account A` prints; none when it finds nothing.
inline std::optional<std::string> secret_tool_lookup(std::string_view service,
                                                     std::string_view account) {
  // A tool that cannot be started also gives none, but the EXPECT marks the test as failed, so a
  // check for absence cannot pass merely because the tool is missing.
  core::Command command;
  command.program = "/usr/bin/secret-tool";
  command.args = {"lookup", "service", std::string(service), "account", std::string(account)};
  command.stdin_mode = core::Stdio::pipe;
  command.stdout_mode = core::Stdio::pipe;
  command.stderr_mode = core::Stdio::pipe;
  auto child = core::Child::spawn(command);
  EXPECT_TRUE(child.has_value());
  if (!child) return std::nullopt;
  auto output = child->communicate("", 1 << 20);
  EXPECT_TRUE(output.has_value());
  // A process that ended without an exit code counts as -1, thus as nothing found.
  if (!output || output->status.code.value_or(-1) != 0) return std::nullopt;
  return output->out;
}

// The result an operation hands to its callback, waited for here.
template <class R, class Start>
R await_result(Start start) {
  // Shared because a std::function needs a copyable callable and a promise can only be moved. The
  // callback must run exactly once, on this thread or another: a second set_value would throw, and
  // without a first one the wait below gets no result.
  auto promise = std::make_shared<std::promise<R>>();
  auto answer = promise->get_future();
  start([promise](R result) { promise->set_value(std::move(result)); });
  return answer.get();
}

// 43 equal characters after the prefix, the length the session code accepts.
inline std::string token_of(std::string_view prefix, char fill) {
  return std::string(prefix) + std::string(43, fill);
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest()
      : fake_(AccountFake::instance()), native_("com.ostrel.test." + core::random_hex(8).value()) {
    // The announcer may run on another thread than the test, hence the mutex.
    native_.set_announcer([this](std::uint64_t revision) {
      std::lock_guard hold(events_mutex_);
      events_.push_back(revision);
    });
    configuration_ = config().value();
    // The fake is one instance shared by the tests, so overrides left by an earlier test must be
    // cleared.
    fake_.overrides(json::array());
  }

  ~SessionTest() override {
    (void)native_.keychain().remove(kSessionHandle);
    (void)native_.password_store().remove(kSavedPasswordHandle);
  }

  // These names must match the ones the AccountNative's stores use. If they differed, lookups
  // would find nothing and checks that a record is gone would prove nothing.
  std::string session_service() const { return native_.identifier() + ".account-session-v2"; }
  std::string password_service() const { return native_.identifier() + ".remembered-password-v1"; }

  // The session record as secret-tool sees it.
  std::optional<json> stored_session() const {
    auto text = secret_tool_lookup(session_service(), kSessionHandle);
    if (!text) return std::nullopt;
    return json::parse(*text);
  }
  // For damaged records, on which stored_session would throw, and for checks of the exact text.
  std::optional<std::string> stored_session_text() const {
    return secret_tool_lookup(session_service(), kSessionHandle);
  }
  std::optional<json> stored_password() const {
    auto text = secret_tool_lookup(password_service(), kSavedPasswordHandle);
    if (!text) return std::nullopt;
    return json::parse(*text);
  }

  // A failed ASSERT_TRUE leaves only this helper; the calling test carries on, marked as failed.
  void write_session(const json& record) {
    ASSERT_TRUE(native_.keychain().replace(kSessionHandle, record.dump()));
  }

  // An empty token argument selects a well-formed default, so a test cannot plant an empty token
  // this way.
  json record(std::optional<std::uint64_t> remember_until, std::string access = "",
              std::string refresh = "") const {
    if (access.empty()) access = token_of(kAccessTokenPrefix, 'A');
    if (refresh.empty()) refresh = token_of(kRefreshTokenPrefix, 'R');
    json out = {{"environment", configuration_.environment},
                {"api_base", configuration_.api_base_text},
                {"tokens", {{"access_token", access}, {"refresh_token", refresh}}}};
    // The key is always written, as null when there is no time, so its absence is not what the
    // tests cover.
    out["remember_until"] = remember_until ? json(*remember_until) : json(nullptr);
    return out;
  }

  // Returns a copy made under the mutex, so the caller can compare it without holding the lock.
  std::vector<std::uint64_t> events() {
    std::lock_guard hold(events_mutex_);
    return events_;
  }

  // One account_native_auth call of this test's session.
  core::Result<core::OrderedJson> auth(const std::string& operation, const json& params,
                                       std::optional<std::string> environment = "production") {
    // The request and the environment are captured by reference below, which works because
    // await_result does not return before the answer is there.
    NativeAuthRequest request{operation, params};
    return await_result<core::Result<core::OrderedJson>>(
        [&](JsonDone done) { native_auth(native_, request, environment, std::move(done)); });
  }
  // One account_api call.
  core::Result<core::OrderedJson> api(const ApiRequest& request,
                                      std::optional<std::string> environment) {
    return await_result<core::Result<core::OrderedJson>>(
        [&](JsonDone done) { resource(native_, request, environment, std::move(done)); });
  }
  core::Status<std::string> sign_out_now() {
    return await_result<core::Status<std::string>>(
        [&](std::function<void(core::Status<std::string>)> done) {
          sign_out(native_, std::move(done));
        });
  }

  // A fresh account at the service, signed in here.
  std::string email() { return "user-" + core::random_hex(6).value() + "@example.test"; }
  // Runs the real register operation, so it sends requests of its own. Tests that count requests
  // or events take their starting point after it.
  void register_account(const std::string& address, const std::string& password,
                        bool remember = false) {
    auto done = auth("register", {{"email", address},
                                  {"password", password},
                                  {"code", "123456"},
                                  {"remember_session", remember}});
    ASSERT_TRUE(done) << done.error();
  }

  std::vector<json> requests_to(const std::string& path) const {
    std::vector<json> out;
    for (auto& r : fake_.requests()) {
      const std::string url = r["url"].get<std::string>();
      // Cuts the query before an exact comparison: "/v1/me?x=1" matches "/v1/me", but "/v1/me/x"
      // does not. With no '?', find gives npos and the whole URL is compared.
      if (url.substr(0, url.find('?')) == path) out.push_back(r);
    }
    return out;
  }

  AccountFake& fake_;
  AccountNative native_;
  RuntimeConfig configuration_;
  std::mutex events_mutex_;
  std::vector<std::uint64_t> events_;
};

}  // namespace ostrel::desktop::accounts::testing
