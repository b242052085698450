/*
 * Runs the service probe and the model discovery against a fake HTTPS server, and the model list
 * parser on plain text. A test sets the fake's scenario, sends a snapshot payload, then checks the
 * result and the request the fake recorded. The two differ in how they report trouble: the probe
 * turns a bad provider answer into an observation and keeps errors for bad payloads or missing
 * credentials, while discovery returns an error for both.
 */
#include "providers/model-engine/service_probe.hpp"

#include <gtest/gtest.h>

#include "providers/model-engine/model_discovery.hpp"
#include "providers/model-engine/tests/engine_support.hpp"

namespace ostrel::models {
namespace {

using core::Json;
using network::testing::HttpsFake;
using namespace testing;

// Builds ten members that must agree with each other; the tests below break one at a time. An
// unlisted service makes at() throw.
Json probe_snapshot(const std::string& service) {
  static const std::map<std::string, std::array<const char*, 4>> rows = {
      {"deepseek", {"deepseek.user-balance/v1", "deepseek-account", "deepseek-balance/v1", ""}},
      {"openai", {"openai.models/v1", "openai-api", "openai-model-list/v1", ""}},
      {"aliyun", {"aliyun.models/v1", "aliyun-openai-compatible", "openai-model-list/v1", ""}},
      {"openrouter", {"openrouter.key/v1", "openrouter-api", "openrouter-key/v1", ""}},
  };
  const auto& r = rows.at(service);
  return {{"policyRevision", service + "-service-probe-policy/v1"},
          {"modelServiceId", service},
          {"endpointPolicyRef", service + "-official-v1"},
          {"routeId", r[0]},
          {"method", "GET"},
          {"endpointClass", r[1]},
          {"responseValidator", r[2]},
          {"serviceConfigId", "3d1f0c62-47a5-4d3c-8a55-0a7c3c1f4e21"},
          {"serviceRevision", "s1"},
          {"credentialRef", kCredentialRef}};
}

Json probe_payload(const std::string& service) {
  return {{"protocol", "runvale-service-probe/v1"}, {"snapshot", probe_snapshot(service)}};
}

// Six members and no route fields, so adding a routeId is refused as malformed.
Json discovery_payload(const std::string& service) {
  return {{"protocol", "runvale-model-discovery/v1"},
          {"snapshot",
           {{"policyRevision", service + "-model-discovery-policy/v1"},
            {"modelServiceId", service},
            {"endpointPolicyRef", service + "-official-v1"},
            {"serviceConfigId", "3d1f0c62-47a5-4d3c-8a55-0a7c3c1f4e21"},
            {"serviceRevision", "s1"},
            {"credentialRef", kCredentialRef}}}};
}

Json answer(const char* path, int status, const std::string& body, Json headers = Json::object()) {
  return Json::array(
      {{{"path", path}, {"response", {{"status", status}, {"headers", headers}, {"body", body}}}}});
}

// The fake is one shared instance that the fixture does not own, so each test has to set its own
// scenario before sending. A failed assertion in SetUp keeps the test body from running without
// secrets.
class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = &HttpsFake::instance();
    secrets_ = test_secrets();
    ASSERT_TRUE(secrets_);
  }
  HttpsFake* fake_ = nullptr;
  std::shared_ptr<SecretPort> secrets_;
};

TEST_F(Services, ProbeObservations) {
  ServiceProbe probe(secrets_, std::make_shared<NoProxy>());
  const std::string balance =
      R"({"is_available":true,"balance_infos":[{"currency":"CNY","total_balance":"1","granted_balance":"0","topped_up_balance":"1"}]})";
  const std::string big_list = [] {
    std::string out = R"({"data":[)";
    for (int i = 0; i < 1024; ++i)
      out += (i ? "," : "") + std::string(R"({"id":"m)") + std::to_string(i) + "\"}";
    return out + "]}";
  }();
  std::string exact_body = R"({"data":[{"id":"a"}],"pad":")";
  // Fills the body to exactly kMaxProbeBody bytes; the 2 stands for the closing quote and brace.
  exact_body += std::string(kMaxProbeBody - exact_body.size() - 2, 'x') + "\"}";
  const std::string empty_infos = R"({"is_available":false,"balance_infos":[]})";
  const std::string extra_member = R"({"is_available":true,"balance_infos":[],"x":1})";
  // An ordinary JSON parse would keep one of the two equal keys and hide the repeat, so the probe
  // has to notice it itself.
  const std::string repeated = R"({"is_available":true,"is_available":true,"balance_infos":[]})";
  struct Case {
    std::string service;
    const char* path;
    int status;
    std::string body;
    Json headers;
    Json expected;  // status, reason, bytes
  };
  // The byte count is the body's length, such as 11 for {"data":[]}, but never more than
  // kMaxProbeBody: one space too many, or a declared length of 70000 over a two-byte body, both
  // report the cap. Any status here other than 200 reports 0 bytes, even when the answer has a
  // body. A balance with no entries passes, whereas an empty model list fails.
  const Case cases[] = {
      {"deepseek",
       "/user/balance",
       200,
       balance,
       Json::object(),
       {"passed", nullptr, balance.size()}},
      {"deepseek",
       "/user/balance",
       200,
       empty_infos,
       Json::object(),
       {"passed", nullptr, empty_infos.size()}},
      {"deepseek",
       "/user/balance",
       200,
       extra_member,
       Json::object(),
       {"failed", "response_invalid", extra_member.size()}},
      {"deepseek",
       "/user/balance",
       200,
       repeated,
       Json::object(),
       {"failed", "response_invalid", repeated.size()}},
      {"openai", "/v1/models", 200, big_list, Json::object(), {"passed", nullptr, big_list.size()}},
      {"openai",
       "/v1/models",
       200,
       R"({"data":[]})",
       Json::object(),
       {"failed", "response_invalid", 11}},
      {"aliyun",
       "/compatible-mode/v1/models",
       200,
       exact_body,
       Json::object(),
       {"passed", nullptr, kMaxProbeBody}},
      {"aliyun",
       "/compatible-mode/v1/models",
       200,
       exact_body + " ",
       Json::object(),
       {"failed", "response_invalid", kMaxProbeBody}},
      {"aliyun",
       "/compatible-mode/v1/models",
       200,
       "{}",
       {{"content-length", "70000"}},
       {"failed", "response_invalid", kMaxProbeBody}},
      {"openrouter",
       "/api/v1/key",
       200,
       R"({"data":{"label":"k"}})",
       Json::object(),
       {"passed", nullptr, 22}},
      {"openrouter",
       "/api/v1/key",
       200,
       R"({"data":{"label":""}})",
       Json::object(),
       {"failed", "response_invalid", 21}},
      {"openai", "/v1/models", 401, "no", Json::object(), {"failed", "authentication_failed", 0}},
      {"openai",
       "/v1/models",
       302,
       "",
       {{"location", "https://api.openai.com/v1/models"}},
       {"failed", "endpoint_rejected", 0}},
      {"openai", "/v1/models", 500, "{}", Json::object(), {"failed", "endpoint_rejected", 0}},
  };
  for (const auto& c : cases) {
    fake_->scenario(answer(c.path, c.status, c.body, c.headers));
    auto got = probe.probe(probe_payload(c.service));
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ((*got)["endpointClass"], probe_snapshot(c.service)["endpointClass"]);
    EXPECT_EQ((*got)["redirected"], false);
    EXPECT_EQ(Json::array({(*got)["status"], (*got)["reason"], (*got)["responseBytes"]}),
              c.expected)
        << c.path << " " << c.status;
    // One request per case also proves that the 302 answer was not followed. The header count
    // ensures that nothing beyond the needed two reaches the provider.
    ASSERT_EQ(fake_->requests().size(), 1u);
    auto headers = HttpsFake::headers_of(fake_->requests()[0]);
    EXPECT_EQ(headers.size(), 2u);  // Host and Authorization
    EXPECT_EQ(fake_->requests()[0]["method"], "GET");
  }
}

TEST_F(Services, ProbeErrorsAndTimeOut) {
  ServiceProbe probe(secrets_, std::make_shared<NoProxy>());
  Json eleventh = probe_payload("openai");
  eleventh["snapshot"]["extra"] = "x";
  Json third = probe_payload("openai");
  third["extra"] = 1;
  Json head = probe_payload("deepseek");
  head["snapshot"]["method"] = "HEAD";
  Json mixed = probe_payload("deepseek");
  mixed["snapshot"]["endpointClass"] = "openai-api";
  Json version0 = probe_payload("openai");
  version0["snapshot"]["credentialRef"] = "6f1c2a4e-8b3d-0c5e-9f70-1a2b3c4d5e6f";
  Json variant_c = probe_payload("openai");
  variant_c["snapshot"]["credentialRef"] = "6f1c2a4e-8b3d-4c5e-cf70-1a2b3c4d5e6f";
  Json missing_secret = probe_payload("openai");
  missing_secret["snapshot"]["credentialRef"] = "7f1c2a4e-8b3d-4c5e-9f70-1a2b3c4d5e6f";
  // An extra member at either level is malformed, while a well-formed snapshot that does not match
  // its service's route is probe_unsupported. The reference must be a UUID with a fitting version
  // and variant, so 0c5e and cf70 fail before any lookup; a proper UUID with no stored secret
  // gives credential_unavailable.
  const std::pair<Json, Code> cases[] = {
      {eleventh, Code::protocol_error},
      {third, Code::protocol_error},
      {head, Code::probe_unsupported},
      {mixed, Code::probe_unsupported},
      {version0, Code::protocol_error},
      {variant_c, Code::protocol_error},
      {missing_secret, Code::credential_unavailable},
  };
  for (const auto& [payload, code] : cases) EXPECT_EQ(probe.probe(payload).error(), code);
  Json upper = probe_payload("openai");
  upper["snapshot"]["credentialRef"] = "6F1C2A4E-8B3D-4C5E-9F70-1A2B3C4D5E6F";
  EXPECT_TRUE(service_uuid(upper["snapshot"]["credentialRef"]));

  // A stalled service is an observation and not an error. The bound of 45 s leaves room for a slow
  // machine above the 10 s timeout, yet stays below the 60 s stall.
  fake_->scenario(
      Json::array({{{"path", "/v1/models"}, {"response", {{"status", 200}, {"stallMs", 60000}}}}}));
  auto started = std::chrono::steady_clock::now();
  auto slow = probe.probe(probe_payload("openai"));
  ASSERT_TRUE(slow);
  EXPECT_EQ((*slow)["reason"], "transport_unavailable");
  EXPECT_EQ((*slow)["status"], "unavailable");
  // The probe's own 10 s timeout ended it, not the minute the service stalls.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(45));
}

TEST(ModelDiscoveryParse, NormalisesDeduplicatesAndSorts) {
  // The first b wins, so the name Second is lost. An entry without an id takes its name as id, but
  // the numeric id 42 drops the entry despite its name. A bad limit is left out and the model
  // stays: 0, 8192.5 and 4294967296 go, 4294967295 stays. For c, the zero context_length is not
  // replaced by the context_window of 5. The id with a line feed and the bare 7 are skipped.
  auto models = parse_models(
      R"({"data":[{"id":"b"},{"id":"a","name":"Model A","context_length":8192},{"id":"b","name":"Second"},)"
      R"({"name":"model-one","context_window":131072,"top_provider":{"max_completion_tokens":4096}},)"
      R"({"id":42,"name":"skipped"},{"id":"c","context_length":0,"context_window":5},)"
      R"({"id":"d","context_length":4294967295,"max_completion_tokens":4294967296},)"
      R"({"id":"e","context_length":8192.5},{"id":"f\nx"}, 7]})");
  ASSERT_TRUE(models);
  EXPECT_EQ(*models, Json::parse(R"({"models":[
    {"contextLimit":8192,"displayName":"Model A","modelId":"a"},
    {"displayName":"b","modelId":"b"},
    {"displayName":"c","modelId":"c"},
    {"contextLimit":4294967295,"displayName":"d","modelId":"d"},
    {"displayName":"e","modelId":"e"},
    {"contextLimit":131072,"displayName":"model-one","maxOutputTokens":4096,"modelId":"model-one"}]})"));
  EXPECT_EQ(*core::canonical_json((*models)["models"][0]),
            R"({"contextLimit":8192,"displayName":"Model A","modelId":"a"})");

  EXPECT_EQ(parse_models(R"({"data":[]})").error(), Code::resource_limit);
  std::string many = R"({"data":[)";
  // The same id 1025 times would shrink to one model, so the limit must apply to the raw entries
  // before duplicates go.
  for (int i = 0; i < 1025; ++i) many += (i ? "," : "") + std::string(R"({"id":"m"})");
  EXPECT_EQ(parse_models(many + "]}").error(), Code::resource_limit);
  // models is read only when data is absent. A data member of the wrong type is an error, not a
  // reason to fall back.
  EXPECT_EQ(parse_models(R"({"data":{},"models":[{"id":"a"}]})").error(), Code::protocol_error);
  EXPECT_EQ(
      (*parse_models(R"({"data":[{"id":"x"}],"models":[{"id":"y"}]})"))["models"][0]["modelId"],
      "x");
  EXPECT_EQ((*parse_models(R"({"models":[{"id":"y"}]})"))["models"][0]["modelId"], "y");
  // Entries exist but none is usable: one id has a line feed, the other has 257 characters. That
  // is a protocol_error, unlike the empty list above.
  EXPECT_EQ(
      parse_models(R"({"data":[{"id":"a\nb"},{"id":")" + std::string(257, 'x') + R"("}]})").error(),
      Code::protocol_error);
  EXPECT_EQ(parse_models("not json").error(), Code::protocol_error);
}

TEST_F(Services, DiscoveryAgainstTheProvider) {
  ModelDiscovery discovery(secrets_, std::make_shared<NoProxy>());
  fake_->scenario(answer("/models", 200,
                         R"({"object":"list","data":[{"id":"deepseek-chat","object":"model"}]})"));
  auto found = discovery.discover(discovery_payload("deepseek"));
  ASSERT_TRUE(found);
  EXPECT_EQ(
      *found,
      Json::parse(R"({"models":[{"displayName":"deepseek-chat","modelId":"deepseek-chat"}]})"));
  EXPECT_EQ(fake_->requests()[0]["path"], "/models");

  struct Case {
    const char* service;
    const char* path;
    int status;
    Json headers;
    Code code;
  };
  // A 401 points at the credential, while 404 and a redirect count as the provider being
  // unavailable. The last case is refused for its declared length alone, as the body is just {}.
  const Case cases[] = {
      {"openai", "/v1/models", 401, Json::object(), Code::credential_unavailable},
      {"aliyun", "/compatible-mode/v1/models", 404, Json::object(), Code::provider_unavailable},
      {"openrouter",
       "/api/v1/models",
       301,
       {{"location", "https://openrouter.ai/x"}},
       Code::provider_unavailable},
      {"openai", "/v1/models", 200, {{"content-length", "5000000"}}, Code::resource_limit},
  };
  for (const auto& c : cases) {
    fake_->scenario(answer(c.path, c.status, "{}", c.headers));
    auto got = discovery.discover(discovery_payload(c.service));
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error(), c.code) << c.path;
  }
  // The probe's policy name has a valid form but belongs to the other operation, so it is
  // unsupported and not malformed.
  Json wrong = discovery_payload("openai");
  wrong["snapshot"]["policyRevision"] = "openai-service-probe-policy/v1";
  EXPECT_EQ(discovery.discover(wrong).error(), Code::discovery_unsupported);
  Json extra = discovery_payload("openai");
  extra["snapshot"]["routeId"] = "x";
  EXPECT_EQ(discovery.discover(extra).error(), Code::protocol_error);
}

}  // namespace
}  // namespace ostrel::models
