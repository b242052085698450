/*
 * Checks how a model.open payload becomes a provider request body, and which code each bad payload
 * earns. The route comes from the binding, and the tools from the catalog, its revision and the
 * selection; request_body brings these together with the messages. Most refusals start from a
 * valid payload and change one thing, so the code can be pinned to that change. The ToolCatalog
 * tests call the catalog, naming and schema functions directly, without a body.
 */
#include "providers/model-engine/request_body.hpp"

#include <gtest/gtest.h>

#include "providers/model-engine/tests/payloads.hpp"
#include "providers/model-engine/tool_catalog.hpp"

namespace ostrel::models {
namespace {

using core::Json;
using namespace testing;

// A fixed time lets the deadline checks sit exactly on a limit, one millisecond either side of
// refusal.
constexpr std::uint64_t kNow = 1'800'000'000'000;

core::Result<Json, Code> body_of(const Json& payload) { return request_body(payload, kNow); }

// EXPECT_FALSE does not stop the test, so an accepted payload still needs a return value. The
// tables here never expect cancelled, which makes the caller's comparison fail as well.
Code code_of(const Json& payload) {
  auto body = body_of(payload);
  EXPECT_FALSE(body) << payload.dump();
  return body ? Code::cancelled : body.error();
}

Json image_part(const std::string& base64 = "iVBORw0KGgo=", std::uint64_t w = 10,
                std::uint64_t h = 10, const std::string& mime = "image/png") {
  return {{"kind", "image"}, {"mime", mime}, {"base64", base64}, {"width", w}, {"height", h}};
}

// Replaces the whole message list, so the given message is the only one that can cause a refusal.
Json with_message(Json payload, Json message) {
  payload["messages"] = Json::array({std::move(message)});
  return payload;
}

TEST(RequestBody, BuildsTheCanonicalBodyByteForByte) {
  Json p = payload_for(harness_binding(), kNow);
  // Two text parts join into "ab". The tool message holds two results and must split into two
  // provider messages, one per toolCallId. Nothing in the history calls c2, yet its result is
  // accepted: results are not matched against earlier calls.
  p["messages"] = Json::array(
      {{{"role", "user"},
        {"parts", {{{"kind", "text"}, {"text", "a"}}, {{"kind", "text"}, {"text", "b"}}}}},
       {{"role", "assistant"},
        {"parts",
         {{{"kind", "toolCall"},
           {"toolCallId", "c1"},
           {"toolName", "read.file"},
           {"arguments", {{"path", "x"}}}}}}},
       {{"role", "tool"},
        {"parts",
         {{{"kind", "toolResult"}, {"toolCallId", "c1"}, {"output", "x"}, {"untrusted", true}},
          {{"kind", "toolResult"},
           {"toolCallId", "c2"},
           {"output", {{"n", 1}}},
           {"untrusted", true}}}}}});
  p = with_tools(p, Json::array({tool("read.file")}), Json::array({"read.file"}));
  auto body = body_of(p);
  // The streamed text is evaluated only on failure, so error() is not touched when there is a
  // body.
  ASSERT_TRUE(body) << code_text(body.error());
  std::string provider = provider_tool_name("read.file");
  // The system prompt becomes the first message. Arguments and outputs travel as JSON text inside
  // a string, so the output x turns into "x" with its quotes. An assistant message with only tool
  // calls gets empty content. The provider name is spliced in because it contains a digest.
  std::string expected =
      R"({"messages":[{"content":"be brief","role":"system"},{"content":"ab","role":"user"},)"
      R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"x\"}","name":")" +
      provider +
      R"("},"id":"c1","type":"function"}]},{"content":"\"x\"","role":"tool","tool_call_id":"c1"},)"
      R"({"content":"{\"n\":1}","role":"tool","tool_call_id":"c2"}],"model":"deepseek-v4-flash",)"
      R"("stream":true,"stream_options":{"include_usage":true},"thinking":{"type":"disabled"},)"
      R"("tools":[{"function":{"description":"d read.file","name":")" +
      provider +
      R"(","parameters":{"additionalProperties":false,"properties":{},"type":"object"}},"type":"function"}]})";
  EXPECT_EQ(*core::canonical_json(*body), expected);
}

TEST(RequestBody, RoutesEachBinding) {
  struct Case {
    Json binding;
    const char* endpoint;
    const char* model;
    bool thinking_off;
  };
  // thinking_off follows the deepseek endpoint, whether a harness or a service binding leads
  // there; the other services leave it false.
  const Case cases[] = {
      {harness_binding(), "https://api.deepseek.com/chat/completions", "deepseek-v4-flash", true},
      {service_binding("deepseek", "deepseek-chat"), "https://api.deepseek.com/chat/completions",
       "deepseek-chat", true},
      {service_binding("aliyun", "qwen3.5-plus"),
       "https://dashscope.aliyuncs.com/compatible-mode/v1/chat/completions", "qwen3.5-plus", false},
      {service_binding("openai", "gpt-4o"), "https://api.openai.com/v1/chat/completions", "gpt-4o",
       false},
      {service_binding("openrouter", "openrouter/auto"),
       "https://openrouter.ai/api/v1/chat/completions", "openrouter/auto", false},
  };
  for (const auto& c : cases) {
    auto route = model_route(c.binding);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->endpoint, c.endpoint);
    EXPECT_EQ(route->model, c.model);
    EXPECT_EQ(route->thinking_off, c.thinking_off);
  }
  // A binding without a lifecycle routes like an active one, as the table above shows; paused is
  // refused.
  Json active = harness_binding();
  active["lifecycle"] = "active";
  EXPECT_TRUE(model_route(active));
  Json paused = harness_binding();
  paused["lifecycle"] = "paused";
  EXPECT_EQ(model_route(paused).error(), Code::scope_denied);
  EXPECT_EQ(model_route(service_binding("openrouter", "a\nb")).error(), Code::scope_denied);
  // The policy reference has to belong to the named service, or a key for one provider could be
  // sent to another's endpoint.
  Json mixed = service_binding("openai", "gpt-4o");
  mixed["endpointPolicyRef"] = "aliyun-official-v1";
  EXPECT_EQ(model_route(mixed).error(), Code::scope_denied);
  Json wrong_kind = service_binding("openai", "gpt-4o");
  wrong_kind["kind"] = "harness";
  EXPECT_EQ(model_route(wrong_kind).error(), Code::scope_denied);
}

TEST(RequestBody, RefusesPayloadsWithTheirCodes) {
  Json base = payload_for(service_binding("openai", "gpt-4o"), kNow);
  // Each call copies base, so no change leaks into the next case.
  auto changed = [&](const char* key, Json value) {
    Json p = base;
    p[key] = std::move(value);
    return p;
  };
  Json extra = changed("surprise", 1);
  Json missing = base;
  missing.erase("runId");
  Json bad_mode = base;
  bad_mode["binding"]["mode"] = "test";
  // Wrong shapes give protocol_error, exceeded limits resource_limit, and things the payload may
  // not use scope_denied. maxOutputTokens is the exception: even the string "5" counts as
  // resource_limit. A deadline equal to the clock is already too late. A system message is refused
  // because that role comes from systemPrompt, a tool result must be marked untrusted, and a past
  // call may name only a selected tool.
  const std::pair<Json, Code> cases[] = {
      {extra, Code::protocol_error},
      {missing, Code::protocol_error},
      {changed("runId", "not-a-uuid"), Code::protocol_error},
      {changed("payloadDigest", std::string(63, 'a')), Code::protocol_error},
      {changed("modelProtocol", "runvale-model/v1"), Code::protocol_error},
      {changed("reasoningPreference", "heavy"), Code::protocol_error},
      {bad_mode, Code::scope_denied},
      {changed("systemPrompt", 5), Code::protocol_error},
      {changed("systemPrompt", std::string(kMaxSystemPromptBytes + 1, 'x')), Code::resource_limit},
      {changed("maxOutputTokens", 0), Code::resource_limit},
      {changed("maxOutputTokens", "5"), Code::resource_limit},
      {changed("maxOutputTokens", kMaxSafeInteger + 1), Code::resource_limit},
      {changed("deadline", "soon"), Code::protocol_error},
      {changed("deadline", kNow), Code::resource_limit},
      {changed("deadline", kNow + kMaxDeadlineAheadMs + 1), Code::resource_limit},
      {changed("messages", Json::array()), Code::protocol_error},
      {with_message(base, {{"role", "system"}, {"parts", {{{"kind", "text"}, {"text", "x"}}}}}),
       Code::protocol_error},
      {with_message(base, {{"role", "tool"},
                           {"parts",
                            {{{"kind", "toolResult"},
                              {"toolCallId", "c"},
                              {"output", 1},
                              {"untrusted", false}}}}}),
       Code::protocol_error},
      {with_message(base, {{"role", "assistant"},
                           {"parts",
                            {{{"kind", "toolCall"},
                              {"toolCallId", "c"},
                              {"toolName", "nope"},
                              {"arguments", Json::object()}}}}}),
       Code::scope_denied},
  };
  for (const auto& [payload, code] : cases)
    EXPECT_EQ(code_of(payload), code) << payload.dump().substr(0, 300);

  // Both limits are inclusive: exactly the largest deadline and the longest prompt pass, while one
  // more is refused above.
  EXPECT_TRUE(body_of(changed("deadline", kNow + kMaxDeadlineAheadMs)));
  EXPECT_TRUE(body_of(changed("systemPrompt", std::string(kMaxSystemPromptBytes, 'x'))));
  // The token limit is checked but not sent on. Searching for the bare digits works because no
  // other text in this body contains 100.
  auto limited = body_of(changed("maxOutputTokens", 100));
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->dump().find("100"), std::string::npos);
}

TEST(RequestBody, ChecksImagesAndTheBindingsThatTakeThem) {
  Json base = payload_for(service_binding("openai", "gpt-4o"), kNow);
  // Images need this protocol value; the same payload without it is refused below.
  base["modelProtocol"] = "runvale-model/v2";
  Json one = with_message(base, {{"role", "user"}, {"parts", {image_part()}}});
  auto body = body_of(one);
  ASSERT_TRUE(body);
  // Index 1, since the system prompt takes index 0. An image turns content from a string into an
  // array, led by a text part even when there is no text.
  EXPECT_EQ(
      (*body)["messages"][1]["content"],
      Json::parse(
          R"([{"type":"text","text":""},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}])"));

  Json no_protocol = one;
  no_protocol.erase("modelProtocol");
  Json deepseek = one;
  deepseek["binding"] = harness_binding();
  Json five = with_message(
      base, {{"role", "user"},
             {"parts", {image_part(), image_part(), image_part(), image_part(), image_part()}}});
  // The size limit is on pixels: 4096 x 1025 = 4,198,400 is refused, while 4096 x 1024 = 4,194,304
  // passes below. Dropping the padding leaves 11 characters, not a multiple of four, and three
  // padding signs are refused too. Base64 that is well formed but does not fit the declared
  // image/png is a protocol_error, as are image/gif and an image from the assistant.
  const std::pair<Json, Code> cases[] = {
      {no_protocol, Code::protocol_error},
      {deepseek, Code::scope_denied},
      {five, Code::resource_limit},
      {with_message(base, {{"role", "user"}, {"parts", {image_part("iVBORw0KGgo=", 4096, 1025)}}}),
       Code::resource_limit},
      {with_message(base, {{"role", "user"}, {"parts", {image_part("iVBORw0KGgo", 1, 1)}}}),
       Code::resource_limit},
      {with_message(base, {{"role", "user"}, {"parts", {image_part("iVBOR===", 1, 1)}}}),
       Code::resource_limit},
      {with_message(base, {{"role", "user"}, {"parts", {image_part("/9j/AAAA", 1, 1)}}}),
       Code::protocol_error},
      {with_message(base,
                    {{"role", "user"}, {"parts", {image_part("R0lGODlh", 1, 1, "image/gif")}}}),
       Code::protocol_error},
      {with_message(base, {{"role", "assistant"}, {"parts", {image_part()}}}),
       Code::protocol_error},
  };
  for (const auto& [payload, code] : cases) EXPECT_EQ(code_of(payload), code);
  EXPECT_TRUE(body_of(
      with_message(base, {{"role", "user"}, {"parts", {image_part("iVBORw0KGgo=", 4096, 1024)}}})));
}

TEST(RequestBody, ReasoningPreferenceOnlyForTheProjectedBinding) {
  // For this service and model the preference becomes enable_thinking set to false, and the
  // thinking member stays out. The harness binding below accepts the same preference but keeps its
  // usual body.
  Json projected = payload_for(service_binding("aliyun", "deepseek-v4.1-flash"), kNow);
  projected["reasoningPreference"] = "lightweight";
  auto body = body_of(projected);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["enable_thinking"], false);
  EXPECT_FALSE(body->contains("thinking"));

  Json other = payload_for(harness_binding(), kNow);
  other["reasoningPreference"] = "lightweight";
  auto plain = body_of(other);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->contains("enable_thinking"));
  EXPECT_EQ((*plain)["thinking"], Json({{"type", "disabled"}}));
}

TEST(ToolCatalog, ChecksRevisionSelectionAndOrder) {
  Json base = payload_for(service_binding("openai", "gpt-4o"), kNow);
  auto empty = dynamic_tools(base);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->tools.empty());
  // Pins the digest of the canonical text []. A change to the hash or the canonical form would
  // alter this value and break agreement with revisions computed elsewhere.
  EXPECT_EQ(base["toolCatalogRevision"],
            "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");

  Json catalog = Json::array({tool("a"), tool("b"), tool("c")});
  // The selection skips b, so the result must hold a and c in catalog order. Plain short names go
  // out unchanged.
  auto selected = dynamic_tools(with_tools(base, catalog, Json::array({"a", "c"})));
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->tools.size(), 2u);
  EXPECT_EQ(selected->tools[1]["function"]["name"], "c");

  Json upper = with_tools(base, catalog, Json::array({"a"}));
  std::string rev = upper["toolCatalogRevision"];
  // The cast to unsigned char is needed because toupper is undefined for negative values. The
  // digest stays the same but for letter case, and the comparison must still refuse it.
  for (auto& c : rev) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["toolCatalogRevision"] = rev;
  Json dup = catalog;
  dup.push_back(tool("a"));
  // Naming tools in another order than the catalog is a conflict, naming one twice an error, and
  // an unknown name is out of scope. The last two cases select nothing, so the catalog itself is
  // checked even for tools that are not used.
  const std::pair<Json, Code> cases[] = {
      {upper, Code::protocol_conflict},
      {with_tools(base, catalog, Json::array({"c", "a"})), Code::protocol_conflict},
      {with_tools(base, catalog, Json::array({"a", "a"})), Code::protocol_error},
      {with_tools(base, catalog, Json::array({"z"})), Code::scope_denied},
      {with_tools(base, catalog, Json::array({1})), Code::protocol_error},
      {with_tools(base, dup, Json::array()), Code::protocol_error},
      {with_tools(base, Json::array({tool("bad name")}), Json::array()), Code::protocol_error},
  };
  for (const auto& [payload, code] : cases) {
    auto got = dynamic_tools(payload);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), code);
  }
}

TEST(ToolCatalog, ProviderNamesAndTheirRestore) {
  EXPECT_EQ(provider_tool_name(std::string(64, 'a')), std::string(64, 'a'));
  std::string long_name(65, 'a');
  std::string derived = provider_tool_name(long_name);
  // The result takes 7 + 39 + 1 + 16 = 63 characters. The digest covers the full original name, so
  // long names that share their first 39 characters still get different results.
  EXPECT_EQ(derived,
            "ostrel_" + std::string(39, 'a') + "_" + core::digest(long_name)->substr(0, 16));
  EXPECT_LE(derived.size(), 63u);
  EXPECT_EQ(provider_tool_name("read.file"),
            "ostrel_read_file_" + core::digest("read.file")->substr(0, 16));

  Json tools = Json::array({"read.file", "plain"});
  Json chunk =
      Json::parse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":")" +
                  provider_tool_name("read.file") + R"(","arguments":"{\"p"}}]}}]})");
  ASSERT_TRUE(restore_tool_names(chunk, tools));
  EXPECT_EQ(chunk["choices"][0]["delta"]["tool_calls"][0]["function"]["name"], "read.file");
  // Later pieces of a streamed call carry arguments but no name, so a missing name must pass. A
  // name that matches no listed tool is refused, even when the list is empty.
  Json later = Json::parse(
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"x\"}"}}]}}]})");
  EXPECT_TRUE(restore_tool_names(later, tools));
  Json foreign =
      Json::parse(R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"other"}}]}}]})");
  EXPECT_EQ(restore_tool_names(foreign, tools).error(), Code::scope_denied);
  EXPECT_EQ(restore_tool_names(foreign, Json::array()).error(), Code::scope_denied);
}

TEST(ToolCatalog, SchemaRules) {
  // Returns no value for an accepted schema, else the code. The count starts at zero per call, so
  // one schema's properties do not add to the next.
  auto subset = [](const Json& schema) {
    std::size_t count = 0;
    auto r = subset_schema(schema, 1, count);
    return r ? std::optional<Code>() : std::optional<Code>(r.error());
  };
  auto mcp = [](const Json& schema) {
    std::size_t count = 0;
    auto r = mcp_model_schema(schema, count);
    return r ? std::optional<Code>() : std::optional<Code>(r.error());
  };
  // An object must state additionalProperties as false; leaving it out or setting it to true is
  // refused. An enum needs a value, an array needs items, a length must stay below 4,294,967,296,
  // and required may list only declared properties.
  EXPECT_EQ(subset(Json::parse(R"({"type":"object","properties":{}})")), Code::resource_limit);
  EXPECT_EQ(subset(Json::parse(R"({"type":"object","properties":{},"additionalProperties":true})")),
            Code::resource_limit);
  EXPECT_EQ(subset(Json::parse(R"({"type":"string","format":"uri"})")), Code::protocol_error);
  EXPECT_EQ(subset(Json::parse(R"({"type":"string","enum":[]})")), Code::protocol_error);
  EXPECT_EQ(subset(Json::parse(R"({"type":"array"})")), Code::protocol_error);
  EXPECT_EQ(subset(Json::parse(R"({"type":"string","maxLength":4294967296})")),
            Code::protocol_error);
  EXPECT_EQ(
      subset(Json::parse(
          R"({"type":"object","properties":{"a":{"type":"null"}},"additionalProperties":false,"required":["b"]})")),
      Code::protocol_error);
  EXPECT_EQ(subset(Json::parse(
                R"({"type":"array","items":{"type":"integer","minimum":1,"maximum":2.5}})")),
            std::nullopt);
  Json deep = Json::parse(R"({"type":"string"})");
  // The string ends up inside 32 arrays, at nesting level 33, which is too deep.
  for (int i = 0; i < 32; ++i) deep = Json{{"type", "array"}, {"items", deep}};
  EXPECT_EQ(subset(deep), Code::resource_limit);

  // These rules are looser in part: format is allowed and additionalProperties may be absent.
  // References may point into the schema's own $defs but not to another document. The root must be
  // an object, and unknown keywords are refused.
  EXPECT_EQ(
      mcp(Json::parse(R"({"type":"object","properties":{"u":{"type":"string","format":"uri"}}})")),
      std::nullopt);
  EXPECT_EQ(
      mcp(Json::parse(
          R"({"type":"object","$defs":{"x":{"type":"string"}},"properties":{"a":{"$ref":"#/$defs/x"}}})")),
      std::nullopt);
  EXPECT_EQ(mcp(Json::parse(R"({"type":"object","properties":{"a":{"$ref":"other.json#/x"}}})")),
            Code::protocol_error);
  EXPECT_EQ(mcp(Json::parse(R"({"type":"object","$async":true})")), Code::protocol_error);
  EXPECT_EQ(mcp(Json::parse(R"({"type":"string"})")), Code::protocol_error);
  EXPECT_EQ(mcp(Json::parse(R"({"type":"object","properties":{"":{}}})")), Code::resource_limit);
  EXPECT_EQ(mcp(Json::parse(R"({"type":"object","bogus":1})")), Code::protocol_error);
  EXPECT_TRUE(is_mcp_tool_version("user.mcp.0123456789abcdef.0123456789ABCDEF@1"));
  EXPECT_FALSE(is_mcp_tool_version("user.mcp.0123456789abcdef.0123456789ABCDEF@2"));

  // 4,096 properties across the catalog pass; one more does not.
  auto props = [](int n, int from) {
    Json p = Json::object();
    for (int i = 0; i < n; ++i) p["p" + std::to_string(from + i)] = Json{{"type", "null"}};
    return Json{{"type", "object"}, {"properties", p}, {"additionalProperties", false}};
  };
  Json base = payload_for(service_binding("openai", "gpt-4o"), kNow);
  EXPECT_TRUE(dynamic_tools(with_tools(
      base, Json::array({tool("a", props(2048, 0)), tool("b", props(2048, 0))}), Json::array())));
  auto over = dynamic_tools(with_tools(
      base, Json::array({tool("a", props(2048, 0)), tool("b", props(2049, 0))}), Json::array()));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), Code::resource_limit);
}

}  // namespace
}  // namespace ostrel::models
