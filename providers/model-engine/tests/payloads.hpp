/*
 * Builds JSON fixtures for the engine tests: bindings, tool definitions and whole payloads that a
 * test then alters in one place to provoke one refusal. A binding goes into payload_for, which
 * starts with an empty tool catalog, and with_tools swaps in another. The catalog revision is a
 * digest of the definitions, so the two have to change together.
 */
#pragma once
// Test payloads: a valid "model.open" payload for a binding, with fresh
// identifiers and a deadline a minute ahead.
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/core/digest.hpp"
#include "platform/core/json.hpp"
#include "providers/model-engine/request_body.hpp"

namespace ostrel::models::testing {

using core::Json;

inline constexpr const char* kCredentialRef = "6f1c2a4e-8b3d-4c5e-9f70-1a2b3c4d5e6f";

inline std::string fresh_uuid() {
  // One generator serves the whole test program and has no lock, so calls must not run on several
  // threads at once.
  static std::mt19937_64 random{std::random_device{}()};
  const char* hex = "0123456789abcdef";
  std::string out;
  // Gives the shape xxxxxxxx-xxxx-4xxx-8xxx-xxxxxxxxxxxx: version 4 at index 14 and variant 8 at
  // index 19, with random hex elsewhere.
  for (int i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      out += '-';
    } else if (i == 14) {
      out += '4';
    } else if (i == 19) {
      out += '8';
    } else {
      out += hex[random() % 16];
    }
  }
  return out;
}

inline Json service_binding(const std::string& service, const std::string& model) {
  return {{"kind", "service"},
          {"profileId", "profile-1"},
          {"principalId", "principal-1"},
          {"revision", "r1"},
          {"modelServiceId", service},
          {"serviceConfigId", "3d1f0c62-47a5-4d3c-8a55-0a7c3c1f4e21"},
          {"modelId", model},
          {"mode", "production"},
          {"capabilities", Json::object()},
          {"endpointPolicyRef", service + "-official-v1"},
          {"credentialRef", kCredentialRef},
          {"serviceRevision", "s1"}};
}

// Unlike a service binding, it has no kind, names a providerId in place of modelServiceId, and
// holds capabilities as an array.
inline Json harness_binding() {
  return {{"profileId", "profile-1"},
          {"principalId", "principal-1"},
          {"revision", "r1"},
          {"providerId", "deepseek-harness"},
          {"modelId", "deepseek-v4-flash"},
          {"mode", "production"},
          {"endpointPolicyRef", "deepseek-official-v1"},
          {"credentialRef", kCredentialRef},
          {"capabilities", Json::array()}};
}

inline std::string revision_of(const Json& definitions) {
  // Hashing the canonical text makes key order irrelevant. Both results are dereferenced
  // unchecked, so definitions must have a canonical form.
  return *core::digest(*core::canonical_json(definitions));
}

// Tests with a fixed clock must pass it as now_ms; otherwise the deadline follows the real time
// and misses their window.
inline Json payload_for(Json binding, std::uint64_t now_ms = unix_now_ms(),
                        const std::string& text = "hello") {
  Json definitions = Json::array();
  return {{"operationId", fresh_uuid()},
          {"invocationId", fresh_uuid()},
          {"runId", fresh_uuid()},
          {"dispatchTicket", fresh_uuid()},
          {"payloadDigest", std::string(64, 'a')},
          {"binding", std::move(binding)},
          {"systemPrompt", "be brief"},
          {"messages",
           Json::array({{{"role", "user"}, {"parts", {{{"kind", "text"}, {"text", text}}}}}})},
          {"tools", Json::array()},
          {"toolDefinitions", definitions},
          {"toolCatalogRevision", revision_of(definitions)},
          {"deadline", now_ms + 60'000}};
}

inline Json tool(const std::string& name, Json schema = Json{{"type", "object"},
                                                             {"properties", Json::object()},
                                                             {"additionalProperties", false}}) {
  return {
      {"name", name}, {"version", name + "@1"}, {"description", "d " + name}, {"schema", schema}};
}

// The payload with the given catalog and selection (revision recomputed).
inline Json with_tools(Json payload, Json definitions, Json selected) {
  // Computed before the move below, which would leave definitions without its value.
  payload["toolCatalogRevision"] = revision_of(definitions);
  payload["toolDefinitions"] = std::move(definitions);
  payload["tools"] = std::move(selected);
  return payload;
}

}  // namespace ostrel::models::testing
