/*
 * Converts between the JSON of the search commands and their typed arguments and answers. One
 * template walks the field table of any argument type, and the decode functions differ just in the
 * type and command name they pass.
 */
#include "contexts/retrieval/search_command_json.hpp"

#include <fmt/format.h>

#include "contexts/retrieval/record_fields.hpp"

namespace ostrel::retrieval {

namespace {

std::string argument_error(std::string_view command, std::string_view key, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

template <class Args>
core::Result<Args> decode_args(const core::Json& args, std::string_view command) {
  Args out{};
  std::optional<std::string> error;
  // The walk cannot be broken off, so once an error is set the remaining fields return at once and
  // the first error stands.
  core::for_each_field(out, [&](const auto& field, auto& value) {
    if (error) return;
    // Tested inside the walk so that the message can name a key; for a search that is recentId,
    // the first in its table.
    if (!args.is_object()) {
      error = argument_error(command, field.key, "arguments are not an object");
      return;
    }
    const bool required = field.presence == core::FieldPresence::required;
    auto it = args.find(field.key);
    // An optional argument that is absent or null keeps its initial value. A null for a required
    // one goes on to the decoder, so it is judged as a value and not reported as missing.
    if (it == args.end() || (it->is_null() && !required)) {
      if (required) error = argument_error(command, field.key, core::missing_field(field.key));
      return;
    }
    using T = std::remove_cvref_t<decltype(value)>;
    // Asks for kinds only, so a refused argument's content is not repeated in the message.
    auto decoded = field.value_codec.template decode<T>(*it, core::ValueEcho::kinds_only);
    if (!decoded) {
      error = argument_error(command, field.key, decoded.error());
      return;
    }
    value = std::move(*decoded);
  });
  if (error) return core::fail(std::move(*error));
  return out;
}

}  // namespace

core::Result<SearchArgs> decode_search_args(const core::Json& args) {
  return decode_args<SearchArgs>(args, "knowledge_search");
}

core::Result<NextExtractionArgs> decode_next_extraction_args(const core::Json& args) {
  return decode_args<NextExtractionArgs>(args, "knowledge_search_next_extraction");
}

core::Result<CompleteExtractionArgs> decode_complete_extraction_args(const core::Json& args) {
  return decode_args<CompleteExtractionArgs>(args, "knowledge_search_complete_extraction");
}

// The word null is valid JSON, so a superseded search still gets an answer that parses.
std::string encode_search_answer(const std::optional<SearchResponse>& response) {
  return response ? response_json(*response) : std::string("null");
}

std::string encode_job_answer(const std::optional<ExtractionJob>& job) {
  return job ? job_json(*job) : std::string("null");
}

std::string encode_bool_answer(bool stored) { return stored ? "true" : "false"; }

}  // namespace ostrel::retrieval
