/*
 * Tries a stored credential with one request to a provider's fixed URL and reduces the answer to a
 * small status record. probe checks the payload, finds the table row that agrees with the snapshot
 * and runs execute within with_secret, which supplies the secret. execute judges the HTTP status
 * first, then the size, then transport errors, and last has the validator named by the row examine
 * the body. Refusals before the exchange come back as a Code, while a provider's answer, good or
 * bad, comes back as an observation.
 */
#include "providers/model-engine/service_probe.hpp"

#include "platform/network/https_client.hpp"
#include "providers/model-engine/request_body.hpp"

namespace ostrel::models {
namespace {

using core::Json;

constexpr std::size_t kMaxBalanceInfos = 32;
constexpr std::size_t kMaxBalanceText = 128;
constexpr std::size_t kMaxModelEntries = 1'024;
constexpr std::size_t kMaxIdBytes = 256;

struct TableRow {
  std::string_view service;
  std::string_view policy_ref;
  std::string_view policy_revision;
  std::string_view route;
  std::string_view endpoint_class;
  std::string_view validator;
  std::string_view host;
  std::string_view path;
};

// The URL is built from these rows and not from the payload, which can only name a row. A new
// validator name here also needs a branch in execute.
constexpr TableRow kProbes[] = {
    {"deepseek", "deepseek-official-v1", "deepseek-service-probe-policy/v1",
     "deepseek.user-balance/v1", "deepseek-account", "deepseek-balance/v1", kDeepSeekHost,
     "/user/balance"},
    {"aliyun", "aliyun-official-v1", "aliyun-service-probe-policy/v1", "aliyun.models/v1",
     "aliyun-openai-compatible", "openai-model-list/v1", kDashScopeHost,
     "/compatible-mode/v1/models"},
    {"openai", "openai-official-v1", "openai-service-probe-policy/v1", "openai.models/v1",
     "openai-api", "openai-model-list/v1", kOpenAiHost, "/v1/models"},
    {"openrouter", "openrouter-official-v1", "openrouter-service-probe-policy/v1",
     "openrouter.key/v1", "openrouter-api", "openrouter-key/v1", kOpenRouterHost, "/api/v1/key"},
};

bool text_between(const Json& value, std::size_t min, std::size_t max) {
  if (!value.is_string()) return false;
  auto size = value.get_ref<const std::string&>().size();
  return size >= min && size <= max;
}

// Gives nothing both for a body over the limit and for one that does not parse; the size is tested
// first so that a long body is not parsed.
std::optional<Json> whole_json(std::string_view body) {
  if (body.size() > kMaxProbeBody) return std::nullopt;
  auto parsed = core::parse_json(body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Requires exactly ten snapshot fields, all strings, so probe can afterwards read credentialRef as
// a string without another check.
bool shape(const Json& payload) {
  if (!exact(payload, {"protocol", "snapshot"}) ||
      payload["protocol"] != Json("runvale-service-probe/v1")) {
    return false;
  }
  const Json& s = payload["snapshot"];
  if (!exact(s, {"policyRevision", "modelServiceId", "endpointPolicyRef", "routeId", "method",
                 "endpointClass", "responseValidator", "serviceConfigId", "serviceRevision",
                 "credentialRef"})) {
    return false;
  }
  for (const auto& [key, value] : s.items()) {
    if (!value.is_string()) return false;
  }
  return service_uuid(s["credentialRef"]) && service_uuid(s["serviceConfigId"]);
}

}  // namespace

// Stricter than uuid_text: index 14, the first digit of the third group, is the version and must
// be 1 to 8; index 19, the first of the fourth group, is the variant and must be 8, 9, a or b. A
// version digit of 9 or a variant of c is refused.
bool service_uuid(const Json& value) {
  if (!uuid_text(value)) return false;
  const auto& t = value.get_ref<const std::string&>();
  if (t[14] < '1' || t[14] > '8') return false;
  return std::string_view("89abAB").find(t[19]) != std::string_view::npos && hex_digit(t[19]);
}

// A missing field reads as null and equals no table text, so this can be called on a snapshot that
// has not been through shape. All six fields must agree with the same row; a mix of two rows gives
// nothing.
std::optional<ProbeRow> supported_probe(const Json& s) {
  if (!s.is_object() || s.value("method", Json()) != Json("GET")) return std::nullopt;
  for (const auto& r : kProbes) {
    if (s.value("modelServiceId", Json()) == Json(r.service) &&
        s.value("endpointPolicyRef", Json()) == Json(r.policy_ref) &&
        s.value("policyRevision", Json()) == Json(r.policy_revision) &&
        s.value("routeId", Json()) == Json(r.route) &&
        s.value("endpointClass", Json()) == Json(r.endpoint_class) &&
        s.value("responseValidator", Json()) == Json(r.validator)) {
      return ProbeRow{"https://" + std::string(r.host) + std::string(r.path),
                      std::string(r.endpoint_class), std::string(r.validator)};
    }
  }
  return std::nullopt;
}

// Judges the form of the answer and not the account: an is_available of false and an empty
// balance_infos both pass. The key sets are exact, so an additional field in the answer makes it
// invalid.
bool validate_balance_body(std::string_view body) {
  auto doc = whole_json(body);
  if (!doc || !exact(*doc, {"is_available", "balance_infos"}) ||
      !(*doc)["is_available"].is_boolean()) {
    return false;
  }
  const Json& infos = (*doc)["balance_infos"];
  if (!infos.is_array() || infos.size() > kMaxBalanceInfos) return false;
  for (const auto& info : infos) {
    if (!exact(info, {"currency", "total_balance", "granted_balance", "topped_up_balance"})) {
      return false;
    }
    for (const auto& [key, value] : info.items()) {
      if (!text_between(value, 1, kMaxBalanceText)) return false;
    }
  }
  return true;
}

// Unlike the balance check, this ignores additional fields and looks only at the id of each entry.
// An empty list is refused, as is one with more than 1,024 entries.
bool validate_model_list_body(std::string_view body) {
  auto doc = whole_json(body);
  if (!doc || !doc->is_object()) return false;
  auto data = doc->find("data");
  if (data == doc->end() || !data->is_array() || data->empty() || data->size() > kMaxModelEntries) {
    return false;
  }
  for (const auto& e : *data) {
    if (!e.is_object() || !text_between(e.value("id", Json()), 1, kMaxIdBytes)) return false;
  }
  return true;
}

// Only a non-empty label inside the data object is required; other members are not examined.
bool validate_openrouter_key_body(std::string_view body) {
  auto doc = whole_json(body);
  if (!doc || !doc->is_object()) return false;
  auto data = doc->find("data");
  return data != doc->end() && data->is_object() &&
         text_between(data->value("label", Json()), 1, kMaxIdBytes);
}

Json observation(std::string_view endpoint_class, std::string_view status,
                 std::optional<std::string_view> reason, std::size_t response_bytes) {
  return {{"endpointClass", endpoint_class},
          {"reason", reason ? Json(*reason) : Json(nullptr)},
          {"redirected", false},
          {"responseBytes", response_bytes},
          {"status", status}};
}

core::Result<Json, Code> ServiceProbe::probe(const Json& payload) {
  if (!shape(payload)) return core::fail(Code::protocol_error);
  auto row = supported_probe(payload["snapshot"]);
  if (!row) return core::fail(Code::probe_unsupported);
  // The callback leaves its result here, as with_secret reports only whether the secret could be
  // read. A failed read takes precedence over this value.
  core::Result<Json, Code> outcome = core::fail(Code::transport_unavailable);
  auto read =
      secrets_->with_secret(payload["snapshot"]["credentialRef"].get<std::string>(),
                            [&](std::string_view secret) { outcome = execute(secret, *row); });
  if (!read) return core::fail(read.error());
  return outcome;
}

core::Result<Json, Code> ServiceProbe::execute(std::string_view secret, const ProbeRow& row) {
  auto client = network::fixed_https_client(*proxies_, row.url, kServiceTimeout);
  if (!client) return core::fail(Code::transport_unavailable);
  auto header = bearer_header(secret);
  if (!header) return core::fail(Code::transport_unavailable);
  network::HttpsRequest request;
  request.url = row.url;
  request.headers = {*header};
  explicit_bzero(header->data(), header->size());

  auto response = network::bounded_exchange(**client, request, kMaxProbeBody);
  const long status = response.status;
  const bool oversized = response.oversized;
  const std::string& body = response.body;
  const auto& done = response.done;
  const auto& ec = row.endpoint_class;
  // The status is judged before size and transport errors, so a 401 whose body was cut off still
  // counts as an authentication failure.
  if (status == 401 || status == 403) return observation(ec, "failed", "authentication_failed", 0);
  // Status 0 is let through to the transport check below. A redirect such as 302 lies outside 200
  // to 299 and is reported as endpoint_rejected.
  if (status != 0 && (status < 200 || status > 299)) {
    return observation(ec, "failed", "endpoint_rejected", 0);
  }
  // Reports the limit itself as the byte count.
  if (oversized) return observation(ec, "failed", "response_invalid", kMaxProbeBody);
  if (!done) {
    // A refused exchange is returned as an error Code, whereas other transport errors become an
    // "unavailable" observation. Body bytes are counted there only if the response head had
    // arrived.
    if (done.error().kind == network::HttpsErrorKind::refused) {
      return core::fail(Code::transport_unavailable);
    }
    return observation(ec, "unavailable", "transport_unavailable",
                       done.error().head_received ? body.size() : 0);
  }
  // The last branch takes every name not compared above; among the rows of kProbes that is only
  // "openrouter-key/v1".
  bool valid = row.validator == "deepseek-balance/v1"    ? validate_balance_body(body)
               : row.validator == "openai-model-list/v1" ? validate_model_list_body(body)
                                                         : validate_openrouter_key_body(body);
  if (valid) return observation(ec, "passed", std::nullopt, body.size());
  return observation(ec, "failed", "response_invalid", body.size());
}

}  // namespace ostrel::models
