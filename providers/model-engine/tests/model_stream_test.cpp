/*
 * Feeds server-sent chat completion bytes through a LineCutter into a ChunkReader and compares the
 * events, failure and diagnostic that come out. The run helpers own that path: each piece goes to
 * the cutter, the reader turns its lines into events, and finish() gives the last verdict once the
 * bytes are used up. Cutter and reader keep state between pieces, so one pair serves one stream.
 * Later tests call model normalisation, provider ids, error codes and event builders directly.
 */
#include "providers/model-engine/model_stream.hpp"

#include <gtest/gtest.h>

#include "providers/model-engine/tool_catalog.hpp"

namespace ostrel::models {
namespace {

using core::Json;

struct Outcome {
  std::vector<std::string> events;  // canonical texts
  std::optional<Code> failure;      // the line or end failure
  std::optional<Json> diagnostic;
  bool operator==(const Outcome&) const = default;
};

StreamSetup setup(const std::string& model = "gpt-4o", const std::string& service = "openai",
                  Json tools = Json::array()) {
  return {model, service, std::move(tools), "req-1"};
}

// Feeds `bytes` cut at the given offsets.
Outcome run(std::string_view bytes, const std::vector<std::size_t>& cuts, StreamSetup s = setup()) {
  LineCutter cutter;
  ChunkReader reader(std::move(s));
  Outcome out;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  // The end of the bytes is the last cut, so the tail is fed too. Offsets must ascend and lie
  // within the bytes: nothing here checks them, and the unsigned to - from would wrap.
  ends.push_back(bytes.size());
  for (std::size_t to : ends) {
    std::vector<Json> events;
    auto fed = cutter.feed(
        std::span<const char>(bytes.data() + from, to - from),
        [&](std::string_view line) { return reader.line(line, events, out.diagnostic); });
    // Kept before the failure check, so events from good lines ahead of a bad one in the same
    // piece still count.
    for (const auto& e : events) out.events.push_back(*core::canonical_json(e));
    if (!fed) {
      out.failure = fed.error();
      return out;
    }
    from = to;
  }
  if (auto end = reader.finish(); !end) out.failure = end.error();
  return out;
}

Outcome run(std::string_view bytes, StreamSetup s = setup()) {
  return run(bytes, {}, std::move(s));
}

// Both strings go into the JSON unescaped, so they must hold no quote, backslash or control
// character.
std::string chunk(const std::string& model, const std::string& content) {
  return R"({"id":"x","object":"chat.completion.chunk","model":")" + model +
         R"(","choices":[{"index":0,"delta":{"content":")" + content + R"("}}]})";
}

const std::string kUsage =
    R"({"id":"x","model":"gpt-4o","choices":[],"usage":{"prompt_tokens":11,"completion_tokens":2,"total_tokens":13}})";

std::string recorded_stream() {
  // The documented shape, with comment, event-name and CRLF lines, a tool
  // call whose arguments are split over chunks, and text with a character
  // of three bytes.
  std::string name = provider_tool_name("read.file");
  std::string out = ": keep-alive\n";
  out += "event: message\r\n";
  out += "data: " + chunk("gpt-4o-2024-08-06", "H\u00e9llo \u20ac") + "\r\n\r\n";
  // No space after the colon, unlike the other data lines. The arguments split as {"pa and th":1},
  // which join to {"path":1}.
  out +=
      std::string("data:") +
      R"({"model":"gpt-4o","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":")" +
      name + R"(","arguments":"{\"pa"}}]}}]})" + "\n\n";
  out +=
      std::string("data: ") +
      R"({"model":"gpt-4o","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"th\":1}"}}]}}]})" +
      "\n\n";
  out += "data: " + kUsage + "\n\n";
  out += "data: [DONE]\n\n";
  return out;
}

TEST(ModelStream, ReadsTheRecordedStream) {
  auto out = run(recorded_stream(), setup("gpt-4o", "openai", Json::array({"read.file"})));
  EXPECT_EQ(out.failure, std::nullopt);
  // Four chunks give five events: text, two tool call pieces, then a usage and a data event from
  // the last chunk. The comment, event-name, blank and [DONE] lines add none.
  ASSERT_EQ(out.events.size(), 5u);
  EXPECT_NE(out.events[0].find(R"("model":"gpt-4o")"), std::string::npos);  // normalised
  EXPECT_NE(out.events[1].find(R"("name":"read.file")"), std::string::npos);
  EXPECT_EQ(out.events[3],
            R"({"kind":"usage","modelId":"gpt-4o","usage":{"inputTokens":11,"outputTokens":2}})");
  EXPECT_NE(out.events[4].find(R"("kind":"data")"), std::string::npos);
}

TEST(ModelStream, SameEventsAtEveryByteSplit) {
  const std::string bytes = recorded_stream();
  auto s = setup("gpt-4o", "openai", Json::array({"read.file"}));
  const Outcome whole = run(bytes, s);
  // One cut at each inner offset, so some fall inside a multi-byte character or between CR and LF.
  // run moves its setup into the reader, hence a copy of s per call.
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    ASSERT_EQ(run(bytes, {i}, s), whole) << "split at " << i;
  }
  // Two cuts: every pair around the 3-byte character and "data:" prefixes.
  for (std::size_t i = 1; i < 120; ++i) {
    // Three pieces, the middle one 1 to 128 bytes long. The recorded stream must stay at least 129
    // bytes long, as run does not check offsets.
    for (std::size_t j = i + 1; j < 130; ++j)
      ASSERT_EQ(run(bytes, {i, j}, s), whole) << i << "," << j;
  }
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < bytes.size(); ++i) every.push_back(i);
  EXPECT_EQ(run(bytes, every, s), whole);
}

TEST(ModelStream, EndsAsTheStreamDemands) {
  const std::string data = "data: " + chunk("gpt-4o", "x") + "\n\n";
  const std::string usage = "data: " + kUsage + "\n\n";
  struct Case {
    std::string bytes;
    std::optional<Code> failure;
  };
  // Success needs both token usage and [DONE]; with one missing the code is outcome_unknown. A
  // second [DONE] passes, other data after it does not. The prompt count is capped on its own:
  // 8,000,001 fails, while 8,000,000 plus 1 completion token passes. Bytes behind the last line
  // feed form no line and do not change the verdict.
  const Case cases[] = {
      {data + usage + "data: [DONE]\n", std::nullopt},
      {data + usage + "data: [DONE]\ndata: [DONE]\n", std::nullopt},
      {data + usage, Code::outcome_unknown},
      {data + "data: [DONE]\n", Code::outcome_unknown},
      {data + usage + "data: [DONE]\ndata: {}\n", Code::protocol_error},
      {"data:\n", Code::protocol_error},
      {"data:    \n", Code::protocol_error},
      {"data: {not json\n", Code::protocol_error},
      {"data: {\"choices\":[]}\n", Code::protocol_error},
      {"data: \xff\xfe\n", Code::protocol_error},
      {"data: " + chunk("gpt-4o-2024-8-6", "x") + "\n", Code::model_mismatch},
      {std::string("data: ") +
           R"({"model":"gpt-4o","usage":{"prompt_tokens":8000001,"completion_tokens":1}})" + "\n",
       Code::resource_limit},
      {std::string("data: ") +
           R"({"model":"gpt-4o","usage":{"prompt_tokens":1,"completion_tokens":-1}})" + "\n",
       Code::resource_limit},
      {std::string("data: ") +
           R"({"model":"gpt-4o","usage":{"prompt_tokens":8000000,"completion_tokens":1}})" +
           "\ndata: [DONE]\n",
       std::nullopt},
      {data + usage + "data: [DONE]\nbytes after the last line feed", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.bytes).failure, c.failure) << c.bytes;

  auto errored =
      run(std::string("data: ") + R"({"model":"gpt-4o","error":{"code":"server_error"}})" + "\n");
  EXPECT_EQ(errored.failure, Code::provider_error);
  EXPECT_EQ(errored.diagnostic, Json({{"providerCode", "server_error"}, {"requestId", "req-1"}}));
}

TEST(ModelStream, LineBound) {
  // The size includes the line feed. Prefix and suffix take 31 and 3 bytes, so the padding is the
  // size less 34; a smaller size would wrap the subtraction.
  auto line_of = [](std::size_t bytes_with_feed) {
    std::string prefix = "data: {\"model\":\"gpt-4o\",\"pad\":\"";
    std::string suffix = "\"}\n";
    return prefix + std::string(bytes_with_feed - prefix.size() - suffix.size(), 'x') + suffix;
  };
  std::string tail = "data: " + kUsage + "\ndata: [DONE]\n";
  EXPECT_EQ(run(line_of(kMaxStreamLine) + tail).failure, std::nullopt);
  EXPECT_EQ(run(line_of(kMaxStreamLine + 1) + tail).failure, Code::resource_limit);
  // The first two pieces hold kMaxStreamLine bytes without a line feed, so the length has to add
  // up across feeds.
  EXPECT_EQ(run(line_of(kMaxStreamLine + 1) + tail, {kMaxStreamLine - 5, kMaxStreamLine}).failure,
            Code::resource_limit);
}

TEST(ModelStream, ModelVariants) {
  struct Case {
    const char* service;
    const char* requested;
    const char* received;
    bool accepted;
  };
  // A dated name must fit the requested model: gpt-4o takes 2024-08-06 but not 2024-8-6, and
  // gpt-4.1 takes 04-14 but not 04-15. The short deepseek name counts at the deepseek service, not
  // at aliyun. openrouter/auto takes a vendor/model pair with both halves filled; a concrete
  // openrouter request must get its own name back.
  const Case cases[] = {
      {"openai", "gpt-4o", "gpt-4o-2024-08-06", true},
      {"openai", "gpt-4o", "gpt-4o-2024-8-6", false},
      {"openai", "gpt-4o-mini", "gpt-4o-mini-2024-07-18", true},
      {"openai", "gpt-4.1", "gpt-4.1-2025-04-14", true},
      {"openai", "gpt-4.1", "gpt-4.1-2025-04-15", false},
      {"deepseek", "deepseek-v4-flash", "deepseek-flash", true},
      {"aliyun", "deepseek-v4-flash", "deepseek-flash", false},
      {"openrouter", "openrouter/auto", "acme/model-1", true},
      {"openrouter", "openrouter/auto", "/model-1", false},
      {"openrouter", "openrouter/auto", "acme/", false},
      {"openrouter", "openrouter/auto", "acme model", false},
      {"openrouter", "acme/model-1", "acme/model-2", false},
  };
  for (const auto& c : cases) {
    Json chunk_value = {{"model", c.received}};
    auto r = normalize_response_model(chunk_value, c.requested, c.service);
    EXPECT_EQ(r.has_value(), c.accepted) << c.requested << " " << c.received;
    if (c.accepted) {
      EXPECT_EQ(chunk_value["model"], c.requested);
    } else {
      EXPECT_EQ(r.error(), Code::model_mismatch);
    }
  }
  Json no_model = {{"choices", Json::array()}};
  EXPECT_EQ(normalize_response_model(no_model, "gpt-4o", "openai").error(), Code::protocol_error);
}

TEST(ModelStream, ProviderIdsAndCodes) {
  // Either letter case passes and the text returns unchanged. A third group starting with 0 or a
  // fourth starting with c is refused, which yields no id rather than an error.
  EXPECT_EQ(provider_request_id("0f8fad5b-d9cb-469f-a165-70867728950e"),
            "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(provider_request_id("0F8FAD5B-D9CB-469F-8165-70867728950E"),
            "0F8FAD5B-D9CB-469F-8165-70867728950E");
  EXPECT_EQ(provider_request_id("0f8fad5b-d9cb-069f-a165-70867728950e"), std::nullopt);
  EXPECT_EQ(provider_request_id("0f8fad5b-d9cb-469f-c165-70867728950e"), std::nullopt);
  EXPECT_EQ(provider_request_id("req_123"), std::nullopt);
  EXPECT_EQ(provider_request_id(std::nullopt), std::nullopt);

  // The type stands in when code is absent. A code that is present but not recognised, or is a
  // number such as 429, gives "unknown" even beside a known type.
  EXPECT_EQ(provider_error_code(Json::parse(R"({"error":{"code":"rate_limit_exceeded"}})")),
            "rate_limit_exceeded");
  EXPECT_EQ(provider_error_code(Json::parse(R"({"error":{"type":"invalid_request_error"}})")),
            "invalid_request_error");
  EXPECT_EQ(provider_error_code(Json::parse(R"({"error":{"code":"other","type":"server_error"}})")),
            "unknown");
  EXPECT_EQ(provider_error_code(Json::parse(R"({"error":{"code":429,"type":"server_error"}})")),
            "unknown");
  EXPECT_EQ(provider_error_code(Json::parse(R"({"message":"x"})")), "unknown");
}

TEST(ModelStream, EventShapes) {
  // The code picks the state: none gives completed, outcome_unknown gives unknown. Canonical text
  // sorts its keys, so the expected strings must list them alphabetically.
  EXPECT_EQ(*core::canonical_json(end_event(std::nullopt)),
            R"({"cleanup":true,"code":null,"kind":"end","state":"completed"})");
  EXPECT_EQ(*core::canonical_json(end_event(Code::cancelled)),
            R"({"cleanup":true,"code":"cancelled","kind":"end","state":"cancelled"})");
  EXPECT_EQ(*core::canonical_json(end_event(Code::outcome_unknown)),
            R"({"cleanup":true,"code":"outcome_unknown","kind":"end","state":"unknown"})");
  // The diagnostic's members land at the top level beside kind and code, and a null requestId is
  // kept.
  Json diagnostic = {
      {"httpStatus", 429}, {"providerCode", "rate_limit_exceeded"}, {"requestId", nullptr}};
  EXPECT_EQ(
      *core::canonical_json(error_event(Code::provider_error, diagnostic)),
      R"({"code":"provider_error","httpStatus":429,"kind":"error","providerCode":"rate_limit_exceeded","requestId":null})");
}

}  // namespace
}  // namespace ostrel::models
