#pragma once
// Compact writing of a record through its field table (json_fields, see
// json_fields.hpp) into a JsonTextSink or a JsonByteCount, so the
// table that reads a record also writes it, without a value tree between.
// Members come in declaration order, an absent optional as null unless the
// field is omitted while none. A field whose codec is a SinkCodec writes its
// value with the codec's own function; any other value is written by its
// type: strings, booleans, unsigned numbers, optionals, lists, text maps and
// records with a table.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/core/json_fields.hpp"
#include "platform/core/json_sink.hpp"

namespace ostrel::core {

// A field codec with a sink writer: `write(sink, value)` writes the value
// (the value inside an optional, whose none is written as null), and
// `decode(json)` returns Result<T> for readers.
template <class Write, class Decode>
struct SinkCodec {
  Write write_fn;
  Decode decode_fn;
  template <class T, class J>
  Result<T> decode(const J& v, ValueEcho /*unused*/) const {
    return decode_fn(v);
  }
};

template <class Write, class Decode>
constexpr SinkCodec<Write, Decode> sink_codec(Write write, Decode decode) {
  return {std::move(write), std::move(decode)};
}

// For a field that is only written.
struct NotRead {};
template <class Write>
constexpr SinkCodec<Write, NotRead> written_by(Write write) {
  return {std::move(write), {}};
}

template <class Sink, class T>
void write_value(Sink& sink, const T& value);

namespace field_writer_detail {

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class T>
inline constexpr bool is_vector_v = false;
template <class T>
inline constexpr bool is_vector_v<std::vector<T>> = true;

template <class T>
inline constexpr bool is_text_map_v = false;
template <class T>
inline constexpr bool is_text_map_v<std::map<std::string, T>> = true;

template <class Codec>
inline constexpr bool is_sink_codec_v = false;
template <class Write, class Decode>
inline constexpr bool is_sink_codec_v<SinkCodec<Write, Decode>> = true;

template <class Sink, class Codec, class T>
void write_field_value(Sink& sink, const Codec& codec, const T& value) {
  if constexpr (!is_sink_codec_v<Codec>) {
    write_value(sink, value);
  } else if constexpr (is_optional_v<T>) {
    if (value) {
      codec.write_fn(sink, *value);
    } else {
      sink.null();
    }
  } else {
    codec.write_fn(sink, value);
  }
}

}  // namespace field_writer_detail

// The members of `record`, each after a comma unless it is the object's
// first (`first`), without the braces.
template <class Sink, HasJsonFields R>
void write_members(Sink& sink, const R& record, bool first) {
  for_each_field(record, [&](const auto& field, const auto& value) {
    if (field.omit_if_none && json_detail::holds_none(value)) return;
    json_key(sink, field.key, first);
    first = false;
    field_writer_detail::write_field_value(sink, field.value_codec, value);
  });
}

template <class Sink, HasJsonFields R>
void write_record(Sink& sink, const R& record) {
  sink.raw("{");
  write_members(sink, record, true);
  sink.raw("}");
}

template <class Sink, class T>
void write_value(Sink& sink, const T& value) {
  using namespace field_writer_detail;
  if constexpr (HasJsonFields<T>) {
    write_record(sink, value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    sink.string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    sink.raw(value ? "true" : "false");
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    sink.uint(value);
  } else if constexpr (is_optional_v<T>) {
    if (value) {
      write_value(sink, *value);
    } else {
      sink.null();
    }
  } else if constexpr (is_vector_v<T>) {
    sink.raw("[");
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) sink.raw(",");
      write_value(sink, value[i]);
    }
    sink.raw("]");
  } else {
    static_assert(is_text_map_v<T>, "no sink form for this type");
    sink.raw("{");
    bool first = true;
    for (const auto& [key, item] : value) {
      if (!first) sink.raw(",");
      first = false;
      sink.string(key);
      sink.raw(":");
      write_value(sink, item);
    }
    sink.raw("}");
  }
}

// The compact text of `record`; none when one of its texts is not UTF-8.
template <HasJsonFields R>
std::optional<std::string> checked_record_text(const R& record) {
  std::string out;
  JsonCheckedTextSink sink(out);
  write_record(sink, record);
  if (!sink.ok()) return std::nullopt;
  return out;
}

}  // namespace ostrel::core
