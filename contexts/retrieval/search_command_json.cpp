#include "contexts/retrieval/search_command_json.hpp"

#include <fmt/format.h>

#include "contexts/retrieval/record_json.hpp"
#include "platform/core/json_record.hpp"

namespace ostrel::retrieval {

namespace {

std::string argument_error(std::string_view command, std::string_view key, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

template <class T>
core::Status<> take(const core::Json& args, std::string_view command, std::string_view key, T& out,
                    bool required) {
  if (!args.is_object())
    return core::fail(argument_error(command, key, "arguments are not an object"));
  auto it = args.find(key);
  if (it == args.end() || (it->is_null() && !required)) {
    if (required) return core::fail(argument_error(command, key, core::missing_field(key)));
    return {};
  }
  auto value = core::decode_value<T>(*it);
  if (!value) return core::fail(argument_error(command, key, value.error()));
  out = std::move(*value);
  return {};
}

}  // namespace

core::Result<SearchArgs> decode_search_args(const core::Json& args) {
  constexpr std::string_view c = "knowledge_search";
  SearchArgs out;
  OSTREL_TRY_VOID(take(args, c, "recentId", out.recent_id, true));
  OSTREL_TRY_VOID(take(args, c, "query", out.query, true));
  OSTREL_TRY_VOID(take(args, c, "limit", out.limit, false));
  OSTREL_TRY_VOID(take(args, c, "lane", out.lane, false));
  return out;
}

core::Result<NextExtractionArgs> decode_next_extraction_args(const core::Json& args) {
  constexpr std::string_view c = "knowledge_search_next_extraction";
  NextExtractionArgs out;
  OSTREL_TRY_VOID(take(args, c, "recentId", out.recent_id, true));
  OSTREL_TRY_VOID(take(args, c, "retry", out.retry, false));
  return out;
}

core::Result<CompleteExtractionArgs> decode_complete_extraction_args(const core::Json& args) {
  constexpr std::string_view c = "knowledge_search_complete_extraction";
  CompleteExtractionArgs out;
  OSTREL_TRY_VOID(take(args, c, "recentId", out.recent_id, true));
  OSTREL_TRY_VOID(take(args, c, "relPath", out.rel_path, true));
  OSTREL_TRY_VOID(take(args, c, "stableId", out.stable_id, true));
  OSTREL_TRY_VOID(take(args, c, "sourceHash", out.source_hash, true));
  auto it = args.find("result");
  if (it == args.end())
    return core::fail(argument_error(c, "result", core::missing_field("result")));
  auto result = read_result(*it);
  if (!result) return core::fail(argument_error(c, "result", result.error()));
  out.result = std::move(*result);
  return out;
}

std::string encode_search_answer(const std::optional<SearchResponse>& response) {
  return response ? response_json(*response) : std::string("null");
}

std::string encode_job_answer(const std::optional<ExtractionJob>& job) {
  return job ? job_json(*job) : std::string("null");
}

std::string encode_bool_answer(bool stored) { return stored ? "true" : "false"; }

}  // namespace ostrel::retrieval
