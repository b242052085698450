#pragma once
// A "model.open" payload turned into the body of an OpenAI-compatible
// chat-completions request, and its model binding into a route (endpoint,
// model id, provider flag). Building the body is the payload's whole
// validation: every failure is a short code and nothing is sent.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"
#include "providers/model-engine/model_code.hpp"

namespace ostrel::models {

inline constexpr std::size_t kMaxSystemPromptBytes = 1'048'576;
inline constexpr std::uint64_t kMaxDeadlineAheadMs = 900'000;
inline constexpr std::uint64_t kMaxSafeInteger = 9'007'199'254'740'991;
inline constexpr std::size_t kMaxImageParts = 4;
inline constexpr std::uint64_t kMaxImageSide = 4'096;
inline constexpr std::uint64_t kMaxImagePixels = 4'194'304;
inline constexpr std::size_t kMaxImageBase64 = 1'398'104;
inline constexpr std::size_t kMaxBodyBytes = 8'387'584;
inline constexpr std::string_view kModelProtocol = "runvale-model/v2";
inline constexpr std::string_view kReasoningPolicyRevision =
    "native-reasoning-capabilities/2026-10-17-v2";

// The providers' API hosts; the paths are fixed.
inline constexpr std::string_view kDeepSeekHost = "api.deepseek.com";
inline constexpr std::string_view kDashScopeHost = "dashscope.aliyuncs.com";
inline constexpr std::string_view kOpenAiHost = "api.openai.com";
inline constexpr std::string_view kOpenRouterHost = "openrouter.ai";

struct Route {
  std::string model;     // the model id sent
  std::string endpoint;  // the chat-completions URL
  bool thinking_off = false;
  std::string service;  // the binding's modelServiceId; "deepseek" for a harness binding
};

// Text of 36 characters with "-" at 8, 13, 18 and 23 and hexadecimal
// digits of either case elsewhere.
bool uuid_text(const core::Json& value);

// True when `object` has exactly `keys`.
bool exact(const core::Json& object, std::initializer_list<std::string_view> keys);
// The same, allowing one more key "lifecycle" with the value "active".
bool exact_binding(const core::Json& object, std::initializer_list<std::string_view> keys);

core::Result<Route, Code> model_route(const core::Json& binding);

// Whether the lightweight reasoning preference applies to the binding.
bool lightweight_projection(const core::Json& binding);

// The body, checked against the clock reading `now_ms` (Unix milliseconds).
core::Result<core::Json, Code> request_body(const core::Json& payload, std::uint64_t now_ms);

std::uint64_t unix_now_ms();

}  // namespace ostrel::models
