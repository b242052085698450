#pragma once
// Test support: the HTTPS fake made a model provider whose chat completion
// streams an answer in pieces, as the agent and task program tests drive it.
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/json.hpp"
#include "platform/network/tests/https_fake.hpp"

namespace ostrel::desktop::testing {

// The provider streams `pieces`, each `delay_ms` after the one before, then
// its usage and the end mark; every chunk carries the completion id `id`.
inline void stream_chat_answer(const std::vector<std::string>& pieces, int delay_ms,
                               std::string_view id) {
  using core::Json;
  Json chunks = Json::array();
  for (const auto& piece : pieces) {
    Json chunk = {
        {"id", id},
        {"object", "chat.completion.chunk"},
        {"created", 1700000000},
        {"model", "gpt-4o-mini"},
        {"choices", {{{"index", 0}, {"delta", {{"content", piece}}}, {"finish_reason", nullptr}}}}};
    chunks.push_back({{"data", "data: " + chunk.dump() + "\n\n"}, {"delayMs", delay_ms}});
  }
  Json usage = {{"id", id},
                {"object", "chat.completion.chunk"},
                {"created", 1700000000},
                {"model", "gpt-4o-mini"},
                {"choices", Json::array()},
                {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 4}, {"total_tokens", 13}}}};
  chunks.push_back({{"data", "data: " + usage.dump() + "\n\n"}});
  chunks.push_back({{"data", "data: [DONE]\n\n"}});
  network::testing::HttpsFake::instance().scenario(
      Json::array({{{"path", "/v1/chat/completions"},
                    {"method", "POST"},
                    {"response",
                     {{"status", 200},
                      {"headers", {{"content-type", "text/event-stream"}}},
                      {"chunks", chunks}}}}}));
}

}  // namespace ostrel::desktop::testing
