/*
 * Fetches a service's model list and reduces it to one uniform JSON form. discover checks the
 * payload's shape, looks up the URL in the table, then borrows the secret and runs execute inside
 * that borrow. execute makes the bounded request, sorts failures into codes and hands a good body
 * to parse_models. No state is kept between calls beyond the secret and proxy sources.
 */
#include "providers/model-engine/model_discovery.hpp"

#include <map>

#include "platform/network/https_client.hpp"
#include "providers/model-engine/request_body.hpp"
#include "providers/model-engine/service_probe.hpp"

namespace ostrel::models {
namespace {

using core::Json;

// Applies to display names as well as ids, through clean_text.
constexpr std::size_t kMaxIdBytes = 256;
constexpr std::uint64_t kMaxLimit = 4'294'967'295;

// The first three fields are compared with the snapshot; host and path then form the URL, so a
// payload cannot supply an address of its own.
struct TableRow {
  std::string_view service;
  std::string_view policy_ref;
  std::string_view policy_revision;
  std::string_view host;
  std::string_view path;
};

constexpr TableRow kDiscoveries[] = {
    {"deepseek", "deepseek-official-v1", "deepseek-model-discovery-policy/v1", kDeepSeekHost,
     "/models"},
    {"openai", "openai-official-v1", "openai-model-discovery-policy/v1", kOpenAiHost, "/v1/models"},
    {"aliyun", "aliyun-official-v1", "aliyun-model-discovery-policy/v1", kDashScopeHost,
     "/compatible-mode/v1/models"},
    {"openrouter", "openrouter-official-v1", "openrouter-model-discovery-policy/v1",
     kOpenRouterHost, "/api/v1/models"},
};

bool clean_text(const Json& value) {
  if (!value.is_string()) return false;
  const auto& t = value.get_ref<const std::string&>();
  // The explicit length of 3 is needed because the set begins with a NUL, which would otherwise
  // end the literal and leave an empty set.
  return !t.empty() && t.size() <= kMaxIdBytes &&
         t.find_first_of(std::string_view("\0\n\r", 3)) == std::string::npos;
}

// 4096 is accepted; 0, -1, 4096.0 and the string "4096" give no value. The caller then leaves the
// field out and keeps the model.
std::optional<std::uint64_t> limit(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0) return std::nullopt;
  auto n = value.get<std::uint64_t>();
  if (n < 1 || n > kMaxLimit) return std::nullopt;
  return n;
}

// The member, or the fall-back only when the member is absent.
const Json* first_present(const Json& object, const char* key, const Json* fallback_object,
                          const char* fallback_key) {
  // A member that is present but null still counts as present: {"id": null, "name": "x"} yields
  // the null, and parse_models skips that entry.
  if (auto it = object.find(key); it != object.end()) return &*it;
  if (fallback_object != nullptr && fallback_object->is_object()) {
    if (auto it = fallback_object->find(fallback_key); it != fallback_object->end()) return &*it;
  }
  return nullptr;
}

bool shape(const Json& payload) {
  // The exact check must come first, because reading a missing key of a const Json with [] is
  // undefined.
  if (!exact(payload, {"protocol", "snapshot"}) ||
      payload["protocol"] != Json("runvale-model-discovery/v1")) {
    return false;
  }
  const Json& s = payload["snapshot"];
  if (!exact(s, {"policyRevision", "modelServiceId", "endpointPolicyRef", "serviceConfigId",
                 "serviceRevision", "credentialRef"})) {
    return false;
  }
  return service_uuid(s["credentialRef"]) && service_uuid(s["serviceConfigId"]);
}

}  // namespace

std::optional<std::string> supported_discovery(const Json& s) {
  if (!s.is_object()) return std::nullopt;
  for (const auto& r : kDiscoveries) {
    // A missing member reads as null, which equals no table string, so an incomplete snapshot
    // simply matches no row.
    if (s.value("modelServiceId", Json()) == Json(r.service) &&
        s.value("endpointPolicyRef", Json()) == Json(r.policy_ref) &&
        s.value("policyRevision", Json()) == Json(r.policy_revision)) {
      return "https://" + std::string(r.host) + std::string(r.path);
    }
  }
  return std::nullopt;
}

core::Result<Json, Code> parse_models(std::string_view body) {
  auto doc = core::parse_json(body);
  if (!doc || !doc->is_object()) return core::fail(Code::protocol_error);
  // "data" wins whenever it exists; if it is not an array the answer fails, and "models" is not
  // tried.
  auto list = doc->find("data");
  if (list == doc->end()) list = doc->find("models");
  if (list == doc->end() || !list->is_array()) return core::fail(Code::protocol_error);
  // The limit counts raw entries, before bad ones and duplicates are dropped.
  if (list->empty() || list->size() > kMaxDiscoveredModels) return core::fail(Code::resource_limit);
  // The map both detects repeated ids and yields them in byte order, which becomes the order of
  // the answer.
  std::map<std::string, Json> taken;
  for (const auto& e : *list) {
    // One bad entry is skipped and does not fail the list; only a list with no usable entry at all
    // is an error, below.
    if (!e.is_object()) continue;
    const Json* id = first_present(e, "id", &e, "name");
    if (id == nullptr || !clean_text(*id)) continue;
    const std::string& model_id = id->get_ref<const std::string&>();
    if (taken.contains(model_id)) continue;
    Json entry = Json::object();
    auto name = e.find("name");
    entry["displayName"] = name != e.end() && clean_text(*name) ? *name : *id;
    entry["modelId"] = model_id;
    // An unusable context_length does not fall through to context_window, since the fall-back is
    // chosen by presence and not by value.
    if (const Json* context = first_present(e, "context_length", &e, "context_window")) {
      if (auto n = limit(*context)) entry["contextLimit"] = *n;
    }
    auto top = e.find("top_provider");
    // The entry's own value wins over the one in top_provider, which is ignored unless it is an
    // object.
    if (const Json* output =
            first_present(e, "max_completion_tokens", top != e.end() ? &*top : nullptr,
                          "max_completion_tokens")) {
      if (auto n = limit(*output)) entry["maxOutputTokens"] = *n;
    }
    taken.emplace(model_id, std::move(entry));
  }
  if (taken.empty()) return core::fail(Code::protocol_error);
  Json models = Json::array();
  for (auto& [id, entry] : taken) models.push_back(std::move(entry));
  return Json{{"models", std::move(models)}};
}

core::Result<Json, Code> ModelDiscovery::discover(const Json& payload) {
  if (!shape(payload)) return core::fail(Code::protocol_error);
  auto url = supported_discovery(payload["snapshot"]);
  if (!url) return core::fail(Code::discovery_unsupported);
  // This value survives only if the secret source reports success without having run the action.
  core::Result<Json, Code> outcome = core::fail(Code::transport_unavailable);
  // The whole exchange runs inside the callback, because the secret is lent only for that time.
  auto read =
      secrets_->with_secret(payload["snapshot"]["credentialRef"].get<std::string>(),
                            [&](std::string_view secret) { outcome = execute(secret, *url); });
  if (!read) return core::fail(read.error());
  return outcome;
}

core::Result<Json, Code> ModelDiscovery::execute(std::string_view secret, const std::string& url) {
  auto client = network::fixed_https_client(*proxies_, url, kServiceTimeout);
  if (!client) return core::fail(Code::transport_unavailable);
  // No header comes back when the secret holds control characters, and no request is made then.
  auto header = bearer_header(secret);
  if (!header) return core::fail(Code::transport_unavailable);
  network::HttpsRequest request;
  request.url = url;
  request.headers = {*header};
  // Wipes this copy; request.headers already holds its own, which the exchange still needs.
  explicit_bzero(header->data(), header->size());
  auto response = network::bounded_exchange(**client, request, kMaxDiscoveryBody);
  const long status = response.status;
  const bool oversized = response.oversized;
  const std::string& body = response.body;
  const auto& done = response.done;
  // The status is judged before size and completion, so a 401 with an oversized body still points
  // at the credential. Status 0 passes both status checks and is settled by the two that follow.
  if (status == 401 || status == 403) return core::fail(Code::credential_unavailable);
  if (status != 0 && (status < 200 || status > 299)) return core::fail(Code::provider_unavailable);
  if (oversized) return core::fail(Code::resource_limit);
  if (!done) return core::fail(Code::transport_unavailable);
  return parse_models(body);
}

}  // namespace ostrel::models
