/*
 * Tests request_json, which sends one HTTP request and returns either parsed JSON or a short error
 * code. The fixture takes the shared fake service, a configuration and a client, and most tests go
 * through answered, which installs a canned response and then makes the call. What was sent is
 * read back from the fake's request log. The tests cover path checks, headers and body, the
 * mapping of statuses to codes, the size limit and an unreachable service.
 */
#include "apps/desktop/accounts/account_request.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/accounts/tests/account_fake.hpp"

namespace ostrel::desktop::accounts {
namespace {

using nlohmann::json;
using testing::AccountFake;

class AccountRequest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the tests can use client_ and
  // configuration_ without checking them again.
  void SetUp() override {
    fake_ = &AccountFake::instance();
    auto configuration = config();
    ASSERT_TRUE(configuration);
    configuration_ = *configuration;
    auto client = account_client(configuration_);
    ASSERT_TRUE(client);
    client_ = *client;
  }

  // One GET of /v1/probe answered by the given response.
  core::Result<core::OrderedJson> answered(const json& response, JsonRequest request = {}) {
    // The fake is one shared instance, so each call replaces the earlier overrides. The log starts
    // afresh too: the tests below expect a single request after several calls.
    fake_->overrides(
        json::array({{{"id", "probe"}, {"path", "/v1/probe"}, {"response", response}}}));
    // Only blank fields are filled in, so a test can pass a POST or just a token and leave the
    // rest to the defaults.
    if (request.method.empty()) request.method = "GET";
    if (request.path.empty()) request.path = "/v1/probe";
    return request_json(client_, configuration_.api_base, request);
  }

  // Points to the shared instance; the fixture does not own it.
  AccountFake* fake_ = nullptr;
  RuntimeConfig configuration_;
  AccountClient client_;
};

TEST_F(AccountRequest, RefusesBadPathsWithoutSending) {
  fake_->overrides(json::array());
  // In turn: another version prefix, no leading slash, a parent-directory segment and a fragment.
  // They share the code that a bad operation gets.
  for (const char* path : {"/v2/me", "v1/me", "/v1/a/../b", "/v1/me#x"}) {
    JsonRequest request;
    request.method = "GET";
    request.path = path;
    auto answer = request_json(client_, configuration_.api_base, request);
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error(), "invalid_account_operation") << path;
  }
  EXPECT_TRUE(fake_->requests().empty());
  // "/v1/" alone passes the check (and reaches the service).
  JsonRequest bare;
  bare.method = "GET";
  bare.path = "/v1/";
  auto answer = request_json(client_, configuration_.api_base, bare);
  ASSERT_FALSE(answer);
  // This code comes from the service's answer, unlike the local refusals above, and the count of
  // one confirms that the request went out.
  EXPECT_EQ(answer.error(), "not_found");
  EXPECT_EQ(fake_->requests().size(), 1u);
}

TEST_F(AccountRequest, SendsHeadersAndCompactBody) {
  JsonRequest request;
  request.method = "POST";
  request.path = "/v1/probe";
  request.idempotency_key = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  // "b" is put before "a" on purpose: the body must keep insertion order, and the check below
  // compares its exact text.
  request.body = core::OrderedJson{{"b", 1}, {"a", "x y"}};
  auto answer = answered({{"status", 200}, {"body", "null"}}, request);
  ASSERT_TRUE(answer) << answer.error();
  // A body of "null" is valid JSON and counts as success with a null value, whereas the 204 in the
  // next test has no body and is an error.
  EXPECT_TRUE(answer->is_null());
  auto sent = fake_->requests();
  ASSERT_EQ(sent.size(), 1u);
  bool present = false;
  // The present flag tells a missing header from an empty one, since header_of returns an empty
  // string for the missing headers below.
  EXPECT_EQ(AccountFake::header_of(sent[0], "authorization", &present), "Bearer");
  EXPECT_TRUE(present);  // the empty token still sends "Bearer " (the server trims the space)
  EXPECT_EQ(AccountFake::header_of(sent[0], "accept"), "application/json");
  EXPECT_EQ(AccountFake::header_of(sent[0], "idempotency-key"), *request.idempotency_key);
  EXPECT_EQ(AccountFake::header_of(sent[0], "content-type"), "application/json");
  EXPECT_EQ(AccountFake::body_of(sent[0]), R"({"b":1,"a":"x y"})");

  // With no key and no body set, the idempotency-key and content-type headers must be left out
  // altogether, not sent empty.
  JsonRequest plain;
  plain.access_token = "oat_token";
  auto again = answered({{"status", 200}, {"body", "[1,2]"}}, plain);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, core::OrderedJson::parse("[1,2]"));
  // Fetched again because sent is a copy of the log from the first call.
  sent = fake_->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(AccountFake::header_of(sent[0], "authorization"), "Bearer oat_token");
  EXPECT_EQ(AccountFake::header_of(sent[0], "idempotency-key", &present), "");
  EXPECT_FALSE(present);
  EXPECT_EQ(AccountFake::header_of(sent[0], "content-type", &present), "");
  EXPECT_FALSE(present);
  EXPECT_EQ(AccountFake::body_of(sent[0]), "");
}

TEST_F(AccountRequest, MapsStatusesAndBodiesToCodes) {
  struct Case {
    json response;
    const char* code;  // nullptr: success
  };
  // A 401 keeps its own code for invalid_credentials and reauthentication_required; the other 401
  // rows become session_expired, readable body or not. For other failing statuses a text "error"
  // is passed on, as with version_conflict, while a number or an unreadable body falls back to
  // http_ plus the status, so {"error":7} with 409 gives http_409.
  const Case cases[] = {
      {{{"status", 204}}, "invalid_account_response"},
      {{{"status", 200}, {"body", "<html>"}}, "invalid_account_response"},
      {{{"status", 401}, {"body", R"({"error":"invalid_credentials"})"}}, "invalid_credentials"},
      {{{"status", 401}, {"body", R"({"error":"reauthentication_required"})"}},
       "reauthentication_required"},
      {{{"status", 401}, {"body", R"({"error":"other"})"}}, "session_expired"},
      {{{"status", 401}}, "session_expired"},
      {{{"status", 401}, {"body", "<html>no</html>"}}, "session_expired"},
      {{{"status", 409}, {"body", R"({"error":"version_conflict"})"}}, "version_conflict"},
      {{{"status", 409}, {"body", R"({"error":7})"}}, "http_409"},
      {{{"status", 500}}, "http_500"},
      {{{"status", 503}, {"body", "down"}}, "http_503"},
      {{{"status", 302}, {"headers", {{"location", "https://elsewhere.example/"}}}}, "http_302"},
      {{{"status", 200}, {"bodySize", 1'048'576}}, nullptr},  // spaces only: not JSON
  };
  // The row with a null code is the one at the size limit: 1,048,576 bytes, or 1024 × 1024. It
  // must fail as bad JSON, which shows that the size itself was accepted.
  for (const auto& c : cases) {
    auto answer = answered(c.response);
    if (c.code) {
      ASSERT_FALSE(answer) << c.response.dump();
      EXPECT_EQ(answer.error(), c.code) << c.response.dump();
    } else {
      ASSERT_FALSE(answer);
      // Exactly the limit is read in full (then fails as JSON, not as size).
      EXPECT_EQ(answer.error(), "invalid_account_response");
    }
  }
  // The 302 was not followed: one request only.
  auto redirected =
      answered({{"status", 302}, {"headers", {{"location", "https://elsewhere.example/"}}}});
  EXPECT_EQ(redirected.error(), "http_302");
  EXPECT_EQ(fake_->requests().size(), 1u);
}

TEST_F(AccountRequest, RefusesOversizedAnswers) {
  // One byte over the limit.
  auto declared = answered({{"status", 200}, {"bodySize", 1'048'577}});
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error(), "account_response_too_large");
  // A chunked answer gives no total length in advance, so the excess can only be noticed while the
  // body is being read.
  auto chunked = answered(
      {{"status", 200}, {"headers", {{"transfer-encoding", "chunked"}}}, {"bodySize", 1'048'577}});
  ASSERT_FALSE(chunked);
  EXPECT_EQ(chunked.error(), "account_response_too_large");
  // The size check wins over the status: this gives the size code, not http_500.
  auto error_page = answered({{"status", 500}, {"bodySize", 2'000'000}});
  ASSERT_FALSE(error_page);
  EXPECT_EQ(error_page.error(), "account_response_too_large");
}

TEST_F(AccountRequest, UnreachableServiceIsUnavailable) {
  // Only the base address differs from the other tests, and nothing is expected to listen on port
  // 1. The connection fails before there is any status, so the code is not of the http_ kind.
  auto other = config_from("https://127.0.0.1:1/");
  ASSERT_TRUE(other);
  JsonRequest request;
  request.method = "GET";
  request.path = "/v1/me";
  auto answer = request_json(client_, other->api_base, request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "account_service_unavailable");
}

}  // namespace
}  // namespace ostrel::desktop::accounts
