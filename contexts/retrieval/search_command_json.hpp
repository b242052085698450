#pragma once
// The IPC edge of the search commands: their arguments decoded from the
// payload's JSON value by one field table each, their answers as JSON text.
#include <optional>
#include <string>
#include <type_traits>

#include "contexts/retrieval/search_command.hpp"
#include "platform/core/json.hpp"
#include "platform/core/json_fields.hpp"

namespace ostrel::retrieval {

// The payload members of each command; a key asked for in the payload is
// one of these (core::field_keys).
inline auto json_fields(std::type_identity<SearchArgs>) {
  using A = SearchArgs;
  return core::record_fields<A>(
      {.expecting = "struct SearchArgs"}, core::required("recentId", &A::recent_id),
      core::required("query", &A::query), core::optional("limit", &A::limit),
      core::optional("lane", &A::lane));
}

inline auto json_fields(std::type_identity<NextExtractionArgs>) {
  using A = NextExtractionArgs;
  return core::record_fields<A>({.expecting = "struct NextExtractionArgs"},
                                core::required("recentId", &A::recent_id),
                                core::optional("retry", &A::retry));
}

inline auto json_fields(std::type_identity<CompleteExtractionArgs>) {
  using A = CompleteExtractionArgs;
  return core::record_fields<A>(
      {.expecting = "struct CompleteExtractionArgs"}, core::required("recentId", &A::recent_id),
      core::required("relPath", &A::rel_path), core::required("stableId", &A::stable_id),
      core::required("sourceHash", &A::source_hash), core::required("result", &A::result));
}

// Arguments are read in declaration order and the first refused one fails
// as "invalid args `{key}` for command `{command}`: {why}": missing, a kind
// other than its type's (named without the value), or a refused `result`
// with the record reader's message. An optional argument may be null.
core::Result<SearchArgs> decode_search_args(const core::Json& args);
core::Result<NextExtractionArgs> decode_next_extraction_args(const core::Json& args);
core::Result<CompleteExtractionArgs> decode_complete_extraction_args(const core::Json& args);

// The response, or null when superseded.
std::string encode_search_answer(const std::optional<SearchResponse>& response);
// The job, or null when no file waits.
std::string encode_job_answer(const std::optional<ExtractionJob>& job);
std::string encode_bool_answer(bool stored);

}  // namespace ostrel::retrieval
