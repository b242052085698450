#pragma once
// One declarative field table per record, serving both directions: the
// writer (keys in declaration order) and the strict reader (RecordReader's
// rules and messages, see json_record.hpp).
//
// A record declares its table once, as an overload of json_fields found by
// argument-dependent lookup in the record's own namespace:
//
//   inline auto json_fields(std::type_identity<MoveLocation>) {
//     return core::record_fields<MoveLocation>(
//         {.expecting = "struct MoveLocation", .array_form = true},
//         core::required("recentId", &MoveLocation::recent_id),
//         core::required("relPath", &MoveLocation::rel_path));
//   }
//
// then encode_record<J>(location) writes it and decode_record<MoveLocation>(v)
// reads it. A record with a table is itself a value type for other tables
// and for JsonValueDecoder / JsonValueEncoder, so nested records, lists and
// optionals of them need nothing more.
//
// Writing: every field is written, an absent optional as null, unless the
// field is declared omit_if_none. Writers of another form (a streaming sink)
// walk the same table with for_each_field.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/core/json.hpp"
#include "platform/core/json_record.hpp"
#include "platform/core/result.hpp"

namespace ostrel::core {

// ---- Value encoders --------------------------------------------------------
//
// JsonValueEncoder<T>::template encode<J>(value) -> J, the mirror of
// JsonValueDecoder for the built-in types and for records with a table.

template <class T, class Enable = void>
struct JsonValueEncoder {
  // Strings, booleans, numbers: the value as it is.
  template <class J>
  static J encode(const T& value) {
    return J(value);
  }
};

template <class T>
struct JsonValueEncoder<std::optional<T>> {
  template <class J>
  static J encode(const std::optional<T>& value) {
    return value ? JsonValueEncoder<T>::template encode<J>(*value) : J(nullptr);
  }
};

template <class T>
struct JsonValueEncoder<std::vector<T>> {
  template <class J>
  static J encode(const std::vector<T>& items) {
    J out = J::array();
    for (const auto& item : items) out.push_back(JsonValueEncoder<T>::template encode<J>(item));
    return out;
  }
};

template <class T>
struct JsonValueEncoder<std::map<std::string, T>> {
  template <class J>
  static J encode(const std::map<std::string, T>& items) {
    J out = J::object();
    for (const auto& [key, item] : items) out[key] = JsonValueEncoder<T>::template encode<J>(item);
    return out;
  }
};

template <class J, class T>
J encode_value(const T& value) {
  return JsonValueEncoder<T>::template encode<J>(value);
}

// ---- Fields ----------------------------------------------------------------

enum class FieldPresence { required, optional, defaulted };

// The value codec of a field: the built-in one by default.
struct BuiltinCodec {
  template <class T, class J>
  static Result<T> decode(const J& v, ValueEcho echo) {
    return JsonValueDecoder<T>::decode(v, echo);
  }
  template <class J, class T>
  static J encode(const T& value) {
    return JsonValueEncoder<T>::template encode<J>(value);
  }
};

// A codec from two functions: `encode(value)` returns anything a JSON value
// is built from, `decode(json)` returns Result<T>.
template <class Encode, class Decode>
struct FunctionCodec {
  Encode encode_fn;
  Decode decode_fn;
  template <class T, class J>
  Result<T> decode(const J& v, ValueEcho) const {
    return decode_fn(v);
  }
  template <class J, class T>
  J encode(const T& value) const {
    return J(encode_fn(value));
  }
};

template <class Encode, class Decode>
constexpr FunctionCodec<Encode, Decode> codec(Encode encode, Decode decode) {
  return {std::move(encode), std::move(decode)};
}

// A codec for a record that is only written: reading it does not compile.
template <class Encode>
struct WriteOnlyCodec {
  Encode encode_fn;
  template <class J, class T>
  J encode(const T& value) const {
    return J(encode_fn(value));
  }
};

template <class Encode>
constexpr WriteOnlyCodec<Encode> written_as(Encode encode) {
  return {std::move(encode)};
}

// A codec for a field that is only read: writing it does not compile.
template <class Decode>
struct ReadOnlyCodec {
  Decode decode_fn;
  template <class T, class J>
  Result<T> decode(const J& v, ValueEcho) const {
    return decode_fn(v);
  }
};

template <class Decode>
constexpr ReadOnlyCodec<Decode> decoded_by(Decode decode) {
  return {std::move(decode)};
}

template <class R, class T, class Codec>
struct Field {
  std::string_view key;
  T R::*member;
  FieldPresence presence;
  Codec value_codec;
  bool omit_if_none = false;
};

template <class R, class T, class Codec = BuiltinCodec>
constexpr Field<R, T, Codec> required(std::string_view key, T R::*member, Codec c = {}) {
  return {key, member, FieldPresence::required, std::move(c)};
}

// Absent or null reads as none; the member is a std::optional.
template <class R, class T, class Codec = BuiltinCodec>
constexpr Field<R, std::optional<T>, Codec> optional(std::string_view key,
                                                     std::optional<T> R::*member, Codec c = {}) {
  return {key, member, FieldPresence::optional, std::move(c)};
}

// Absent keeps the member's default.
template <class R, class T, class Codec = BuiltinCodec>
constexpr Field<R, T, Codec> defaulted(std::string_view key, T R::*member, Codec c = {}) {
  return {key, member, FieldPresence::defaulted, std::move(c)};
}

// The same field, left out of the written form while it holds none.
template <class R, class T, class Codec>
constexpr Field<R, T, Codec> omit_if_none(Field<R, T, Codec> field) {
  field.omit_if_none = true;
  return field;
}

template <class R, class... Fields>
struct RecordFields {
  RecordShape shape;
  std::tuple<Fields...> fields;
};

template <class R, class... Fields>
constexpr RecordFields<R, Fields...> record_fields(RecordShape shape, Fields... fields) {
  return {shape, std::tuple<Fields...>(std::move(fields)...)};
}

template <class R>
concept HasJsonFields = requires {
  json_fields(std::type_identity<R>{});
};

namespace json_detail {

template <class T>
struct optional_inner {
  using type = T;
};
template <class T>
struct optional_inner<std::optional<T>> {
  using type = T;
};

template <class T>
bool holds_none(const T& value) {
  if constexpr (requires { value.has_value(); }) {
    return !value.has_value();
  } else {
    return false;
  }
}

template <class J, class R, class T, class Codec>
void read_field(BasicRecordReader<J>& reader, R& record, const Field<R, T, Codec>& field,
                ValueEcho echo) {
  auto& out = record.*field.member;
  switch (field.presence) {
    case FieldPresence::required:
      reader.required(field.key, out,
                      [&](const J& v) { return field.value_codec.template decode<T>(v, echo); });
      break;
    case FieldPresence::defaulted:
      reader.defaulted(field.key, out,
                       [&](const J& v) { return field.value_codec.template decode<T>(v, echo); });
      break;
    case FieldPresence::optional:
      if constexpr (requires { out.reset(); }) {
        using Inner = typename optional_inner<T>::type;
        reader.optional(field.key, out, [&](const J& v) {
          return field.value_codec.template decode<Inner>(v, echo);
        });
      }
      break;
  }
}

template <class J, class R, class T, class Codec>
void write_field(J& out, const R& record, const Field<R, T, Codec>& field) {
  const auto& value = record.*field.member;
  if (field.omit_if_none && holds_none(value)) return;
  if constexpr (requires { value.has_value(); } && !std::is_same_v<Codec, BuiltinCodec>) {
    // A custom codec encodes the value inside the optional.
    out[std::string(field.key)] = value ? field.value_codec.template encode<J>(*value) : J(nullptr);
  } else {
    out[std::string(field.key)] = field.value_codec.template encode<J>(value);
  }
}

}  // namespace json_detail

// Calls visit(field, record.*field.member) for each field in declaration
// order; the member is const when the record is.
template <class R, class Visit>
requires HasJsonFields<std::remove_const_t<R>>
void for_each_field(R& record, Visit&& visit) {
  const auto table = json_fields(std::type_identity<std::remove_const_t<R>>{});
  std::apply([&](const auto&... field) { (visit(field, record.*field.member), ...); },
             table.fields);
}

// The record's keys in declaration order.
template <HasJsonFields R>
std::vector<std::string> field_keys() {
  const auto table = json_fields(std::type_identity<R>{});
  std::vector<std::string> keys;
  std::apply([&](const auto&... field) { (keys.emplace_back(field.key), ...); }, table.fields);
  return keys;
}

// The record as a JSON object, keys in declaration order for OrderedJson.
template <class J, HasJsonFields R>
J encode_record(const R& record) {
  const auto table = json_fields(std::type_identity<R>{});
  J out = J::object();
  std::apply([&](const auto&... field) { (json_detail::write_field(out, record, field), ...); },
             table.fields);
  return out;
}

// Reads the record by its table; a decoded value starts as R{} so defaulted
// fields keep the record's own defaults.
template <HasJsonFields R, class J>
Result<R> decode_record(const J& value) {
  const auto table = json_fields(std::type_identity<R>{});
  R record{};
  BasicRecordReader<J> reader(value, table.shape);
  std::apply(
      [&](const auto&... field) {
        (json_detail::read_field(reader, record, field, table.shape.echo), ...);
      },
      table.fields);
  OSTREL_TRY_VOID(reader.finish());
  return record;
}

template <HasJsonFields R>
struct JsonValueDecoder<R> {
  template <class J>
  static Result<R> decode(const J& v, ValueEcho) {
    return decode_record<R>(v);
  }
};

template <HasJsonFields R>
struct JsonValueEncoder<R> {
  template <class J>
  static J encode(const R& record) {
    return encode_record<J>(record);
  }
};

}  // namespace ostrel::core
