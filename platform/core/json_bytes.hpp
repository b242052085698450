#pragma once
// Byte arrays as JSON number arrays ([0..255, ...]) without a DOM for the
// array: outside payloads carry files of up to 64 MiB this way, and a DOM
// of one nlohmann value per byte would cost some 16 bytes for every byte.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::core {

inline constexpr std::size_t kJsonByteArrayLimit = std::size_t{64} << 20;

struct JsonBytesOptions {
  std::size_t max_bytes = kJsonByteArrayLimit;
  std::size_t max_depth = kJsonNestingLimit;
};

template <class BasicJson>
struct JsonWithBytes {
  // The document without the byte-array member.
  BasicJson value;
  // The streamed array; none when the member is absent or not an array (a
  // non-array value stays in `value`, where the record decoder reports it).
  std::optional<std::vector<std::uint8_t>> bytes;
};

// Parses a JSON text whose member at `member_path` (names from the root
// object down, e.g. {"input", "bytes"}) may be a byte array, streaming that
// array into a vector. The rest of the text is parsed as parse_json does
// (nesting bounded, duplicate members refused). Errors:
//   "invalid JSON at byte N", "nesting deeper than 128", "duplicate field `x`",
//   "invalid value: integer, expected u8" (an element outside 0..255),
//   "invalid type: {kind}, expected u8" (a non-integer element),
//   "byte array longer than N bytes".
// Messages never quote the input.
Result<JsonWithBytes<Json>> parse_json_with_bytes(std::string_view text,
                                                  std::span<const std::string_view> member_path,
                                                  JsonBytesOptions options = {});
Result<JsonWithBytes<OrderedJson>> parse_ordered_json_with_bytes(
    std::string_view text, std::span<const std::string_view> member_path,
    JsonBytesOptions options = {});

// A text whose top value is a byte array; anything else fails with
// "invalid type: {kind}, expected a sequence".
Result<std::vector<std::uint8_t>> parse_json_byte_array(std::string_view text,
                                                        JsonBytesOptions options = {});

// Writes "[1,2,3]" without a DOM.
void append_json_byte_array(std::string& out, std::span<const std::uint8_t> bytes);
std::string json_byte_array(std::span<const std::uint8_t> bytes);

// Streams the same text to `sink` in chunks of about 64 KiB; the first sink
// failure ends the write and is returned.
using TextSink = std::function<Status<>(std::string_view chunk)>;
Status<> write_json_byte_array(std::span<const std::uint8_t> bytes, const TextSink& sink);

}  // namespace ostrel::core
