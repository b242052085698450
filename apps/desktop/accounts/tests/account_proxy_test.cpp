/*
 * Tests how account calls are built and run. The first tests work without a service:
 * account_operation turns an operation name and its params into a method, path, optional body and
 * optional idempotency key, or into one refusal code, and decode_api_request reads the operation
 * and params out of a JSON request. The AccountProxy tests then push calls through api against a
 * fake service, checking the order of the refusals and what reaches the service. The last one runs
 * two calls on separate threads and changes the session while one is in flight and the other waits
 * for the lock.
 */
#include "apps/desktop/accounts/account_proxy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "apps/desktop/accounts/tests/session_fixture.hpp"

namespace ostrel::desktop::accounts {
namespace {

using testing::json;

constexpr const char* kGroup = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
// The getUser row below writes this same id in upper case with braces, so the two spellings must
// stay in step.
constexpr const char* kUser = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kCommand = "9b2f8c1e-5d4a-4e3b-8a7c-1f2e3d4c5b6a";

// Each row pairs an operation with the exact request it must produce. Comparing whole strings pins
// down parameter order, escaping and the spelling of ids, not just their meaning.
TEST(AccountOperation, BuildsTheNineRequests) {
  struct Case {
    const char* operation;
    json params;
    const char* method;
    // A std::string, unlike its neighbours, because several rows join it from constants at run
    // time.
    std::string path;
    const char* body;  // nullptr: none
    // True when command_id must come out as the idempotency key. Those rows also show that it
    // stays out of the body.
    bool keyed;
  };
  // Ids are checked but copied into the path as written, braces and urn prefix included. The query
  // follows a fixed order of q, status, group_id, limit, whatever the order in params; a null
  // cursor and the unknown "other" are dropped. Values are form-encoded: "a b" becomes a+b, "é&="
  // becomes %C3%A9%26%3D, and the text "+007" is sent as %2B007 rather than reduced to 7.
  // Duplicate grants and the spaces around " Team " survive, and expected_version reaches the
  // largest unsigned 64-bit value without loss.
  const Case cases[] = {
      {"me", json::object(), "GET", "/v1/me", nullptr, false},
      {"getUser",
       {{"user_id", "{7C9E6679-7425-40DE-944B-E07FC1F90AE7}"}},
       "GET",
       "/v1/admin/users/{7C9E6679-7425-40DE-944B-E07FC1F90AE7}",
       nullptr,
       false},
      {"getGroup",
       {{"group_id", std::string("urn:uuid:") + kGroup}, {"command_id", 5}},
       "GET",
       std::string("/v1/admin/groups/urn:uuid:") + kGroup,
       nullptr,
       false},
      {"listGroups", json::object(), "GET", "/v1/admin/groups", nullptr, false},
      {"listGroups",
       {{"q", "a b"}, {"limit", 20}, {"cursor", nullptr}, {"other", true}},
       "GET",
       "/v1/admin/groups?q=a+b&limit=20",
       nullptr,
       false},
      {"listUsers",
       {{"status", "closed"}, {"limit", "+007"}, {"q", "é&="}, {"group_id", kGroup}},
       "GET",
       std::string("/v1/admin/users?q=%C3%A9%26%3D&status=closed&group_id=") + kGroup +
           "&limit=%2B007",
       nullptr,
       false},
      {"createGroup",
       {{"display_name", " Team "},
        {"grants", {"gray.access", "gray.access"}},
        {"command_id", kCommand}},
       "POST",
       "/v1/admin/groups",
       R"({"display_name":" Team ","grants":["gray.access","gray.access"]})",
       true},
      {"updateGroup",
       {{"group_id", kGroup}, {"expected_version", 3}, {"active", false}, {"command_id", kCommand}},
       "PATCH",
       std::string("/v1/admin/groups/") + kGroup,
       R"({"expected_version":3,"active":false})",
       true},
      {"setUserStatus",
       {{"user_id", kUser},
        {"expected_version", 18446744073709551615ull},
        {"status", "suspended"},
        {"command_id", kCommand}},
       "PUT",
       std::string("/v1/admin/users/") + kUser + "/status",
       R"({"expected_version":18446744073709551615,"status":"suspended"})",
       true},
      {"setMembership",
       {{"user_id", kUser},
        {"group_id", kGroup},
        {"expected_version", 1},
        {"present", true},
        {"command_id", kCommand}},
       "PUT",
       std::string("/v1/admin/groups/") + kGroup + "/members/" + kUser,
       R"({"expected_version":1,"present":true})",
       true},
  };
  for (const auto& c : cases) {
    auto op = account_operation(c.operation, c.params);
    // Fatal, because the checks below dereference op. It ends the whole test, so later rows do not
    // run after a failure here.
    ASSERT_TRUE(op) << c.operation << " " << c.params.dump();
    EXPECT_EQ(op->method, c.method) << c.operation;
    EXPECT_EQ(op->path, c.path) << c.operation;
    if (c.body) {
      ASSERT_TRUE(op->body);
      // Comparing the dumped text also checks key order: expected_version comes before active,
      // which a sorted object would reverse.
      EXPECT_EQ(op->body->dump(), c.body) << c.operation;
    } else {
      EXPECT_FALSE(op->body) << c.operation;
    }
    EXPECT_EQ(op->idempotency_key.has_value(), c.keyed) << c.operation;
    if (c.keyed) {
      EXPECT_EQ(*op->idempotency_key, kCommand);
    }
  }
}

// The accepted calls come first and sit on the limits, so the refused neighbours below show
// exactly where each limit falls.
TEST(AccountOperation, RefusesEveryBrokenRule) {
  // Each of the 160 characters takes three bytes in UTF-8, 480 bytes in all. Its acceptance shows
  // that the limit counts characters, not bytes; one more "x" makes 161 and is refused below.
  const std::string q160 = [] {
    std::string s;
    for (int i = 0; i < 160; ++i) s += "字";
    return s;
  }();
  EXPECT_TRUE(account_operation("listUsers", {{"q", q160}}));
  const std::string name120(120, 'n');
  EXPECT_TRUE(account_operation(
      "createGroup",
      {{"display_name", name120}, {"grants", {"internal.access"}}, {"command_id", kCommand}}));
  // Both ends of the range are allowed: 1 and 100 pass, 0 and 101 are refused.
  EXPECT_TRUE(account_operation("listUsers", {{"limit", 1}}));
  EXPECT_TRUE(account_operation("listUsers", {{"limit", 100}}));

  // Some rules are stricter than they look. A limit may be text, but "2.0", "+" and an empty
  // string fail; expected_version must be a JSON integer of at least 1, so 1.0 and "1" fail. An
  // updateGroup with neither display_name nor active has nothing to change and is refused. The
  // status "closed" works as a listUsers filter but cannot be set through setUserStatus. A
  // fractional user_id is refused even for listGroups, although unknown fields are ignored.
  const std::pair<const char*, json> refused[] = {
      {"me", nullptr},
      {"Me", json::object()},
      {"deleteUser", json::object()},
      {"getGroup", {{"group_id", 5}}},
      {"getGroup", {{"group_id", "not-a-uuid"}}},
      {"listUsers", {{"q", q160 + "x"}}},
      {"listUsers", {{"limit", 0}}},
      {"listUsers", {{"limit", 101}}},
      {"listUsers", {{"limit", -1}}},
      {"listUsers", {{"limit", "+"}}},
      {"listUsers", {{"limit", "2.0"}}},
      {"listUsers", {{"limit", true}}},
      {"listUsers", {{"limit", ""}}},
      {"listUsers", {{"status", "Active"}}},
      {"listUsers", {{"cursor", "abc"}}},
      {"listGroups", {{"user_id", 1.5}}},
      {"createGroup",
       {{"display_name", name120 + "n"}, {"grants", {"gray.access"}}, {"command_id", kCommand}}},
      {"createGroup",
       {{"display_name", "   "}, {"grants", {"gray.access"}}, {"command_id", kCommand}}},
      {"createGroup", {{"display_name", "x"}, {"grants", json::array()}, {"command_id", kCommand}}},
      {"createGroup",
       {{"display_name", "x"}, {"grants", {"GRAY.ACCESS"}}, {"command_id", kCommand}}},
      {"createGroup", {{"display_name", "x"}, {"grants", {"gray.access"}}}},
      {"createGroup", {{"display_name", "x"}, {"grants", {"gray.access"}}, {"command_id", "x"}}},
      {"updateGroup", {{"group_id", kGroup}, {"expected_version", 1}, {"command_id", kCommand}}},
      {"updateGroup",
       {{"group_id", kGroup},
        {"expected_version", 1},
        {"display_name", 4},
        {"active", "yes"},
        {"command_id", kCommand}}},
      {"updateGroup",
       {{"group_id", kGroup}, {"expected_version", 0}, {"active", true}, {"command_id", kCommand}}},
      {"updateGroup",
       {{"group_id", kGroup},
        {"expected_version", -1},
        {"active", true},
        {"command_id", kCommand}}},
      {"updateGroup",
       {{"group_id", kGroup},
        {"expected_version", 1.0},
        {"active", true},
        {"command_id", kCommand}}},
      {"updateGroup",
       {{"group_id", kGroup},
        {"expected_version", "1"},
        {"active", true},
        {"command_id", kCommand}}},
      {"setUserStatus",
       {{"user_id", kUser},
        {"expected_version", 1},
        {"status", "closed"},
        {"command_id", kCommand}}},
      {"setMembership",
       {{"user_id", kUser},
        {"group_id", kGroup},
        {"expected_version", 1},
        {"present", 1},
        {"command_id", kCommand}}},
  };
  for (const auto& [operation, params] : refused) {
    auto op = account_operation(operation, params);
    ASSERT_FALSE(op) << operation << " " << params.dump();
    // One code covers every broken rule, so a caller cannot tell from it which field was at fault.
    EXPECT_EQ(op.error(), "invalid_account_operation");
  }
}

// An object needs "operation" and may carry extra keys. An array is positional, one or two
// elements long, and a missing second element leaves params null, which account_operation refuses
// for "me" in the table above.
TEST(AccountOperation, DecodesObjectAndArrayForms) {
  auto object = decode_api_request({{"operation", "me"}, {"params", json::object()}, {"extra", 1}});
  ASSERT_TRUE(object);
  EXPECT_EQ(object->operation, "me");
  auto array = decode_api_request(json::array({"listGroups"}));
  ASSERT_TRUE(array);
  EXPECT_TRUE(array->params.is_null());
  EXPECT_FALSE(decode_api_request(json::array({"me", json::object(), 3})));
  EXPECT_FALSE(decode_api_request(json::array()));
  EXPECT_FALSE(decode_api_request({{"params", json::object()}}));
  EXPECT_FALSE(decode_api_request("me"));
}

class AccountProxy : public testing::SessionTest {};

TEST_F(AccountProxy, ChecksComeInOrderAndReachTheServiceUnderTheSession) {
  // This call is wrong in three ways: no environment, an unknown operation and no session. Each
  // following call mends one of them, so the code returned shows which check runs first:
  // environment, then operation, then session.
  EXPECT_EQ(api({"nonsense", nullptr}, std::nullopt).error(), "account_environment_mismatch");
  EXPECT_EQ(api({"nonsense", nullptr}, "production").error(), "invalid_account_operation");
  EXPECT_EQ(api({"me", json::object()}, "production").error(), "session_required");
  // All three refusals happen before anything is sent.
  EXPECT_TRUE(fake_.requests().empty());

  const std::string address = email();
  register_account(address, "pw");
  auto me = api({"me", json::object()}, "production");
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ((*me)["email"], address);
  auto listed = api({"listGroups", {{"q", "a b"}, {"limit", 20}}}, "production");
  ASSERT_TRUE(listed) << listed.error();
  // The answer carries back the query, and below the key and body, so these checks see what the
  // service received.
  EXPECT_EQ((*listed)["query"], "?q=a+b&limit=20");
  auto created =
      api({"createGroup",
           {{"display_name", "T"}, {"grants", {"gray.access"}}, {"command_id", kCommand}}},
          "production");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ((*created)["idempotency_key"], kCommand);
  EXPECT_EQ((*created)["body"]["grants"], json::array({"gray.access"}));
}

// The order of steps matters: the first call must be in flight and the second queued before the
// session changes, and the change must come before the release. Otherwise a call could finish
// under the old session and the test would prove nothing.
TEST_F(AccountProxy, ACallWaitingForTheLockSeesASessionChangeAndSendsNothing) {
  register_account(email(), "pw");
  // Holds back the answer to /v1/me until release("me") is called below.
  fake_.overrides(json::array({{{"path", "/v1/me"}, {"hold", "me"}}}));
  // Starts as a failure with its own text, so a thread that never stored a result shows up as "not
  // run".
  core::Result<core::OrderedJson> first = core::fail(std::string("not run"));
  // Both threads write to locals by reference, so they must be joined before the results are read
  // or the scope ends. The checks in between are EXPECTs: an early return would destroy a joinable
  // thread and terminate the program.
  std::thread slow([&] { first = api({"me", json::object()}, "production"); });
  // The first call holds the lock while its request is in flight; the
  // second queues behind it.
  EXPECT_TRUE(fake_.wait_request("/v1/me"));
  core::Result<core::OrderedJson> waiting = core::fail(std::string("not run"));
  std::thread queued([&] { waiting = api({"getUser", {{"user_id", kUser}}}, "production"); });
  // Polls until the second call is seen waiting, with a 60 second cap so that a lost waiter fails
  // the check below instead of hanging the test.
  const auto queued_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (native_.lock_waiters() == 0 && std::chrono::steady_clock::now() < queued_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(native_.lock_waiters(), 1u);
  native_.changed();  // a sign-out elsewhere announces itself before it waits
  fake_.release("me");
  slow.join();
  queued.join();
  // The first call fails even though its request had already gone out: its answer belongs to a
  // session that has since changed.
  EXPECT_EQ(first.error(), "ACCOUNT_SESSION_CONTEXT_CHANGED");
  EXPECT_EQ(waiting.error(), "ACCOUNT_SESSION_CONTEXT_CHANGED");
  EXPECT_TRUE(requests_to(std::string("/v1/admin/users/") + kUser).empty());
}

}  // namespace
}  // namespace ostrel::desktop::accounts
