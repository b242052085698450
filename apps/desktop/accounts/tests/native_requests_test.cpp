#include "apps/desktop/accounts/native_requests.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "apps/desktop/accounts/tests/session_fixture.hpp"

namespace ostrel::desktop::accounts {
namespace {

using testing::json;

class NativeRequests : public testing::SessionTest {
 protected:
  // The order matters: registering sends requests and may announce a change, so the event count is
  // taken after it. The final overrides call also empties the fake's list of requests, which the
  // counts in the tests rely on.
  void SetUp() override {
    register_account(email(), "pw-one", /*remember=*/true);
    client_ = account_client(configuration_).value();
    events_before_ = events().size();
    fake_.overrides(json::array());
  }

  // The revision is read before the lock is taken and marks the session this request belongs to.
  // The lock is then held until the answer is back, since authenticated works on the locked State
  // by reference.
  core::Result<core::OrderedJson> call(const std::string& method, const std::string& path,
                                       std::optional<core::OrderedJson> body = std::nullopt,
                                       std::optional<std::string> key = std::nullopt) {
    const auto generation = native_.generation();
    auto locked = native_.lock();
    return authenticated(locked.state(), native_, configuration_, client_, method, path, body, key,
                         generation);
  }

  std::size_t new_events() { return events().size() - events_before_; }

  AccountClient client_;
  std::size_t events_before_ = 0;
};

TEST_F(NativeRequests, ExpiredAccessTokenIsRefreshedOnceAndTheSameRequestSentAgain) {
  const auto before = stored_session().value();
  // With "once" only the first POST gets the 401; the repeat reaches the service's normal reply.
  fake_.overrides(json::array({{{"id", "expire"},
                                {"path", "/v1/admin/groups"},
                                {"once", true},
                                {"response", {{"status", 401}}}}}));
  const std::string key = "9b2f8c1e-5d4a-4e3b-8a7c-1f2e3d4c5b6a";
  auto answer = call("POST", "/v1/admin/groups", core::OrderedJson{{"display_name", "Team"}}, key);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["idempotency_key"], key);
  auto sent = requests_to("/v1/admin/groups");
  ASSERT_EQ(sent.size(), 2u);
  // Body and idempotency key must be the same both times, so the service can see a repeat and not
  // a second group. The authorization header has to differ.
  EXPECT_EQ(testing::AccountFake::body_of(sent[0]), testing::AccountFake::body_of(sent[1]));
  EXPECT_EQ(testing::AccountFake::header_of(sent[1], "idempotency-key"), key);
  EXPECT_NE(testing::AccountFake::header_of(sent[0], "authorization"),
            testing::AccountFake::header_of(sent[1], "authorization"));
  EXPECT_EQ(requests_to("/v1/auth/refresh").size(), 1u);
  // The new pair replaced the remembered one, with the same remember_until.
  const auto after = stored_session().value();
  EXPECT_NE(after["tokens"], before["tokens"]);
  EXPECT_EQ(after["remember_until"], before["remember_until"]);
  EXPECT_EQ("Bearer " + after["tokens"]["access_token"].get<std::string>(),
            testing::AccountFake::header_of(sent[1], "authorization"));
  // A refresh keeps the same session, so it announces nothing, and work begun under this revision
  // stays valid.
  EXPECT_EQ(new_events(), 0u);
}

TEST_F(NativeRequests, RejectedRefreshClearsTheSessionOnce) {
  // Neither override has "once", so the refresh token is rejected as well. With no new access
  // token there is nothing to repeat, hence a single request to /v1/me.
  fake_.overrides(json::array(
      {{{"id", "me"}, {"path", "/v1/me"}, {"response", {{"status", 401}}}},
       {{"id", "refresh"}, {"path", "/v1/auth/refresh"}, {"response", {{"status", 401}}}}}));
  auto answer = call("GET", "/v1/me");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "session_required");
  EXPECT_EQ(new_events(), 1u);
  EXPECT_FALSE(stored_session());
  EXPECT_EQ(requests_to("/v1/me").size(), 1u);
  // Signed out now: nothing more is sent.
  fake_.overrides(json::array());
  EXPECT_EQ(call("GET", "/v1/me").error(), "session_required");
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(NativeRequests, RefreshFailureOfAnotherKindKeepsTheSession) {
  const auto before = stored_session().value();
  // A 503 says nothing about whether the tokens are good, so they are kept. Both overrides are
  // used up by the first call, which lets the last call through.
  fake_.overrides(json::array(
      {{{"id", "me"}, {"path", "/v1/me"}, {"once", true}, {"response", {{"status", 401}}}},
       {{"id", "refresh"},
        {"path", "/v1/auth/refresh"},
        {"once", true},
        {"response", {{"status", 503}}}}}));
  auto answer = call("GET", "/v1/me");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "http_503");
  EXPECT_EQ(stored_session().value(), before);
  EXPECT_EQ(new_events(), 0u);
  EXPECT_TRUE(call("GET", "/v1/me"));  // the old token still works
}

TEST_F(NativeRequests, SecondExpiryAfterARefreshEndsTheSession) {
  // Without "once" the repeat fails too: 401, a refresh that works, then 401 again. The session
  // ends there with no second refresh, so the exchange cannot loop.
  fake_.overrides(
      json::array({{{"id", "me"}, {"path", "/v1/me"}, {"response", {{"status", 401}}}}}));
  auto answer = call("GET", "/v1/me");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "session_expired");
  EXPECT_EQ(requests_to("/v1/me").size(), 2u);
  EXPECT_EQ(requests_to("/v1/auth/refresh").size(), 1u);
  EXPECT_FALSE(stored_session());
  EXPECT_EQ(new_events(), 1u);
}

TEST_F(NativeRequests, NotEligibleVerdictEndsTheSession) {
  // Here the session ends on a 403, by the error named in its body, and that name is passed on to
  // the caller.
  fake_.overrides(json::array(
      {{{"id", "me"},
        {"path", "/v1/me"},
        {"response", {{"status", 403}, {"body", R"({"error":"account_not_eligible"})"}}}}}));
  EXPECT_EQ(call("GET", "/v1/me").error(), "account_not_eligible");
  EXPECT_FALSE(stored_session());
  EXPECT_EQ(new_events(), 1u);
}

TEST_F(NativeRequests, RefreshReplyOfTheWrongFormKeepsTheOldTokens) {
  const auto before = stored_session().value();
  // The access token is one character short of the 43 after its prefix, while the refresh token is
  // well formed. One bad half is enough to refuse the pair, even with status 200.
  json bad = {{"access_token", "oat_" + std::string(42, 'a')},
              {"refresh_token", "ort_" + std::string(43, 'b')}};
  fake_.overrides(json::array(
      {{{"id", "me"}, {"path", "/v1/me"}, {"once", true}, {"response", {{"status", 401}}}},
       {{"id", "refresh"},
        {"path", "/v1/auth/refresh"},
        {"response", {{"status", 200}, {"body", bad.dump()}}}}}));
  EXPECT_EQ(call("GET", "/v1/me").error(), "invalid_account_response");
  EXPECT_EQ(stored_session().value(), before);
}

TEST_F(NativeRequests, AnswerArrivingAfterASessionChangeIsNotReported) {
  fake_.overrides(json::array({{{"id", "slow"}, {"path", "/v1/me"}, {"hold", "me"}}}));
  // The session changes while the request is in flight; its answer comes after.
  std::thread bump([this] {
    EXPECT_TRUE(fake_.wait_request("/v1/me"));
    // Runs while call holds the session lock, so changed must not wait for that lock: the answer
    // that ends the call is released only afterwards.
    native_.changed();
    fake_.release("me");
  });
  auto answer = call("GET", "/v1/me");
  // Joined before the first ASSERT, because leaving the test with a joinable thread would
  // terminate the process.
  bump.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "ACCOUNT_SESSION_CONTEXT_CHANGED");
  EXPECT_EQ(requests_to("/v1/me").size(), 1u);
  EXPECT_TRUE(stored_session());  // a change elsewhere, nothing cleared here
}

}  // namespace
}  // namespace ostrel::desktop::accounts
