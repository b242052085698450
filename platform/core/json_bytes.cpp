#include "platform/core/json_bytes.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/core/give_way.hpp"
#include "platform/core/json_dom_builder.hpp"
#include "platform/core/json_record.hpp"

namespace ostrel::core {
namespace {

constexpr std::size_t kWriteChunk = 64 * 1024;
constexpr std::size_t kByteStep = 64 * 1024;

template <class BasicJson>
Result<JsonWithBytes<BasicJson>> parse_capturing(std::string_view text,
                                                 std::span<const std::string_view> path,
                                                 const JsonBytesOptions& options) {
  JsonWithBytes<BasicJson> out;
  std::vector<std::uint8_t> bytes;
  json_detail::ByteCapture capture{path, &bytes, options.max_bytes};
  JsonParseOptions parse_options;
  parse_options.max_depth = options.max_depth;
  json_detail::BoundedDomBuilder<BasicJson> builder(out.value, parse_options, capture);
  if (!json_detail::run_sax(text, builder)) {
    if (builder.capture_error_) return fail(*builder.capture_error_);
    if (builder.error_) {
      if (builder.error_->kind == JsonParseError::Kind::duplicate_key) {
        return fail(duplicate_field(builder.error_->key));
      }
      return fail(builder.error_->message);
    }
    return fail("invalid JSON");
  }
  if (builder.captured()) out.bytes = std::move(bytes);
  return out;
}

// "0," .. "255,": each element with the comma after it, in a slot of four
// bytes, so the writer copies a whole slot and steps by the element's length.
struct ByteTexts {
  std::array<std::array<char, 4>, 256> text{};
  std::array<std::uint8_t, 256> length{};
  ByteTexts() {
    for (int b = 0; b < 256; ++b) {
      const std::string s = std::to_string(b) + ",";
      for (std::size_t i = 0; i < s.size(); ++i) text[b][i] = s[i];
      length[b] = static_cast<std::uint8_t>(s.size());
    }
  }
};

const ByteTexts& byte_texts() {
  static const ByteTexts table;
  return table;
}

// A job's file is megabytes of elements on the background lane: written
// through a pointer into room made once, not appended one at a time.
void append_elements(std::string& out, std::span<const std::uint8_t> bytes, bool leading_comma) {
  if (bytes.empty()) return;
  const ByteTexts& t = byte_texts();
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + 1 + bytes.size() * 4, [&](char* data, std::size_t) {
    char* w = data + start;
    if (leading_comma) *w++ = ',';
    for (const std::uint8_t b : bytes) {
      std::memcpy(w, t.text[b].data(), 4);
      w += t.length[b];
    }
    return static_cast<std::size_t>(w - data) - 1;  // without the last comma
  });
}

}  // namespace

Result<JsonWithBytes<Json>> parse_json_with_bytes(std::string_view text,
                                                  std::span<const std::string_view> member_path,
                                                  JsonBytesOptions options) {
  return parse_capturing<Json>(text, member_path, options);
}

Result<JsonWithBytes<OrderedJson>> parse_ordered_json_with_bytes(
    std::string_view text, std::span<const std::string_view> member_path,
    JsonBytesOptions options) {
  return parse_capturing<OrderedJson>(text, member_path, options);
}

Result<std::vector<std::uint8_t>> parse_json_byte_array(std::string_view text,
                                                        JsonBytesOptions options) {
  auto parsed = OSTREL_TRY(parse_capturing<Json>(text, {}, options));
  if (!parsed.bytes) return fail(invalid_type(describe_value(parsed.value), "a sequence"));
  return std::move(*parsed.bytes);
}

void append_json_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
  out.reserve(out.size() + 2 + bytes.size() * 4);
  out.push_back('[');
  // In steps of well under a millisecond each, a file of megabytes giving
  // way between them.
  for (std::size_t offset = 0; offset < bytes.size(); offset += kByteStep) {
    if (offset) give_way();
    append_elements(out, bytes.subspan(offset, std::min(kByteStep, bytes.size() - offset)),
                    offset != 0);
  }
  out.push_back(']');
}

std::string json_byte_array(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_json_byte_array(out, bytes);
  return out;
}

Status<> write_json_byte_array(std::span<const std::uint8_t> bytes, const TextSink& sink) {
  // Each chunk holds up to kWriteChunk / 4 elements, so it stays under kWriteChunk bytes.
  constexpr std::size_t kPerChunk = kWriteChunk / 4;
  std::string chunk;
  chunk.reserve(kWriteChunk + 2);
  chunk.push_back('[');
  std::size_t offset = 0;
  do {
    std::size_t n = std::min(kPerChunk, bytes.size() - offset);
    append_elements(chunk, bytes.subspan(offset, n), offset != 0);
    offset += n;
    if (offset == bytes.size()) chunk.push_back(']');
    OSTREL_TRY_VOID(sink(chunk));
    chunk.clear();
  } while (offset < bytes.size());
  return {};
}

}  // namespace ostrel::core
