#pragma once
// Strict decoding of JSON records into C++ structs, with the reader messages
// every subsystem reports:
//   "missing field `x`", "duplicate field `x`",
//   "unknown field `x`, expected `a` or `b`" / "expected one of `a`, `b`, `c`",
//   "invalid type: {found}, expected {what}", "invalid value: {found}, expected u32",
//   "invalid length N, expected struct X with K elements".
// Integers are kept apart from floats: 1.0 is a floating point value, never an
// integer, and every integer is range-checked for its C++ type.
//
// A decoder lists the record's fields in declaration order:
//
//   Result<Open> decode_open(const Json& v) {
//     Open o;
//     RecordReader r(v, {.expecting = "struct FileEditorOpen", .array_form = true});
//     r.optional("recentId", o.recent_id).required("stableId", o.stable_id)
//      .required("bytes", o.bytes).defaulted("occurrence", o.occurrence);
//     OSTREL_TRY_VOID(r.finish());
//     return o;
//   }
//
// Which problem is reported when several exist follows the reader it mirrors:
// object members are examined in the iteration order of the value (byte order
// for Json, document order for OrderedJson) and the first member that fails
// (unknown key or bad value) wins; only then is the first missing required
// field named, in declaration order. Array elements are examined in order.
// A shape may ask for ErrorOrder::declaration instead: the array form's
// length first, then each field in declaration order, a missing field at its
// own place, then the first unknown member.
//
// Found values are described by their kind only ("string", "integer", ...):
// payloads carry secrets, so no message quotes a value unless a caller asks
// for numbers and booleans to be shown (ValueEcho::scalars). Strings are
// shown only where a record's reader always quoted them (ValueEcho::quoted).
// Field names and variant names are shown: they are keys.
//
// Duplicate members cannot survive into a DOM; parse text with
// parse_record_json, which reports them as "duplicate field `x`". A reader
// of an OrderedJson built with repeated members kept may instead refuse a
// declared field given twice where it repeats (DuplicateFields::refuse).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::core {

// ---- Message forms ---------------------------------------------------------

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
// "unknown field `x`, expected ..." ("..., there are no fields" when empty).
std::string unknown_field(std::string_view field, std::span<const std::string_view> expected);
// "unknown variant `x`, expected ..." ("..., there are no variants" when empty).
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
// "1 element in sequence" / "K elements in sequence".
std::string elements_in_sequence(std::size_t count);

enum class ValueEcho {
  kinds_only,  // "null", "boolean", "integer", "floating point", "string", "sequence", "map"
  scalars,  // also "boolean `true`", "integer `-1`", "floating point `1.5`"; strings stay "string"
  // Kinds only, in the IPC parameter readers' words: "floating-point number",
  // "array", "object" (the others as in kinds_only).
  ipc_kinds,
  // As scalars, and strings as their JSON text ("string \"x\""); floating
  // point values in their shortest form without a forced ".0" ("1", "1.5").
  quoted,
};

std::string describe_value(const Json& value, ValueEcho echo = ValueEcho::kinds_only);
std::string describe_value(const OrderedJson& value, ValueEcho echo = ValueEcho::kinds_only);

// Parses outside JSON text for record decoding: nesting bounded, duplicate
// members refused as "duplicate field `x`", members in document order.
Result<OrderedJson> parse_record_json(std::string_view text);
// The same, with members in byte order (as IPC argument values arrive).
Result<Json> parse_record_json_sorted(std::string_view text);

// ---- Value decoders --------------------------------------------------------
//
// JsonValueDecoder<T>::decode(value, echo) -> Result<T> for the built-in
// types. Specialize it for a record type to let RecordReader read that type
// without passing a decode function.

namespace json_detail {

template <class T>
constexpr std::string_view integer_name() {
  constexpr std::string_view unsigned_names[] = {"u8", "u16", "", "u32", "", "", "", "u64"};
  constexpr std::string_view signed_names[] = {"i8", "i16", "", "i32", "", "", "", "i64"};
  return std::is_signed_v<T> ? signed_names[sizeof(T) - 1] : unsigned_names[sizeof(T) - 1];
}

template <class T>
inline constexpr bool is_decodable_integer_v =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && sizeof(T) <= 8;

}  // namespace json_detail

template <class T, class Enable = void>
struct JsonValueDecoder;

template <>
struct JsonValueDecoder<bool> {
  template <class J>
  static Result<bool> decode(const J& v, ValueEcho echo) {
    if (v.is_boolean()) return v.template get<bool>();
    return fail(invalid_type(describe_value(v, echo), "a boolean"));
  }
};

template <>
struct JsonValueDecoder<std::string> {
  template <class J>
  static Result<std::string> decode(const J& v, ValueEcho echo) {
    if (v.is_string()) return v.template get_ref<const std::string&>();
    return fail(invalid_type(describe_value(v, echo), "a string"));
  }
};

template <>
struct JsonValueDecoder<double> {
  // Any JSON number; integers become the nearest double.
  template <class J>
  static Result<double> decode(const J& v, ValueEcho echo) {
    if (v.is_number()) return v.template get<double>();
    return fail(invalid_type(describe_value(v, echo), "f64"));
  }
};

template <class T>
struct JsonValueDecoder<T, std::enable_if_t<json_detail::is_decodable_integer_v<T>>> {
  // A JSON integer (no fraction, no exponent) within T's range.
  template <class J>
  static Result<T> decode(const J& v, ValueEcho echo) {
    constexpr auto name = json_detail::integer_name<T>();
    if (v.is_number_unsigned()) {
      auto u = v.template get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
      return fail(invalid_value(describe_value(v, echo), name));
    }
    if (v.is_number_integer()) {
      auto i = v.template get<std::int64_t>();
      if (i >= 0) {
        if (static_cast<std::uint64_t>(i) <=
            static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
          return static_cast<T>(i);
        }
      } else if constexpr (std::is_signed_v<T>) {
        if (i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(i);
      }
      return fail(invalid_value(describe_value(v, echo), name));
    }
    return fail(invalid_type(describe_value(v, echo), name));
  }
};

template <class T>
struct JsonValueDecoder<std::optional<T>> {
  // Null is none; anything else is read as T.
  template <class J>
  static Result<std::optional<T>> decode(const J& v, ValueEcho echo) {
    if (v.is_null()) return std::optional<T>();
    auto inner = JsonValueDecoder<T>::decode(v, echo);
    if (!inner) return fail(std::move(inner).error());
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
struct JsonValueDecoder<std::vector<T>> {
  // A JSON array; the first bad element ends decoding with its message. Byte
  // vectors (std::vector<std::uint8_t>) are arrays of u8.
  template <class J>
  static Result<std::vector<T>> decode(const J& v, ValueEcho echo) {
    if (!v.is_array()) return fail(invalid_type(describe_value(v, echo), "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto element = JsonValueDecoder<T>::decode(item, echo);
      if (!element) return fail(std::move(element).error());
      out.push_back(std::move(*element));
    }
    return out;
  }
};

template <class T>
struct JsonValueDecoder<std::map<std::string, T>> {
  template <class J>
  static Result<std::map<std::string, T>> decode(const J& v, ValueEcho echo) {
    if (!v.is_object()) return fail(invalid_type(describe_value(v, echo), "a map"));
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto element = JsonValueDecoder<T>::decode(it.value(), echo);
      if (!element) return fail(std::move(element).error());
      out.emplace(it.key(), std::move(*element));
    }
    return out;
  }
};

// Any JSON value, kept as it is.
template <class T>
struct JsonValueDecoder<
    T, std::enable_if_t<std::is_same_v<T, Json> || std::is_same_v<T, OrderedJson>>> {
  template <class J>
  static Result<T> decode(const J& v, ValueEcho) {
    return T(v);
  }
};

template <class T, class J>
Result<T> decode_value(const J& v, ValueEcho echo = ValueEcho::kinds_only) {
  return JsonValueDecoder<T>::decode(v, echo);
}

// Turns a decode function for one element into one for a JSON array of them:
// "invalid type: {found}, expected a sequence" for anything but an array.
template <class Decode>
auto sequence_of(Decode decode, ValueEcho echo = ValueEcho::kinds_only) {
  return [decode = std::move(decode), echo](const auto& v) {
    using Element = typename std::invoke_result_t<const Decode&, decltype(v)>::value_type;
    using Out = Result<std::vector<Element>>;
    if (!v.is_array()) return Out(fail(invalid_type(describe_value(v, echo), "a sequence")));
    std::vector<Element> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto element = decode(item);
      if (!element) return Out(fail(std::move(element).error()));
      out.push_back(std::move(*element));
    }
    return Out(std::move(out));
  };
}

// ---- Records ---------------------------------------------------------------

enum class UnknownFields { refuse, ignore };

// The message for an array form with more elements than the record has fields.
enum class TooLong {
  fewer_elements_in_array,  // "invalid length N, expected fewer elements in array"
  elements_in_sequence,     // "invalid length N, expected K elements in sequence"
  with_elements,            // "invalid length N, expected {expecting} with K elements"
};

// Whether a declared field given twice (possible only in an OrderedJson
// built with repeated members kept) is refused as "duplicate field `x`" at
// the place it repeats; undeclared members may repeat.
enum class DuplicateFields { unchecked, refuse };

// Which of several problems a record reports (see the file comment).
enum class ErrorOrder {
  members,      // the value's members in their order, then the first missing field
  declaration,  // the array length, then the fields in declaration order, then unknown members
};

struct RecordShape {
  // The reader's name for the record: "struct FileEditorOpen", or
  // "struct variant CellPatch::SetValue" for a variant of a tagged enum.
  // Used for values that are neither object nor array and, with
  // " with K elements", for array forms that are too short.
  std::string_view expecting;
  UnknownFields unknown_fields = UnknownFields::refuse;
  // Whether a JSON array of the field values in declaration order is
  // accepted in place of the object.
  bool array_form = false;
  TooLong too_long = TooLong::fewer_elements_in_array;
  // Set for the body of an internally tagged variant: the tag member is
  // skipped in object form and the first element in array form (see
  // read_variant_tag).
  std::string_view tag = {};
  ValueEcho echo = ValueEcho::kinds_only;
  ErrorOrder order = ErrorOrder::members;
  DuplicateFields duplicates = DuplicateFields::unchecked;
};

template <class J>
class BasicRecordReader {
 public:
  BasicRecordReader(const J& value, RecordShape shape) : value_(value), shape_(shape) {
    if (value.is_object()) {
      entries_.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) {
        entries_.push_back({std::string_view(it.key()), &it.value()});
      }
    } else if (value.is_array() && shape.array_form) {
      array_ = true;
      offset_ = shape.tag.empty() ? 0 : 1;
      body_length_ = value.size() > offset_ ? value.size() - offset_ : 0;
    } else {
      shape_error_ = invalid_type(describe_value(value, shape.echo), shape.expecting);
    }
  }

  BasicRecordReader(const BasicRecordReader&) = delete;
  BasicRecordReader& operator=(const BasicRecordReader&) = delete;

  // Must be present; null is a type error unless T is a std::optional.
  template <class T>
  BasicRecordReader& required(std::string_view key, T& out) {
    return required(key, out, builtin<T>());
  }
  template <class T, class Decode>
  BasicRecordReader& required(std::string_view key, T& out, Decode&& decode) {
    visit(key, Presence::required, [&](const J& v) { return assign(out, decode(v)); });
    return *this;
  }

  // Absent or null: none. In array form the element must be present (null
  // there is none).
  template <class T>
  BasicRecordReader& optional(std::string_view key, std::optional<T>& out) {
    return optional(key, out, builtin<T>());
  }
  template <class T, class Decode>
  BasicRecordReader& optional(std::string_view key, std::optional<T>& out, Decode&& decode) {
    out.reset();
    visit(key, Presence::optional, [&](const J& v) -> Status<> {
      if (v.is_null()) return {};
      auto decoded = decode(v);
      if (!decoded) return fail(std::move(decoded).error());
      out = std::move(*decoded);
      return {};
    });
    return *this;
  }

  // Absent: `out` keeps the value it holds (the default). In array form a
  // missing trailing element keeps the default too. Null is read as T reads it.
  template <class T>
  BasicRecordReader& defaulted(std::string_view key, T& out) {
    return defaulted(key, out, builtin<T>());
  }
  template <class T, class Decode>
  BasicRecordReader& defaulted(std::string_view key, T& out, Decode&& decode) {
    visit(key, Presence::defaulted, [&](const J& v) { return assign(out, decode(v)); });
    return *this;
  }

  // The first problem found, in the reader's order (see the file comment).
  Status<> finish() {
    if (shape_error_) return fail(*shape_error_);
    if (shape_.order == ErrorOrder::declaration) return finish_in_declaration_order();
    if (!array_ && shape_.unknown_fields == UnknownFields::refuse) {
      for (std::size_t i = 0; i < entries_.size() && i < error_position_; ++i) {
        if (is_declared(entries_[i].key) || entries_[i].key == shape_.tag) continue;
        std::vector<std::string_view> names(names_.begin(), names_.end());
        note_error(i, unknown_field(entries_[i].key, names));
        break;
      }
    }
    if (error_) {
      if (too_short_ && error_position_ == body_length_) {
        return fail(invalid_length(
            body_length_, std::string(shape_.expecting) + " with " + count_text(names_.size())));
      }
      return fail(*error_);
    }
    if (first_missing_) return fail(missing_field(*first_missing_));
    if (array_ && body_length_ > names_.size()) return fail(too_long_message());
    return {};
  }

  bool is_array_form() const { return array_; }

 private:
  enum class Presence { required, optional, defaulted };
  struct Entry {
    std::string_view key;
    const J* value;
  };

  template <class T>
  auto builtin() const {
    return [echo = shape_.echo](const J& v) { return JsonValueDecoder<T>::decode(v, echo); };
  }

  template <class T, class R>
  static Status<> assign(T& out, R&& decoded) {
    if (!decoded) return fail(std::forward<R>(decoded).error());
    out = *std::forward<R>(decoded);
    return {};
  }

  static std::string count_text(std::size_t k) {
    return std::to_string(k) + (k == 1 ? " element" : " elements");
  }

  std::string with_elements() const {
    return std::string(shape_.expecting) + " with " + count_text(names_.size());
  }

  std::string too_long_message() const {
    switch (shape_.too_long) {
      case TooLong::elements_in_sequence:
        return invalid_length(body_length_, elements_in_sequence(names_.size()));
      case TooLong::with_elements: return invalid_length(body_length_, with_elements());
      case TooLong::fewer_elements_in_array: break;
    }
    return invalid_length(body_length_, "fewer elements in array");
  }

  Status<> finish_in_declaration_order() {
    if (array_) {
      if (short_of_fields_) return fail(invalid_length(body_length_, with_elements()));
      if (body_length_ > names_.size()) return fail(too_long_message());
    }
    if (error_) return fail(*error_);
    if (!array_ && shape_.unknown_fields == UnknownFields::refuse) {
      for (const auto& entry : entries_) {
        if (is_declared(entry.key) || entry.key == shape_.tag) continue;
        std::vector<std::string_view> names(names_.begin(), names_.end());
        return fail(unknown_field(entry.key, names));
      }
    }
    return {};
  }

  bool is_declared(std::string_view key) const {
    for (const auto& name : names_) {
      if (name == key) return true;
    }
    return false;
  }

  void note_error(std::size_t position, std::string message) {
    if (position < error_position_) {
      error_position_ = position;
      error_ = std::move(message);
      too_short_ = false;
    }
  }

  template <class Apply>
  void visit(std::string_view key, Presence presence, Apply&& apply) {
    std::size_t index = names_.size();
    names_.emplace_back(key);
    if (shape_error_) return;
    const bool declared_order = shape_.order == ErrorOrder::declaration;
    const J* found = nullptr;
    std::size_t position = 0;
    std::optional<std::size_t> repeated;  // where a second member of this name stands
    if (array_) {
      if (index >= body_length_) {
        if (presence != Presence::defaulted && declared_order) {
          short_of_fields_ = true;
        } else if (presence != Presence::defaulted && body_length_ < error_position_) {
          // The message needs the field count, known only at finish.
          error_position_ = body_length_;
          error_ = std::string();
          too_short_ = true;
        }
        return;
      }
      found = &value_[offset_ + index];
      position = index;
    } else {
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].key == key) {
          found = entries_[i].value;
          position = i;
          break;
        }
      }
      if (found && shape_.duplicates == DuplicateFields::refuse) {
        for (std::size_t j = position + 1; j < entries_.size(); ++j) {
          if (entries_[j].key == key) {
            repeated = declared_order ? index : j;
            break;
          }
        }
      }
      if (!found) {
        if (presence != Presence::required) return;
        if (declared_order) {
          note_error(index, missing_field(key));
        } else if (!first_missing_) {
          first_missing_ = std::string(key);
        }
        return;
      }
      if (declared_order) position = index;
    }
    // An earlier problem wins; later values need not be read.
    if (position < error_position_) {
      Status<> status = apply(*found);
      if (!status) note_error(position, std::move(status).error());
    }
    if (repeated) note_error(*repeated, duplicate_field(key));
  }

  const J& value_;
  RecordShape shape_;
  std::vector<Entry> entries_;
  std::vector<std::string> names_;
  bool array_ = false;
  std::size_t offset_ = 0;
  std::size_t body_length_ = 0;
  std::optional<std::string> shape_error_;
  std::optional<std::string> error_;
  std::size_t error_position_ = std::numeric_limits<std::size_t>::max();
  bool too_short_ = false;
  bool short_of_fields_ = false;  // declaration order: a field the array does not reach
  std::optional<std::string> first_missing_;
};

using RecordReader = BasicRecordReader<Json>;
using OrderedRecordReader = BasicRecordReader<OrderedJson>;

// ---- Internally tagged enums -----------------------------------------------

struct TagShape {
  std::string_view key;        // "kind", "op", "action"
  std::string_view expecting;  // "internally tagged enum CellPatch"
  std::span<const std::string_view> variants;
  // refuse: a second tag member is "duplicate field `key`", once the first
  // one has been read.
  DuplicateFields duplicates = DuplicateFields::unchecked;
};

// Reads the tag of an internally tagged enum: the member `key` of an object,
// or the first element of an array. Returns the index of the variant. The
// variant's body is then read with a RecordReader whose shape has tag = key.
Result<std::size_t> read_variant_tag(const Json& value, const TagShape& shape,
                                     ValueEcho echo = ValueEcho::kinds_only);
Result<std::size_t> read_variant_tag(const OrderedJson& value, const TagShape& shape,
                                     ValueEcho echo = ValueEcho::kinds_only);

// A string naming one of `variants` (a unit enum written as its text).
Result<std::size_t> read_variant_name(const Json& value, std::span<const std::string_view> variants,
                                      ValueEcho echo = ValueEcho::kinds_only);
Result<std::size_t> read_variant_name(const OrderedJson& value,
                                      std::span<const std::string_view> variants,
                                      ValueEcho echo = ValueEcho::kinds_only);

}  // namespace ostrel::core
