/*
 * Turns a provider's streamed answer, one line at a time, into the JSON events of a dispatch.
 * `ChunkReader::line` decodes a data line, has `normalize_response_model` settle the model name,
 * looks for an in-stream error, restores tool names, checks usage and only then appends events.
 * Its two flags carry over from line to line and `finish` judges the stream by them, so a reader
 * serves a single stream and `finish` belongs after the last line. The event builders at the end
 * keep no state.
 */
#include "providers/model-engine/model_stream.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <set>

#include "platform/core/text.hpp"
#include "providers/model-engine/diagnostic_line.hpp"
#include "providers/model-engine/tool_catalog.hpp"

namespace ostrel::models {
namespace {

using core::Json;

constexpr std::size_t kMaxRouterModelBytes = 128;

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True for an empty view as well, so callers must fix the length first, as `dated_variant` does
// with its size check.
bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Compares plain bytes, so the locale has no say and no byte of a multi-byte UTF-8 character
// matches; trimming can't cut into one.
bool space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_end(s);
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  return s;
}

// requested + "-YYYY-MM-DD" with exactly those digit counts.
bool dated_variant(std::string_view received, std::string_view requested) {
  if (!received.starts_with(requested)) return false;
  // For "gpt-4o" and "gpt-4o-2024-08-06" the rest is "-2024-08-06", 11 bytes with dashes at 0, 5
  // and 8. "gpt-4o-mini-2024-07-18" leaves 16 bytes and fails, so a sibling model doesn't pass as
  // a dated one. The digits aren't checked against a calendar.
  auto rest = received.substr(requested.size());
  return rest.size() == 11 && rest[0] == '-' && digits(rest.substr(1, 4)) && rest[5] == '-' &&
         digits(rest.substr(6, 2)) && rest[8] == '-' && digits(rest.substr(9, 2));
}

bool router_model(std::string_view m) {
  if (m.empty() || m.size() > kMaxRouterModelBytes) return false;
  for (char c : m) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  // Only the first slash is looked at: "/x" and "x/" fail, while "a/b/c" passes.
  auto slash = m.find('/');
  return slash != std::string_view::npos && slash != 0 && slash != m.size() - 1;
}

// Lists the names accepted besides an exact match, which the caller tests first. An unlisted
// service has no variants.
bool accepted_variant(std::string_view service, std::string_view requested,
                      std::string_view received) {
  if (service == "openai") {
    if (requested == "gpt-4o" || requested == "gpt-4o-mini") {
      return dated_variant(received, requested);
    }
    return requested == "gpt-4.1" && received == "gpt-4.1-2025-04-14";
  }
  if (service == "deepseek") {
    return (requested == "deepseek-v4-flash" || requested == "deepseek-v4-flash-vision-exp") &&
           received == "deepseek-flash";
  }
  // The requested name doesn't say which model will answer, so the received one is held to a form
  // and not to a value.
  if (service == "openrouter") return requested == "openrouter/auto" && router_model(received);
  return false;
}

bool unsigned_at_most(const Json& value, std::uint64_t max_inclusive) {
  if (!value.is_number_integer()) return false;
  // A negative count must stop here, because the unsigned read below would turn -1 into a huge
  // number. Fractions were already refused above.
  if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0) return false;
  return value.get<std::uint64_t>() <= max_inclusive;
}

}  // namespace

std::optional<std::string> provider_request_id(const std::optional<std::string>& header) {
  if (!header || header->size() != 36) return std::nullopt;
  const std::string& t = *header;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // The dash positions of the 8-4-4-4-12 grouping; the other 32 places must be hex digits.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !hex_digit(t[i])) return std::nullopt;
  }
  // Index 14 opens the third group and holds the version; index 19 opens the fourth and holds the
  // variant.
  if (t[14] < '1' || t[14] > '8') return std::nullopt;
  if (std::string_view("89abAB").find(t[19]) == std::string_view::npos) return std::nullopt;
  return t;
}

std::string provider_error_code(const Json& document) {
  static const std::set<std::string_view> known = {"throttling",
                                                   "bad_request",
                                                   "server_error",
                                                   "access_denied",
                                                   "invalid_api_key",
                                                   "model_not_found",
                                                   "invalid_parameter",
                                                   "insufficient_quota",
                                                   "rate_limit_exceeded",
                                                   "service_unavailable",
                                                   "authentication_error",
                                                   "invalid_request_error",
                                                   "unsupported_operation",
                                                   "context_length_exceeded"};
  if (!document.is_object()) return "unknown";
  auto error = document.find("error");
  if (error == document.end() || !error->is_object()) return "unknown";
  auto pick = error->find("code");
  // `type` is read only when `code` is absent. A `code` that is present but not a string gives
  // "unknown" with no second try.
  if (pick == error->end()) pick = error->find("type");
  if (pick == error->end() || !pick->is_string()) return "unknown";
  const auto& text = pick->get_ref<const std::string&>();
  // Text outside the fixed list is replaced, so free provider text doesn't reach the diagnostic
  // event.
  return known.contains(text) ? text : "unknown";
}

core::Status<Code> normalize_response_model(Json& chunk, std::string_view requested,
                                            std::string_view service,
                                            std::span<const std::string_view> secrets) {
  if (!chunk.is_object()) return core::fail(Code::protocol_error);
  auto model = chunk.find("model");
  if (model == chunk.end() || !model->is_string()) return core::fail(Code::protocol_error);
  // Refers into the chunk itself, so its uses must stay ahead of the overwrite below.
  const auto& received = model->get_ref<const std::string&>();
  if (received != requested && !accepted_variant(service, requested, received)) {
    write_diagnostic(
        fmt::format("[ostrel-native] response model mismatch: requested={} received={}",
                    quoted_text(requested, secrets), quoted_text(received, secrets)));
    return core::fail(Code::model_mismatch);
  }
  *model = std::string(requested);
  return {};
}

core::Status<Code> ChunkReader::line(std::string_view line, std::vector<Json>& events,
                                     std::optional<Json>& diagnostic) {
  // Covers the whole line before the prefix test, so bad bytes fail the stream even in a line that
  // would be skipped.
  if (!core::is_valid_utf8(line)) return core::fail(Code::protocol_error);
  line = trim_end(line);
  // Blank lines and other fields are skipped without error, also after "[DONE]".
  if (!line.starts_with("data:")) return {};
  auto data = trim(line.substr(5));
  if (data == "[DONE]") {
    done_ = true;
    return {};
  }
  // Nothing but a repeated "[DONE]" may follow as data once the end was seen.
  if (done_) return core::fail(Code::protocol_error);
  auto parsed = core::parse_json(data);
  if (!parsed) return core::fail(Code::protocol_error);
  Json chunk = std::move(*parsed);
  OSTREL_TRY_VOID(
      normalize_response_model(chunk, setup_.requested_model, setup_.service, setup_.secrets));
  if (chunk.contains("error")) {
    diagnostic =
        Json{{"providerCode", provider_error_code(chunk)}, {"requestId", setup_.request_id}};
    return core::fail(Code::provider_error);
  }
  OSTREL_TRY_VOID(restore_tool_names(chunk, setup_.tools));
  // A missing or null `usage` is normal and passes by. An object must hold both counts in range:
  // up to 8,000,000 for the prompt and up to 2^53 - 1 for the completion. Otherwise the line fails
  // before either of its events is appended.
  if (auto usage = chunk.find("usage"); usage != chunk.end() && usage->is_object()) {
    auto prompt = usage->find("prompt_tokens");
    auto completion = usage->find("completion_tokens");
    if (prompt == usage->end() || completion == usage->end() ||
        !unsigned_at_most(*prompt, kMaxPromptTokens) ||
        !unsigned_at_most(*completion, kTokenLimit - 1)) {
      return core::fail(Code::resource_limit);
    }
    usage_seen_ = true;
    // Goes ahead of the data event and must be built before the chunk is moved out below. `model`
    // already holds the requested name here.
    events.push_back({{"kind", "usage"},
                      {"modelId", chunk["model"]},
                      {"usage", {{"inputTokens", *prompt}, {"outputTokens", *completion}}}});
  }
  events.push_back({{"kind", "data"}, {"data", std::move(chunk)}});
  return {};
}

core::Status<Code> ChunkReader::finish() const {
  // A body that stops early, or ends without usage, can't be called completed even if its data
  // arrived intact.
  if (done_ && usage_seen_) return {};
  return core::fail(Code::outcome_unknown);
}

Json start_event(std::string_view model, std::string_view request_id) {
  return {{"kind", "start"}, {"modelId", model}, {"requestId", request_id}};
}

Json error_event(Code code, const std::optional<Json>& diagnostic) {
  Json event = {{"kind", "error"}, {"code", code_text(code)}};
  if (diagnostic && diagnostic->is_object()) {
    // Merged at the top level, so a diagnostic key named `kind` or `code` would replace the
    // event's own; `line` sets only `providerCode` and `requestId`.
    for (const auto& [key, value] : diagnostic->items()) event[key] = value;
  }
  return event;
}

Json end_event(std::optional<Code> failure) {
  // No failure gives "completed" with a null code. Any failure other than a cancel gives
  // "unknown", and `code` then tells which it was.
  std::string_view state = !failure                      ? "completed"
                           : *failure == Code::cancelled ? "cancelled"
                                                         : "unknown";
  return {{"kind", "end"},
          {"state", state},
          {"cleanup", true},
          {"code", failure ? Json(code_text(*failure)) : Json(nullptr)}};
}

// The event is nested, not merged, so the `requestId` inside a start event stays apart from the
// outer one.
Json envelope(Json event, std::string_view host_generation, std::string_view request_id) {
  return {
      {"event", std::move(event)}, {"hostGeneration", host_generation}, {"requestId", request_id}};
}

}  // namespace ostrel::models
