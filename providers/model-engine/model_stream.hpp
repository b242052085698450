#pragma once
// The provider's streamed answer, from body bytes to model events: lines cut
// at each line feed into one bounded buffer (correct under any split of the
// bytes), server-sent-event data payloads, chunk checks (model name, tool
// names, usage bounds, in-stream errors) and the event objects.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"
#include "providers/model-engine/model_code.hpp"

namespace ostrel::models {

inline constexpr std::size_t kMaxStreamLine = 1'046'528;  // bytes before its line feed
inline constexpr std::uint64_t kMaxPromptTokens = 8'000'000;
inline constexpr std::uint64_t kTokenLimit = std::uint64_t{1} << 53;
inline constexpr std::size_t kMaxEnvelopeBytes = 1'048'576;

// Cuts bytes into lines at each line feed, with one reused buffer.
class LineCutter {
 public:
  // Calls on_line(std::string_view) for every complete line (without its
  // line feed) until one answers an error. A byte arriving while the line
  // already holds kMaxStreamLine bytes is "resource_limit".
  template <class OnLine>
  core::Status<Code> feed(std::span<const char> bytes, OnLine&& on_line) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (line_.size() + (i - start) >= kMaxStreamLine) return core::fail(Code::resource_limit);
      if (bytes[i] != '\n') continue;
      core::Status<Code> status;
      if (line_.empty()) {
        status = on_line(std::string_view(bytes.data() + start, i - start));
      } else {
        line_.append(bytes.data() + start, i - start);
        status = on_line(std::string_view(line_));
        line_.clear();
      }
      if (!status) return status;
      start = i + 1;
    }
    line_.append(bytes.data() + start, bytes.size() - start);
    return {};
  }

 private:
  std::string line_;
};

// The provider request id: an "x-request-id" of UUID form with version 1
// to 8 and variant 8, 9, a or b; otherwise none.
std::optional<std::string> provider_request_id(const std::optional<std::string>& header);

// "/error/code" when present, else "/error/type", when one of the known
// provider codes; otherwise "unknown".
std::string provider_error_code(const core::Json& document);

// Accepts the chunk's model as the requested one (or a known variant of
// it) and sets it to the requested one; "model_mismatch" (with its
// standard-error line, which quotes the models with `secrets` redacted) or
// "protocol_error" otherwise.
core::Status<Code> normalize_response_model(core::Json& chunk, std::string_view requested,
                                            std::string_view service,
                                            std::span<const std::string_view> secrets = {});

struct StreamSetup {
  std::string requested_model;
  std::string service;
  core::Json tools;        // the payload's selected tool names
  std::string request_id;  // the provider request id, or ""
  // The call's secret, never to be quoted in a diagnostic; views into a
  // buffer the call owns for as long as the reader lives.
  std::vector<std::string_view> secrets;
};

// The state of one stream's lines: events out, the end, the usage seen.
class ChunkReader {
 public:
  explicit ChunkReader(StreamSetup setup) : setup_(std::move(setup)) {}

  // One complete line; the events it yields are appended to `events`. On
  // "provider_error" for an in-stream error `diagnostic` is set.
  core::Status<Code> line(std::string_view line, std::vector<core::Json>& events,
                          std::optional<core::Json>& diagnostic);
  // At the end of the body: success only after "[DONE]" and a usage record.
  core::Status<Code> finish() const;

 private:
  StreamSetup setup_;
  bool done_ = false;
  bool usage_seen_ = false;
};

// The event objects.
core::Json start_event(std::string_view model, std::string_view request_id);
core::Json error_event(Code code, const std::optional<core::Json>& diagnostic);
core::Json end_event(std::optional<Code> failure);
// {"event", "hostGeneration", "requestId"}.
core::Json envelope(core::Json event, std::string_view host_generation,
                    std::string_view request_id);

}  // namespace ostrel::models
