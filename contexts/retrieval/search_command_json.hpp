#pragma once
// The IPC edge of the search commands: their arguments decoded from the
// payload's JSON value, their answers as JSON text.
#include <optional>
#include <string>

#include "contexts/retrieval/search_command.hpp"
#include "platform/core/json.hpp"

namespace ostrel::retrieval {

// Errors name the command and the argument; a refused `result` carries the
// record reader's message.
core::Result<SearchArgs> decode_search_args(const core::Json& args);
core::Result<NextExtractionArgs> decode_next_extraction_args(const core::Json& args);
core::Result<CompleteExtractionArgs> decode_complete_extraction_args(const core::Json& args);

// The response, or null when superseded.
std::string encode_search_answer(const std::optional<SearchResponse>& response);
// The job, or null when no file waits.
std::string encode_job_answer(const std::optional<ExtractionJob>& job);
std::string encode_bool_answer(bool stored);

}  // namespace ostrel::retrieval
