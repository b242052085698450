#pragma once
// The JSON codec layer. Two value forms:
//   Json        byte-sorted keys: hashed, compared, protocol frames.
//   OrderedJson declared field order: records written to files or the UI.
// Outside JSON (IPC payloads, host lines, child output, files) is parsed with
// parse_json, which bounds nesting and refuses duplicate keys. Errors never
// quote the offending value: some payloads carry secrets.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/core/json_fwd.hpp"
#include "platform/core/result.hpp"

namespace ostrel::core {

inline constexpr std::size_t kJsonNestingLimit = 128;

struct JsonParseOptions {
  std::size_t max_depth = kJsonNestingLimit;
  bool reject_duplicate_keys = true;
};

// Describes where and why parsing failed, without echoing input.
struct JsonParseError {
  enum class Kind { syntax, too_deep, duplicate_key };
  Kind kind;
  std::size_t byte_offset;
  std::string message;
  // For duplicate_key: the repeated member name (a key, never a value).
  std::string key = {};
};

Result<Json, JsonParseError> parse_json(std::string_view text, JsonParseOptions options = {});
Result<OrderedJson, JsonParseError> parse_ordered_json(std::string_view text,
                                                       JsonParseOptions options = {});

// The checks of parse_json (syntax, nesting, duplicate keys), with the same
// errors, building no value: for a reader that only needs to know a text is
// well formed before it hands it on.
Result<void, JsonParseError> validate_json(std::string_view text, JsonParseOptions options = {});

// Compact writer, nlohmann's own form (declared order for OrderedJson).
// Fails only on strings that are not valid UTF-8.
Result<std::string> dump_compact(const Json& value);
Result<std::string> dump_compact(const OrderedJson& value);

// The canonical writer for digests and frames that a JavaScript peer must
// reproduce: no white space, object keys in UTF-8 byte order at every level,
// strings escaped as JSON.stringify does, numbers as ECMAScript's
// Number::toString writes them (integral doubles without ".0", JS exponent
// form). Fails on invalid UTF-8 and on non-finite numbers.
Result<std::string> canonical_json(const Json& value);
Result<std::string> canonical_json(const OrderedJson& value);

// Appends `text` as a quoted JSON string, escaped as JSON.stringify does
// (UTF-8 kept as is). False, with `out` partly written, when the text is not
// valid UTF-8. For writers that stream large records without a value tree.
bool append_json_string(std::string& out, std::string_view text);

// ECMAScript Number::toString for a finite double.
std::string format_js_number(double value);

}  // namespace ostrel::core
