/*
 * Checks a payload and builds the chat-completions JSON from it in one pass. request_body settles
 * the key set and simple fields, resolves the binding through model_route, gets the tools from
 * dynamic_tools and then feeds the messages in order to a Builder, which appends to one array and
 * checks tool names against the selected set. Key sets are tested before members are read, so the
 * direct lookups that follow rely on those tests having run first. The first failure stops the
 * work and its code goes back to the caller.
 */
#include "providers/model-engine/request_body.hpp"

#include <chrono>
#include <set>

#include "platform/core/clock.hpp"
#include "providers/model-engine/tool_catalog.hpp"

namespace ostrel::models {
namespace {

using core::Json;

constexpr std::size_t kMaxBindingText = 512;
constexpr std::size_t kMaxModelIdBytes = 256;
constexpr std::size_t kMaxToolCallIdBytes = 512;

// Returns a reference into the value, so callers test is_string first and keep the value alive
// while they use the result.
const std::string& text(const Json& value) { return value.get_ref<const std::string&>(); }

bool bounded_text(const Json& value, std::size_t max) {
  return value.is_string() && !text(value).empty() && text(value).size() <= max;
}

// Accepts both ways an integer may be stored: 7 passes as signed or unsigned, while -1 and 7.0 do
// not. Once this holds, reading the value as uint64_t cannot wrap.
bool unsigned_integer(const Json& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool digest_text(const Json& value) {
  if (!value.is_string() || text(value).size() != 64) return false;
  for (char c : text(value)) {
    if (!hex_digit(c)) return false;
  }
  return true;
}

std::string url(std::string_view host, std::string_view path) {
  return "https://" + std::string(host) + std::string(path);
}

// One accepted pair of service and policy with the URL it leads to. thinking_off makes
// request_body add the "thinking" field that turns thinking off.
struct ServiceRoute {
  std::string_view service;
  std::string_view policy;
  std::string_view host;
  std::string_view path;
  bool thinking_off;
};

constexpr ServiceRoute kServiceRoutes[] = {
    {"deepseek", "deepseek-official-v1", kDeepSeekHost, "/chat/completions", true},
    {"aliyun", "aliyun-official-v1", kDashScopeHost, "/compatible-mode/v1/chat/completions", false},
    {"openai", "openai-official-v1", kOpenAiHost, "/v1/chat/completions", false},
    {"openrouter", "openrouter-official-v1", kOpenRouterHost, "/api/v1/chat/completions", false},
};

// Nine keys, against twelve in service_shape. As the sizes and names differ, even with the
// optional "lifecycle" key, a binding can match at most one of the two shapes.
bool harness_shape(const Json& b) {
  return exact_binding(b, {"profileId", "principalId", "revision", "providerId", "modelId", "mode",
                           "endpointPolicyRef", "credentialRef", "capabilities"});
}

bool service_shape(const Json& b) {
  return exact_binding(b, {"kind", "profileId", "principalId", "revision", "modelServiceId",
                           "serviceConfigId", "modelId", "mode", "capabilities",
                           "endpointPolicyRef", "credentialRef", "serviceRevision"});
}

// Reads its keys without looking for them first, so it must run after model_route has accepted the
// binding; both shapes contain all the keys used here.
bool common_fields(const Json& b) {
  for (const char* key : {"profileId", "principalId", "revision", "endpointPolicyRef"}) {
    if (!bounded_text(b[key], kMaxBindingText)) return false;
  }
  return b["mode"] == Json("production") && uuid_text(b["credentialRef"]);
}

// Image input is granted by exact model id within two services. A harness binding fails the shape
// test, so it gets no images whatever its model.
bool takes_images(const Json& b) {
  if (!service_shape(b)) return false;
  const Json& service = b["modelServiceId"];
  const Json& policy = b["endpointPolicyRef"];
  const Json& model = b["modelId"];
  if (!model.is_string()) return false;
  static const std::set<std::string_view> qwen = {"qwen3.5-plus-2026-02-15",
                                                  "qwen3.5-plus-2026-04-20", "qwen3.5-plus"};
  if (service == Json("aliyun") && policy == Json("aliyun-official-v1")) {
    return qwen.contains(text(model));
  }
  if (service == Json("openai") && policy == Json("openai-official-v1")) {
    return text(model) == "gpt-4o-mini" || text(model) == "gpt-4o";
  }
  return false;
}

// Counts the trailing "=" signs, allows two at most, and checks the characters before them. "QUI="
// has one pad and three characters to test; "Q=I=" fails because its inner "=" is outside the
// alphabet. The caller checks that the length is a multiple of four.
bool base64_alphabet(const std::string& data) {
  std::size_t pad = 0;
  while (pad < data.size() && data[data.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return false;
  for (std::size_t i = 0; i + pad < data.size(); ++i) {
    char c = data[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// State for one payload: the image count runs across all messages, and messages collects the
// output in order. Both references must outlive the builder, which request_body ensures by keeping
// payload and tools in scope.
struct Builder {
  const Json& payload;
  const std::set<std::string>& selected;
  std::size_t images = 0;
  Json messages = Json::array();

  core::Status<Code> image(const Json& part, Json& list) {
    if (!exact(part, {"kind", "mime", "base64", "width", "height"})) {
      return core::fail(Code::protocol_error);
    }
    // The protocol key is optional for a payload as a whole but required once it holds an image,
    // so a missing key fails here as well.
    if (payload.value("modelProtocol", Json()) != Json(kModelProtocol)) {
      return core::fail(Code::protocol_error);
    }
    if (!takes_images(payload["binding"])) return core::fail(Code::scope_denied);
    const Json& mime = part["mime"];
    const Json& data = part["base64"];
    const Json& width = part["width"];
    const Json& height = part["height"];
    if (!mime.is_string() || !data.is_string() || !unsigned_integer(width) ||
        !unsigned_integer(height)) {
      return core::fail(Code::protocol_error);
    }
    // Counted before the size checks and across messages, so the fifth image in a payload is
    // refused even if each message has only one.
    if (++images > kMaxImageParts) return core::fail(Code::resource_limit);
    auto w = width.get<std::uint64_t>();
    auto h = height.get<std::uint64_t>();
    // The sides are limited before they are multiplied, so the product is at most 4,096 * 4,096
    // and cannot overflow. 2,048 by 2,048 is exactly 4,194,304 pixels and passes; 2,049 by 2,048
    // gives 4,196,352 and is refused.
    if (w < 1 || w > kMaxImageSide || h < 1 || h > kMaxImageSide || w * h > kMaxImagePixels) {
      return core::fail(Code::resource_limit);
    }
    const auto& b64 = text(data);
    if (b64.empty() || b64.size() > kMaxImageBase64 || b64.size() % 4 != 0 ||
        !base64_alphabet(b64)) {
      return core::fail(Code::resource_limit);
    }
    // The start of the encoded data must agree with the declared type, so PNG data labelled
    // "image/jpeg" is refused without decoding it.
    std::string_view prefix;
    if (text(mime) == "image/jpeg") {
      prefix = "/9j/";
    } else if (text(mime) == "image/png") {
      prefix = "iVBOR";
    } else if (text(mime) == "image/webp") {
      prefix = "UklGR";
    } else {
      return core::fail(Code::protocol_error);
    }
    if (!b64.starts_with(prefix)) return core::fail(Code::protocol_error);
    // Only the type and the data go out; width and height serve the limits above and are not sent.
    list.push_back(
        {{"type", "image_url"}, {"image_url", {{"url", "data:" + text(mime) + ";base64," + b64}}}});
    return {};
  }

  core::Status<Code> tool_call(const Json& part, Json& calls) {
    if (!exact(part, {"kind", "toolCallId", "toolName", "arguments"})) {
      return core::fail(Code::protocol_error);
    }
    if (!bounded_text(part["toolCallId"], kMaxToolCallIdBytes) || !part["arguments"].is_object() ||
        !part["toolName"].is_string()) {
      return core::fail(Code::protocol_error);
    }
    // The name is compared as the payload spells it; the provider's form of the name is made only
    // for the output below.
    if (!selected.contains(text(part["toolName"]))) return core::fail(Code::scope_denied);
    // The chat-completions format carries arguments as a string of JSON, so the object is
    // serialized here and not nested.
    auto arguments = core::canonical_json(part["arguments"]);
    if (!arguments) return core::fail(Code::protocol_error);
    calls.push_back(
        {{"id", part["toolCallId"]},
         {"type", "function"},
         {"function",
          {{"name", provider_tool_name(text(part["toolName"]))}, {"arguments", *arguments}}}});
    return {};
  }

  // Appends straight to messages, so a "tool" message with three results becomes three separate
  // output messages, each tied to its own call id.
  core::Status<Code> tool_result(const Json& part) {
    if (!exact(part, {"kind", "toolCallId", "output", "untrusted"})) {
      return core::fail(Code::protocol_error);
    }
    if (part["untrusted"] != Json(true) || !bounded_text(part["toolCallId"], kMaxToolCallIdBytes)) {
      return core::fail(Code::protocol_error);
    }
    auto output = core::canonical_json(part["output"]);
    if (!output) return core::fail(Code::protocol_error);
    messages.push_back(
        {{"role", "tool"}, {"tool_call_id", part["toolCallId"]}, {"content", *output}});
    return {};
  }

  // Translates one message and appends it. The role has no check of its own: parts cannot be empty
  // and each kind accepts only certain roles, so a role other than "user", "assistant" or "tool"
  // fails on its first part.
  core::Status<Code> message(const Json& m) {
    if (!exact(m, {"role", "parts"}) || !m["role"].is_string() || !m["parts"].is_array() ||
        m["parts"].empty()) {
      return core::fail(Code::protocol_error);
    }
    const std::string& role = text(m["role"]);
    std::string content;
    Json image_list = Json::array();
    Json calls = Json::array();
    for (const auto& part : m["parts"]) {
      if (!part.is_object() || !part.contains("kind") || !part["kind"].is_string()) {
        return core::fail(Code::protocol_error);
      }
      const std::string& kind = text(part["kind"]);
      if (kind == "text") {
        if ((role != "user" && role != "assistant") || !exact(part, {"kind", "text"}) ||
            !part["text"].is_string()) {
          return core::fail(Code::protocol_error);
        }
        // Text parts are joined with no separator: "ab" and "cd" become "abcd".
        content += text(part["text"]);
      } else if (kind == "image") {
        if (role != "user") return core::fail(Code::protocol_error);
        OSTREL_TRY_VOID(image(part, image_list));
      } else if (kind == "toolCall") {
        if (role != "assistant") return core::fail(Code::protocol_error);
        OSTREL_TRY_VOID(tool_call(part, calls));
      } else if (kind == "toolResult") {
        if (role != "tool") return core::fail(Code::protocol_error);
        OSTREL_TRY_VOID(tool_result(part));
      } else {
        return core::fail(Code::protocol_error);
      }
    }
    // tool_result has already appended the output for this role; going on would add an extra
    // message with empty content.
    if (role == "tool") return {};
    Json out = {{"role", role}};
    if (image_list.empty()) {
      out["content"] = content;
    } else {
      // With images the content becomes a list with the joined text first, even if it is empty,
      // and then the images in their order. An image followed by the text "hi" is thus sent as
      // "hi" and then the image.
      Json parts = Json::array({{{"type", "text"}, {"text", content}}});
      for (auto& i : image_list) parts.push_back(std::move(i));
      out["content"] = std::move(parts);
    }
    if (!calls.empty()) out["tool_calls"] = std::move(calls);
    messages.push_back(std::move(out));
    return {};
  }
};

}  // namespace

bool uuid_text(const Json& value) {
  if (!value.is_string() || text(value).size() != 36) return false;
  const auto& t = text(value);
  for (std::size_t i = 0; i < t.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !hex_digit(t[i])) return false;
  }
  return true;
}

// Equal sizes plus the presence of every listed key leave no room for an unknown one, provided the
// list names no key twice.
bool exact(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (auto key : keys) {
    if (!object.contains(key)) return false;
  }
  return true;
}

bool exact_binding(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return false;
  auto lifecycle = object.find("lifecycle");
  // Widens the expected size only when "lifecycle" is present: a harness binding may have nine
  // keys, or ten with an active lifecycle.
  std::size_t extra = 0;
  if (lifecycle != object.end()) {
    if (*lifecycle != Json("active")) return false;
    extra = 1;
  }
  if (object.size() != keys.size() + extra) return false;
  for (auto key : keys) {
    if (!object.contains(key)) return false;
  }
  return true;
}

// Tries the harness shape first, which allows a single fixed combination of provider, model and
// policy. A service binding brings its own model id, but the endpoint comes from kServiceRoutes.
// Whatever does not match ends in scope_denied.
core::Result<Route, Code> model_route(const Json& binding) {
  if (harness_shape(binding)) {
    if (binding["providerId"] == Json("deepseek-harness") &&
        binding["modelId"] == Json("deepseek-v4-flash") &&
        binding["endpointPolicyRef"] == Json("deepseek-official-v1")) {
      return Route{"deepseek-v4-flash", url(kDeepSeekHost, "/chat/completions"), true, "deepseek"};
    }
    return core::fail(Code::scope_denied);
  }
  if (!service_shape(binding) || binding["kind"] != Json("service")) {
    return core::fail(Code::scope_denied);
  }
  const Json& model = binding["modelId"];
  // The explicit length 3 is needed because the set starts with a NUL; without it the view would
  // be empty and the search would find nothing.
  if (!bounded_text(model, kMaxModelIdBytes) ||
      text(model).find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
    return core::fail(Code::scope_denied);
  }
  // Service and policy must match in the same row, so "openai" with the policy of "aliyun" finds
  // no route.
  for (const auto& r : kServiceRoutes) {
    if (binding["modelServiceId"] == Json(r.service) &&
        binding["endpointPolicyRef"] == Json(r.policy)) {
      return Route{text(model), url(r.host, r.path), r.thinking_off, std::string(r.service)};
    }
  }
  return core::fail(Code::scope_denied);
}

bool lightweight_projection(const Json& binding) {
  return service_shape(binding) && binding["kind"] == Json("service") &&
         binding["modelServiceId"] == Json("aliyun") &&
         binding["endpointPolicyRef"] == Json("aliyun-official-v1") &&
         binding["modelId"] == Json("deepseek-v4.1-flash");
}

std::uint64_t unix_now_ms() { return static_cast<std::uint64_t>(core::unix_millis()); }

core::Result<Json, Code> request_body(const Json& payload, std::uint64_t now_ms) {
  static constexpr std::string_view kRequired[] = {"operationId",
                                                   "invocationId",
                                                   "runId",
                                                   "dispatchTicket",
                                                   "payloadDigest",
                                                   "binding",
                                                   "systemPrompt",
                                                   "messages",
                                                   "tools",
                                                   "toolDefinitions",
                                                   "toolCatalogRevision",
                                                   "deadline"};
  if (!payload.is_object()) return core::fail(Code::protocol_error);
  // Starts at the 12 required keys and adds one for each optional key present. A payload with
  // "modelProtocol" must therefore have exactly 13 members, and an unknown key makes the sizes
  // differ.
  std::size_t expected = std::size(kRequired);
  for (auto key : kRequired) {
    if (!payload.contains(key)) return core::fail(Code::protocol_error);
  }
  for (const char* key : {"modelProtocol", "maxOutputTokens", "reasoningPreference"}) {
    if (payload.contains(key)) ++expected;
  }
  if (payload.size() != expected) return core::fail(Code::protocol_error);
  if (payload.contains("modelProtocol") && payload["modelProtocol"] != Json(kModelProtocol)) {
    return core::fail(Code::protocol_error);
  }
  if (payload.contains("reasoningPreference") &&
      payload["reasoningPreference"] != Json("lightweight")) {
    return core::fail(Code::protocol_error);
  }
  for (const char* key : {"operationId", "invocationId", "runId", "dispatchTicket"}) {
    if (!uuid_text(payload[key])) return core::fail(Code::protocol_error);
  }
  if (!digest_text(payload["payloadDigest"])) return core::fail(Code::protocol_error);

  const Json& binding = payload["binding"];
  auto route = OSTREL_TRY(model_route(binding));
  if (!common_fields(binding)) return core::fail(Code::scope_denied);

  const Json& prompt = payload["systemPrompt"];
  if (!prompt.is_string()) return core::fail(Code::protocol_error);
  if (text(prompt).size() > kMaxSystemPromptBytes) return core::fail(Code::resource_limit);
  if (auto max = payload.find("maxOutputTokens"); max != payload.end()) {
    if (!unsigned_integer(*max) || max->get<std::uint64_t>() < 1 ||
        max->get<std::uint64_t>() > kMaxSafeInteger) {
      return core::fail(Code::resource_limit);
    }
  }
  const Json& deadline = payload["deadline"];
  if (!unsigned_integer(deadline)) return core::fail(Code::protocol_error);
  auto until = deadline.get<std::uint64_t>();
  // The first test keeps the unsigned subtraction from wrapping. With now_ms at 1,000,000, a
  // deadline of 1,900,000 is just accepted, while 1,900,001 and 1,000,000 itself are refused.
  if (until <= now_ms || until - now_ms > kMaxDeadlineAheadMs) {
    return core::fail(Code::resource_limit);
  }

  // Comes before the messages because the Builder checks earlier tool calls against the selected
  // names.
  auto tools = OSTREL_TRY(dynamic_tools(payload));

  const Json& messages = payload["messages"];
  if (!messages.is_array() || messages.empty()) return core::fail(Code::protocol_error);
  Builder builder{payload, tools.selected};
  builder.messages.push_back({{"role", "system"}, {"content", prompt}});
  for (const auto& m : messages) OSTREL_TRY_VOID(builder.message(m));

  Json body = {{"model", route.model},
               {"messages", std::move(builder.messages)},
               {"stream", true},
               {"stream_options", {{"include_usage", true}}}};
  if (route.thinking_off) body["thinking"] = {{"type", "disabled"}};
  // The preference is accepted for every binding but changes the body only where
  // lightweight_projection holds; elsewhere it has no effect.
  if (payload.contains("reasoningPreference") && lightweight_projection(binding)) {
    body["enable_thinking"] = false;
  }
  if (!tools.selected.empty()) body["tools"] = std::move(tools.tools);
  // The limit applies to the whole serialized body, since parts that pass alone can add up. Four
  // images of the greatest length take 5,592,416 bytes and leave 2,795,168 for everything else.
  auto compact = core::canonical_json(body);
  if (!compact) return core::fail(Code::protocol_error);
  if (compact->size() > kMaxBodyBytes) return core::fail(Code::resource_limit);
  return body;
}

}  // namespace ostrel::models
