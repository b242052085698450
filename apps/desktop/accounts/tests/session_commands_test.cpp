/*
 * Exercises sign_out, which drops the session on this machine and asks the service to end it as
 * well. The local part holds whatever the service replies; a reply that does not confirm the
 * logout only changes the result the caller gets.
 */
#include "apps/desktop/accounts/session_commands.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/accounts/tests/session_fixture.hpp"

namespace ostrel::desktop::accounts {
namespace {

using testing::json;

class SignOut : public testing::SessionTest {};

TEST_F(SignOut, ClearsLocallyThenAtTheService) {
  register_account(email(), "pw", /*remember=*/true);
  // Copied now because the record is gone after sign-out, yet the logout request must still carry
  // this token.
  const std::string access = (*stored_session())["tokens"]["access_token"];
  (void)auth("emailVerify",
             {{"old_code", "123456"}, {"new_email", "n@x.test"}, {"new_code", "123456"}});
  fake_.overrides(json::array());
  const auto before = events().size();
  ASSERT_TRUE(sign_out_now());
  EXPECT_EQ(events().size(), before + 1);
  EXPECT_FALSE(stored_session());
  auto logouts = requests_to("/v1/auth/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(testing::AccountFake::header_of(logouts[0], "authorization"), "Bearer " + access);
  EXPECT_EQ(testing::AccountFake::body_of(logouts[0]), "{}");
  // Flows went with the session.
  EXPECT_EQ(native_.lock().state().flows.size(), 0u);

  // A second sign-out has nothing to end remotely.
  fake_.overrides(json::array());
  ASSERT_TRUE(sign_out_now());
  EXPECT_TRUE(fake_.requests().empty());
  // Signing out with no session still announces a change.
  EXPECT_EQ(events().size(), before + 2);
}

TEST_F(SignOut, UnconfirmedRemoteLogoutStillSignsOutLocally) {
  // Only a proper reply confirms the logout: an empty 204 and a 200 without JSON both count as
  // unconfirmed. Each round signs in again, as the one before ended the session.
  for (const json& response : {json{{"status", 204}}, json{{"status", 401}},
                               json{{"status", 200}, {"body", "not json"}}}) {
    register_account(email(), "pw", /*remember=*/true);
    fake_.overrides(json::array({{{"path", "/v1/auth/logout"}, {"response", response}}}));
    auto done = sign_out_now();
    ASSERT_FALSE(done) << response.dump();
    EXPECT_EQ(done.error(), "sign_out_remote_unconfirmed") << response.dump();
    EXPECT_FALSE(stored_session());
    EXPECT_EQ(auth("self", json::object()).error(), "session_required");
  }
}

}  // namespace
}  // namespace ostrel::desktop::accounts
