/*
 * Runs the sign-in, password, verification and profile operations through auth() against the
 * account fake. The tests compare four views of one action: the answer, the requests the fake
 * recorded, the session and password records in the stores, and the announced events. Several
 * steps depend on what an earlier step in the same test left behind, above all which session is
 * current and which password is remembered. Clearing the overrides also clears the request log, so
 * it comes just before a step whose requests are counted.
 */
#include "apps/desktop/accounts/account_flows.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "apps/desktop/accounts/tests/session_fixture.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::desktop::accounts {
namespace {

using testing::json;

class AccountFlows : public testing::SessionTest {};

TEST_F(AccountFlows, EveryOperationNeedsTheExpectedEnvironment) {
  // "nonsense" is no operation, yet it gets the environment error too, so the environment is
  // checked before the operation name.
  for (const char* operation :
       {"login", "register", "self", "code", "savedPassword", "avatar", "nonsense"}) {
    for (const std::optional<std::string>& environment :
         {std::optional<std::string>(), std::optional<std::string>("Production")}) {
      auto answer = auth(operation, json::object(), environment);
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), "account_environment_mismatch") << operation;
    }
  }
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(AccountFlows, RegisterAndLoginRememberTheSessionAndAnswerNoTokens) {
  const std::string address = email();
  auto registered = auth(
      "register",
      {{"email", address}, {"password", "pw-1"}, {"code", "123456"}, {"remember_session", true}});
  ASSERT_TRUE(registered) << registered.error();
  EXPECT_EQ((*registered)["account"]["email"], address);
  EXPECT_EQ((*registered)["password_configured"], true);
  // The whole reply is searched as text, so a token would be found at any depth.
  EXPECT_FALSE(registered->dump().find("oat_") != std::string::npos);
  const auto record = stored_session();
  ASSERT_TRUE(record);
  const auto until = (*record)["remember_until"].get<std::uint64_t>();
  // The window starts at sign-in. The five seconds allow for the time between the client reading
  // the clock and this line.
  EXPECT_NEAR(static_cast<double>(until),
              static_cast<double>(now_seconds() + kRememberWindowSeconds), 5);
  // Copied now because the next sign-in replaces the session, and the logout request has to be
  // matched against the old token.
  const std::string first_access = (*record)["tokens"]["access_token"];

  // Signing in again signs the old session out at the service first.
  auto again = auth("login", {{"email", address}, {"password", "pw-1"}});
  ASSERT_TRUE(again) << again.error();
  auto logouts = requests_to("/v1/auth/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(testing::AccountFake::header_of(logouts[0], "authorization"), "Bearer " + first_access);
  EXPECT_FALSE(stored_session());  // not remembered this time
  // A session that is not remembered has no stored record but still works for the running process.
  EXPECT_TRUE(auth("self", json::object()));

  // Login by code; wrong password.
  EXPECT_TRUE(auth("login", {{"email", address}, {"code", "123456"}}));
  EXPECT_EQ(auth("login", {{"email", address}, {"password", "nope"}}).error(),
            "invalid_credentials");
  // The failed sign-in had already ended the session before it, so a wrong password leaves the
  // user signed out, not back in the old session.
  EXPECT_EQ(auth("self", json::object()).error(), "session_required");
}

TEST_F(AccountFlows, SignInReplyWithoutTokensFailsAfterTheOldSessionIsGone) {
  const std::string address = email();
  register_account(address, "pw", true);
  // The status is 200 but the body holds no tokens. Success is judged by the content of the reply,
  // not by its status alone.
  fake_.overrides(json::array({{{"path", "/v1/auth/login"},
                                {"response", {{"status", 200}, {"body", R"({"account":{}})"}}}}}));
  EXPECT_EQ(auth("login", {{"email", address}, {"password", "pw"}}).error(),
            "invalid_account_response");
  EXPECT_FALSE(stored_session());
  // With the fake's normal answers back, session_required shows that the client holds no session
  // any more.
  fake_.overrides(json::array());
  EXPECT_EQ(auth("self", json::object()).error(), "session_required");
}

TEST_F(AccountFlows, RememberedPasswordsAreOfferedUsedAndForgotten) {
  const std::string address = email();
  register_account(address, "pw-remembered");
  ASSERT_TRUE(auth(
      "login", {{"email", address}, {"password", "pw-remembered"}, {"remember_password", true}}));
  auto stored = stored_password();
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["password"], "pw-remembered");

  // The address is trimmed before the lookup, so the padded text still finds the entry.
  auto offered = auth("savedPassword", {{"email", "  " + address + " "}});
  ASSERT_TRUE(offered);
  EXPECT_EQ((*offered)["credential_id"], (*stored)["id"]);
  EXPECT_EQ((*offered)["expires_at"], (*stored)["expires_at"]);
  // The caller gets an id and an expiry time, but not the password. It signs in by handing the id
  // back.
  EXPECT_EQ(offered->dump().find("pw-remembered"), std::string::npos);
  // A blank address is not an error: the answer is null, meaning there is nothing to offer.
  EXPECT_TRUE(auth("savedPassword", {{"email", "   "}})->is_null());

  const std::string id = (*stored)["id"];
  fake_.overrides(json::array());
  // A saved password id excludes a code in the same login and is not accepted for registration.
  // Both are refused before a request goes out.
  EXPECT_EQ(auth("login", {{"email", address}, {"saved_password_id", id}, {"code", "1"}}).error(),
            "invalid_account_operation");
  EXPECT_EQ(auth("register", {{"email", address}, {"saved_password_id", id}}).error(),
            "invalid_account_operation");
  EXPECT_TRUE(fake_.requests().empty());
  // This id is well formed but is not the stored one, so the lookup fails with a code of its own
  // instead of a parameter error.
  EXPECT_EQ(auth("login", {{"email", address},
                           {"saved_password_id", "3f0d6c1e-1111-4222-8333-444455556666"}})
                .error(),
            "remembered_password_unavailable");

  auto used =
      auth("login", {{"email", address}, {"saved_password_id", id}, {"remember_session", true}});
  ASSERT_TRUE(used) << used.error();
  auto logins = requests_to("/v1/auth/login");
  ASSERT_FALSE(logins.empty());
  // The test passed just the id; the client filled in the stored password when it built the
  // request.
  EXPECT_EQ(json::parse(testing::AccountFake::body_of(logins.back()))["password"], "pw-remembered");
  // The session is remembered until the saved password expires, not for a full new window.
  // Otherwise signing in with the saved password would stretch the time it was remembered for.
  EXPECT_EQ((*stored_session())["remember_until"], (*stored)["expires_at"]);

  // Refused with the remembered password: it is forgotten.
  fake_.overrides(json::array(
      {{{"path", "/v1/auth/login"},
        {"response", {{"status", 401}, {"body", R"({"error":"invalid_credentials"})"}}}}}));
  EXPECT_EQ(auth("login", {{"email", address}, {"saved_password_id", id}}).error(),
            "invalid_credentials");
  EXPECT_FALSE(stored_password());

  // Written straight to the store, because the refused login above has just removed the entry. It
  // is filed under the environment, service address and account that the operations look up.
  ASSERT_TRUE(save_password(
      native_.password_store(),
      {configuration_.environment, configuration_.api_base_text, address, now_seconds()}, "again"));
  EXPECT_EQ(*auth("forgetSavedPassword", {{"email", address}}), (core::OrderedJson{{"ok", true}}));
  EXPECT_FALSE(stored_password());
}

TEST_F(AccountFlows, PasswordChangeForgetsTheRememberedPasswordAndSignsOut) {
  const std::string address = email();
  register_account(address, "old-pw", true);
  ASSERT_TRUE(save_password(
      native_.password_store(),
      {configuration_.environment, configuration_.api_base_text, address, now_seconds()},
      "old-pw"));
  // Registration has announced events already, so the check below is on the increase: the password
  // change announces exactly one.
  const auto before = events().size();
  auto changed = auth("password", {{"old_password", "old-pw"}, {"password", "new-pw"}});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_FALSE(stored_password());
  EXPECT_FALSE(stored_session());
  EXPECT_EQ(events().size(), before + 1);
  EXPECT_EQ(auth("self", json::object()).error(), "session_required");
  EXPECT_TRUE(auth("login", {{"email", address}, {"password", "new-pw"}}));
}

TEST_F(AccountFlows, VerificationFlowsKeepProofsInsideAndCheckTheirKind) {
  const std::string address = email();
  register_account(address, "pw");
  auto email_flow =
      auth("emailVerify",
           {{"old_code", "123456"}, {"new_email", "n@example.test"}, {"new_code", "123456"}});
  ASSERT_TRUE(email_flow) << email_flow.error();
  // The caller receives a random handle for the flow. The proof from the service stays in the
  // client, which the search for "opf_" confirms.
  const std::string email_handle = (*email_flow)["flow_handle"];
  EXPECT_TRUE(core::is_uuid_v4_text(email_handle));
  EXPECT_EQ((*email_flow)["operation_id"], "op-email");
  EXPECT_EQ(email_flow->dump().find("opf_"), std::string::npos);

  auto reset_flow = auth("resetVerify", {{"email", address}, {"code", "123456"}});
  ASSERT_TRUE(reset_flow) << reset_flow.error();
  const std::string reset_handle = (*reset_flow)["flow_handle"];

  // Using a handle for the other kind of flow is refused but does not use it up: both handles are
  // completed successfully further down. An unknown handle gets a different code,
  // verification_required.
  EXPECT_EQ(auth("resetComplete", {{"flow_handle", email_handle}, {"password", "x"}}).error(),
            "invalid_account_operation");
  EXPECT_EQ(auth("emailComplete", {{"flow_handle", reset_handle}}).error(),
            "invalid_account_operation");
  EXPECT_EQ(
      auth("emailComplete", {{"flow_handle", "9b2f8c1e-5d4a-4e3b-8a7c-1f2e3d4c5b6a"}}).error(),
      "verification_required");
  auto status_email = auth("operationStatus", {{"flow_handle", email_handle}});
  ASSERT_TRUE(status_email) << status_email.error();
  EXPECT_EQ((*status_email)["kind"], "email_update");
  auto status_reset = auth("operationStatus", {{"flow_handle", reset_handle}});
  ASSERT_TRUE(status_reset) << status_reset.error();
  EXPECT_EQ((*status_reset)["kind"], "password_reset");
  auto completed = auth("emailComplete", {{"flow_handle", email_handle}});
  ASSERT_TRUE(completed) << completed.error();
  EXPECT_EQ((*completed)["email"], "n@example.test");
  // The reset flow goes without a session token.
  fake_.overrides(json::array());
  auto reset = auth("resetComplete", {{"flow_handle", reset_handle}, {"password", "fresh"}});
  ASSERT_TRUE(reset) << reset.error();
  auto sent = requests_to("/v1/auth/password-reset/complete");
  ASSERT_EQ(sent.size(), 1u);
  // The header is still sent, holding the scheme word with no token after it.
  EXPECT_EQ(testing::AccountFake::header_of(sent[0], "authorization"), "Bearer");

  // A proof of the wrong length makes no flow.
  fake_.overrides(json::array(
      {{{"path", "/v1/auth/password-reset/verify"},
        {"response",
         {{"status", 200}, {"body", json{{"proof", "opf_" + std::string(42, 'a')}}.dump()}}}}}));
  EXPECT_EQ(auth("resetVerify", {{"email", address}, {"code", "123456"}}).error(),
            "invalid_account_response");
}

TEST_F(AccountFlows, ParameterLimitsRefuseBeforeSending) {
  register_account(email(), "pw");
  fake_.overrides(json::array());
  // Each call breaks one limit. Display names show the exact edge: 161 characters are refused,
  // while 160 are accepted at the end of the test. Versions start at 1 and must be numbers, and
  // "Self" shows that operation names are case-sensitive.
  EXPECT_EQ(auth("self", {{"email", std::string(255, 'e')}}).error(), "invalid_account_operation");
  EXPECT_EQ(auth("code", {{"email", "a@b"}, {"purpose", std::string(25, 'p')}}).error(),
            "invalid_account_operation");
  EXPECT_EQ(auth("nickname", {{"expected_version", 0}, {"display_name", "x"}}).error(),
            "invalid_account_operation");
  EXPECT_EQ(auth("nickname", {{"expected_version", "1"}, {"display_name", "x"}}).error(),
            "invalid_account_operation");
  EXPECT_EQ(
      auth("nickname", {{"expected_version", 1}, {"display_name", std::string(161, 'n')}}).error(),
      "invalid_account_operation");
  EXPECT_EQ(auth("self", {{"saved_password_id", "x"}}).error(), "invalid_account_operation");
  EXPECT_EQ(auth("Self", json::object()).error(), "invalid_account_operation");
  EXPECT_TRUE(fake_.requests().empty());
  auto renamed =
      auth("nickname", {{"expected_version", 1}, {"display_name", std::string(160, 'n')}});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ((*renamed)["version"], 2);
  auto code = auth("emailCode", {{"new_email", "z@example.test"}, {"new_target", 1}});
  ASSERT_TRUE(code);
  EXPECT_EQ((*code)["new_target"], false);  // true only for the value true
}

TEST_F(AccountFlows, ASignInOvertakenByANewerOneUndoesItself) {
  const std::string address = email();
  register_account(address, "pw");
  fake_.overrides(json::array({{{"path", "/v1/auth/login"}, {"once", true}, {"hold", "login"}}}));
  // Starts out as an error, so if the thread never stored an answer, the check on the error code
  // would fail.
  core::Result<core::OrderedJson> first = core::fail(std::string("not run"));
  std::thread slow([&] {
    first = auth("login", {{"email", address}, {"password", "pw"}, {"remember_session", true}});
  });
  // The first sign-in's request is in flight when the second one starts;
  // it is answered once the second has queued behind it.
  EXPECT_TRUE(fake_.wait_request("/v1/auth/login"));
  // Releasing needs a thread of its own, since the second sign-in below blocks this one. It waits
  // until something is queued for the session lock, because an earlier release could let the first
  // sign-in finish before it is overtaken. The time limit lets a broken run end in a failure
  // instead of hanging.
  std::thread answer([&] {
    const auto queued_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (native_.lock_waiters() == 0 && std::chrono::steady_clock::now() < queued_by)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fake_.release("login");
  });
  auto second = auth("login", {{"email", address}, {"password", "pw"}, {"remember_session", true}});
  // Both threads write to or use locals of this test, so they are joined before `first` is read.
  answer.join();
  slow.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "ACCOUNT_SESSION_CONTEXT_CHANGED");
  ASSERT_TRUE(second) << second.error();
  // The overtaken session was signed out at the service; the newer one holds.
  const auto record = stored_session();
  ASSERT_TRUE(record);
  auto logouts = requests_to("/v1/auth/logout");
  ASSERT_FALSE(logouts.empty());
  // Logouts were sent, but none with the token now stored, so undoing the overtaken sign-in did
  // not touch the newer session.
  for (const auto& logout : logouts)
    EXPECT_NE(testing::AccountFake::header_of(logout, "authorization"),
              "Bearer " + (*record)["tokens"]["access_token"].get<std::string>());
  EXPECT_TRUE(auth("self", json::object()));
}

}  // namespace
}  // namespace ostrel::desktop::accounts
