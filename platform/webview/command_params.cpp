/*
 * Turns an invocation's payload into the values that a command's parameters ask for, and words the
 * failures. CallContext parses the payload when a member is first asked for and keeps the DOM, or
 * the parse error, for the parameters that follow. Values may be moved out of that DOM, so it also
 * keeps the keys already taken and parses again when one of them is asked for once more. A byte
 * array can skip the DOM and be captured during the parse. The readers check a single value's type
 * and know neither key nor command; their callers put the prefix with both in front.
 */
#include "platform/webview/command_params.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/core/json_dom_builder.hpp"
#include "platform/core/json_record.hpp"
#include "platform/core/json_repeats.hpp"

namespace ostrel::webview {

// Ends in a colon and a space, so that callers append the reason directly.
std::string invalid_args_prefix(std::string_view key, std::string_view command) {
  return fmt::format("invalid args `{}` for command `{}`: ", key, command);
}

// For key url and command open: "invalid args `url` for command `open`: command open missing
// required key url".
std::string missing_key_text(std::string_view key, std::string_view command) {
  return invalid_args_prefix(key, command) +
         fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view key, std::string_view command) {
  return invalid_args_prefix(key, command) +
         fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}

std::string not_webview_window_text(std::string_view command) {
  return fmt::format(
      "command `{}` needs a webview window, but the calling webview is not a webview window",
      command);
}

namespace {

// Compared for equality with the parser's message, so it must match that text exactly; otherwise
// repeated keys get only the general wording.
constexpr std::string_view kDuplicateKeyText = "duplicate object key";

// A key repeated inside this member's value is the member's own fault,
// named as a record's decoder names it ("duplicate field `x`"); a repeat
// anywhere else stays the payload's failure.
std::string parse_failure(std::string_view key, std::string_view command, std::string_view payload,
                          const std::string& error) {
  if (error == kDuplicateKeyText) {
    auto repeated = core::find_repeated_key(payload);
    // With payload {"note":{"x":1,"x":2}}, asking for note blames the field x, while asking for
    // another key reports the parser's plain message.
    if (repeated && repeated->within == key)
      return invalid_args_prefix(key, command) + core::duplicate_field(repeated->key);
  }
  return invalid_args_prefix(key, command) + error;
}

}  // namespace

// Hands out the member as const and does not record it as taken, so the same key can be read again
// without a new parse.
core::Result<const core::Json*> CallContext::member(std::string_view key) {
  auto found = find(key);
  if (!found) return core::fail(std::move(found).error());
  return static_cast<const core::Json*>(*found);
}

core::Result<core::Json*> CallContext::take_member(std::string_view key) {
  auto found = find(key);
  // Recorded before the reader runs, so a reader that refuses the value and moves nothing still
  // costs a fresh parse if the key is asked for again. An absent key is not recorded.
  if (found && *found != nullptr) taken_.emplace_back(key);
  return found;
}

// Success with nullptr means absent, which lets an optional parameter tell a missing key from a
// failure. Pointers lead into root_, so they hold only until the next parse replaces it.
core::Result<core::Json*> CallContext::find(std::string_view key) {
  if (std::holds_alternative<BytesPayload>(invocation_.payload)) {
    return core::fail(bytes_payload_text(key, command()));
  }
  // The DOM's copy of this value may have been moved from. A new parse restores all the members,
  // hence the whole list is cleared and not just this key.
  if (std::find(taken_.begin(), taken_.end(), key) != taken_.end()) {
    parsed_ = false;
    taken_.clear();
  }
  if (!parsed_) {
    // Set before the outcome is known: a payload that fails is not parsed again, and later keys
    // get the stored error under their own prefix.
    parsed_ = true;
    auto parsed = core::parse_json(std::get<JsonPayload>(invocation_.payload).text);
    if (parsed) {
      root_ = std::move(*parsed);
    } else {
      parse_error_ = std::move(parsed).error().message;
    }
  }
  if (parse_error_) {
    return core::fail(parse_failure(key, command(), std::get<JsonPayload>(invocation_.payload).text,
                                    *parse_error_));
  }
  if (!root_.is_object()) return static_cast<core::Json*>(nullptr);
  auto it = root_.find(std::string(key));
  if (it == root_.end()) return static_cast<core::Json*>(nullptr);
  return &*it;
}

namespace {

// The element refusals of the streamed array in the byte_list reader's own
// words, at the element's index (the count of bytes read before it).
std::string element_refusal(std::string_view capture_error, std::size_t index) {
  constexpr std::string_view kType = "invalid type: ";
  constexpr std::string_view kByte = "a byte (0 to 255)";
  if (capture_error.starts_with("invalid value:")) {
    return fmt::format("invalid value: integer out of range at index {}, expected {}", index,
                       kByte);
  }
  if (capture_error.starts_with(kType)) {
    std::string_view found = capture_error.substr(kType.size());
    // Keeps only the kind, up to the comma; without a comma, find gives npos and the rest is kept
    // whole.
    found = found.substr(0, found.find(','));
    if (found == "floating point") found = "floating-point number";
    if (found == "map") found = "object";
    if (found == "sequence") found = "array";
    return fmt::format("invalid type: {} at index {}, expected {}", found, index, kByte);
  }
  return std::string(capture_error);
}

}  // namespace

core::Result<std::optional<Bytes>> CallContext::take_bytes(std::string_view key,
                                                           std::size_t max_bytes) {
  if (std::holds_alternative<BytesPayload>(invocation_.payload)) {
    return core::fail(bytes_payload_text(key, command()));
  }
  // A key already taken is no longer intact in the DOM, so it goes to the streaming parse below
  // even though the payload was parsed.
  const bool taken = std::find(taken_.begin(), taken_.end(), key) != taken_.end();
  if (parsed_ && !taken) {
    // Parsed already for another parameter: the array is in the DOM.
    if (parse_error_) return core::fail(invalid_args_prefix(key, command()) + *parse_error_);
    if (!root_.is_object()) return std::optional<Bytes>();
    auto it = root_.find(std::string(key));
    if (it == root_.end()) return std::optional<Bytes>();
    auto bytes = readers::byte_list(*it);
    if (!bytes) return core::fail(invalid_args_prefix(key, command()) + bytes.error());
    return std::optional<Bytes>(std::move(*bytes));
  }
  // This run replaces the kept parse for all parameters, so everything tied to the former DOM is
  // reset first. The other members land in root_ and later lookups use them without another parse.
  parsed_ = true;
  taken_.clear();
  parse_error_.reset();
  root_ = core::Json();
  // A path of one name: only a top-level member is captured, not one of the same name deeper down.
  const std::array<std::string_view, 1> path{key};
  Bytes bytes;
  core::json_detail::ByteCapture capture{path, &bytes, max_bytes};
  core::json_detail::BoundedDomBuilder<core::Json> builder(root_, core::JsonParseOptions{},
                                                           capture);
  if (!core::json_detail::run_sax(std::get<JsonPayload>(invocation_.payload).text, builder)) {
    std::string failure;
    // A refused element is reported ahead of the builder's own error; the last text covers a parse
    // that stopped without either.
    if (builder.capture_error_) {
      failure = element_refusal(*builder.capture_error_, bytes.size());
    } else if (builder.error_) {
      failure = builder.error_->message;
    } else {
      failure = "invalid JSON";
    }
    // Drops the half-built DOM and keeps the reason, so later payload parameters fail too instead
    // of reading partial data.
    root_ = core::Json();
    parse_error_ = failure;
    return core::fail(invalid_args_prefix(key, command()) + failure);
  }
  if (builder.captured()) {
    // The DOM no longer holds the array: asking again parses afresh.
    taken_.emplace_back(key);
    return std::optional<Bytes>(std::move(bytes));
  }
  if (!root_.is_object()) return std::optional<Bytes>();
  auto it = root_.find(std::string(key));
  if (it == root_.end()) return std::optional<Bytes>();
  // A member that was not captured is still in the DOM and gets the ordinary reader's verdict: a
  // string gives "invalid type: string, expected an array of bytes".
  auto refused = readers::byte_list(*it);
  if (!refused) return core::fail(invalid_args_prefix(key, command()) + refused.error());
  return std::optional<Bytes>(std::move(*refused));
}

core::Result<WebviewInfo> WindowParam::decode(CallContext& ctx) const {
  // Depends on the caller alone, so a refusal here comes without the payload being parsed.
  if (ctx.caller().kind != WebviewKind::webview_window) {
    return core::fail(not_webview_window_text(ctx.command()));
  }
  return ctx.caller();
}

namespace readers {
namespace {

std::string mismatch(const core::Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_kind(value), expected);
}

constexpr std::string_view kByte = "a byte (0 to 255)";

}  // namespace

std::string_view json_kind(const core::Json& value) {
  switch (value.type()) {
    case core::Json::value_t::null: return "null";
    case core::Json::value_t::boolean: return "boolean";
    case core::Json::value_t::number_integer:
    case core::Json::value_t::number_unsigned: return "integer";
    case core::Json::value_t::number_float: return "floating-point number";
    case core::Json::value_t::string: return "string";
    case core::Json::value_t::array: return "array";
    case core::Json::value_t::object: return "object";
    case core::Json::value_t::binary: return "binary";
    case core::Json::value_t::discarded: break;
  }
  return "unknown";
}

core::Result<std::string> text(const core::Json& value) {
  if (!value.is_string()) return core::fail(mismatch(value, "a string"));
  return value.get<std::string>();
}

core::Result<std::string> take_text(core::Json& value) {
  if (!value.is_string()) return core::fail(mismatch(value, "a string"));
  // Leaves value a string with unspecified content. CallContext::take_member has noted the key by
  // then, which keeps that remnant from being read later.
  return std::move(value.get_ref<std::string&>());
}

core::Result<std::uint64_t> u64(const core::Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Also true for unsigned numbers, but those have returned above, so only signed ones get here.
  if (value.is_number_integer()) {
    return core::fail("invalid value: negative integer, expected an unsigned 64-bit integer");
  }
  return core::fail(mismatch(value, "an unsigned 64-bit integer"));
}

core::Result<double> f64(const core::Json& value) {
  // Integers are accepted as well: 42 reads as 42.0, and those beyond 2^53 may be rounded.
  if (!value.is_number()) return core::fail(mismatch(value, "a number"));
  return value.get<double>();
}

core::Result<bool> boolean(const core::Json& value) {
  if (!value.is_boolean()) return core::fail(mismatch(value, "a boolean"));
  return value.get<bool>();
}

core::Result<Bytes> byte_list(const core::Json& value) {
  if (!value.is_array()) return core::fail(mismatch(value, "an array of bytes"));
  Bytes bytes;
  bytes.reserve(value.size());
  std::size_t index = 0;
  for (const auto& element : value) {
    // The range is checked at 64 bits before narrowing; otherwise 256 would wrap to 0.
    if (element.is_number_unsigned() && element.get<std::uint64_t>() <= 255) {
      // Both 256 and -1 end up in the next branch as out of range, while 1.5 or a string is a
      // wrong type. The first bad element ends the read and no partial list is returned.
      bytes.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
    } else if (element.is_number_integer()) {
      return core::fail(fmt::format("invalid value: integer out of range at index {}, expected {}",
                                    index, kByte));
    } else {
      return core::fail(fmt::format("invalid type: {} at index {}, expected {}", json_kind(element),
                                    index, kByte));
    }
    ++index;
  }
  return bytes;
}

core::Result<std::vector<std::string>> text_list(const core::Json& value) {
  if (!value.is_array()) return core::fail(mismatch(value, "an array of strings"));
  std::vector<std::string> texts;
  texts.reserve(value.size());
  std::size_t index = 0;
  for (const auto& element : value) {
    if (!element.is_string()) {
      return core::fail(fmt::format("invalid type: {} at index {}, expected a string",
                                    json_kind(element), index));
    }
    texts.push_back(element.get<std::string>());
    ++index;
  }
  return texts;
}

// Accepts null too, and returns a copy, so the DOM keeps its value.
core::Result<core::Json> any_json(const core::Json& value) { return value; }

}  // namespace readers
}  // namespace ostrel::webview
