/*
 * Builds the text of record decoding failures, parses JSON text for records and resolves the
 * variant names of tagged values. The work is done by templates over the JSON type, and the public
 * overloads at the end instantiate them for Json and OrderedJson. A tag passes from read_tag
 * through variant_of to variant_index, and a failure at any step comes back as a finished message
 * built by the functions below. No state is kept between calls.
 */
#include "platform/core/json_record.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace ostrel::core {
namespace {

// The name is copied as it stands, so a backtick inside it is not escaped.
std::string backticked(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('`');
  out.append(name);
  out.push_back('`');
  return out;
}

// Shortest text that reads back as the same double, with ".0" on whole
// values, as the mirrored reader shows floating point values.
std::string float_text(double value) {
  // Handled before to_chars because its "inf" and "nan" contain neither "." nor "e" and would gain
  // a false ".0" below. NaN is the one value that differs from itself.
  if (!std::isfinite(value)) return value != value ? "NaN" : (value < 0 ? "-inf" : "inf");
  // The shortest form of a double needs at most 24 characters, as in "-1.7976931348623157e+308",
  // so to_chars cannot run out of room and its error code is not read.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string out(buf, static_cast<std::size_t>(res.ptr - buf));
  // 1.0 is written as "1" and becomes "1.0", while "1.5" and "1e+20" already read as floating
  // point and stay unchanged.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

template <class J>
std::string describe(const J& v, ValueEcho echo) {
  bool show = echo == ValueEcho::scalars || echo == ValueEcho::quoted;
  // Only three kinds have their own words here. The others leave through default to the switch
  // below, where show is false for this mode, so no value is printed.
  if (echo == ValueEcho::ipc_kinds) {
    switch (v.type()) {
      case J::value_t::number_float: return "floating-point number";
      case J::value_t::array: return "array";
      case J::value_t::object: return "object";
      default: break;
    }
  }
  switch (v.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean:
      if (!show) return "boolean";
      return v.template get<bool>() ? "boolean `true`" : "boolean `false`";
    case J::value_t::number_integer:
      if (!show) return "integer";
      return "integer `" + std::to_string(v.template get<std::int64_t>()) + "`";
    // Kept apart from number_integer so the full unsigned range prints correctly:
    // 18446744073709551615 read as std::int64_t would show as -1.
    case J::value_t::number_unsigned:
      if (!show) return "integer";
      return "integer `" + std::to_string(v.template get<std::uint64_t>()) + "`";
    case J::value_t::number_float:
      if (!show) return "floating point";
      if (echo == ValueEcho::quoted)
        return fmt::format("floating point `{}`", v.template get<double>());
      return "floating point `" + float_text(v.template get<double>()) + "`";
    case J::value_t::string:
      // dump writes the string as a JSON literal, so quotes and line breaks inside it appear
      // escaped in the message.
      if (echo == ValueEcho::quoted) return "string " + v.dump();
      return "string";
    case J::value_t::array: return "sequence";
    case J::value_t::object: return "map";
    case J::value_t::binary: return "byte array";
    case J::value_t::discarded: return "value";
  }
  return "value";
}

template <class J>
Result<J> parse_record(std::string_view text) {
  Result<J, JsonParseError> parsed;
  // Chosen at compile time, because each parser's result fits only its own J.
  if constexpr (std::is_same_v<J, Json>) {
    parsed = parse_json(text);
  } else {
    parsed = parse_ordered_json(text);
  }
  if (parsed) return std::move(*parsed);
  const JsonParseError& error = parsed.error();
  // A repeated key is reworded into the same message the record readers give. Other parse failures
  // keep the parser's own text.
  if (error.kind == JsonParseError::Kind::duplicate_key) return fail(duplicate_field(error.key));
  return fail(error.message);
}

// Returns the position of the first exact match, or variants.size() when there is none. Callers
// must test for that value before using it as an index.
std::size_t variant_index(std::string_view name, std::span<const std::string_view> variants) {
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == name) return i;
  }
  return variants.size();
}

template <class J>
Result<std::size_t> variant_of(const J& tag, std::span<const std::string_view> variants,
                               ValueEcho echo) {
  if (!tag.is_string()) return fail(invalid_type(describe(tag, echo), "variant identifier"));
  // A reference into tag, which avoids copying the string and is used only while tag is alive.
  const auto& name = tag.template get_ref<const std::string&>();
  std::size_t index = variant_index(name, variants);
  if (index == variants.size()) return fail(unknown_variant(name, variants));
  return index;
}

// The tag's own failure takes precedence over a repeated tag. With refuse, two "op" members whose
// first names a known variant give "duplicate field `op`", but if the first is unknown, the
// unknown variant is reported.
template <class J>
Result<std::size_t> read_tag(const J& value, const TagShape& shape, ValueEcho echo) {
  if (value.is_object()) {
    auto it = value.find(std::string(shape.key));
    if (it == value.end()) return fail(missing_field(shape.key));
    auto index = variant_of(*it, shape.variants, echo);
    if (index && shape.duplicates == DuplicateFields::refuse) {
      // The search starts just after the member that was found, so only later members count as
      // repeats. Json holds each key once, so the loop can find something only in an OrderedJson
      // that kept repeated members.
      for (auto next = std::next(it); next != value.end(); ++next) {
        if (next.key() == shape.key) return fail(duplicate_field(shape.key));
      }
    }
    return index;
  }
  if (value.is_array()) {
    // An empty array has no first element to hold the tag, so it is reported as a missing tag, not
    // as a wrong length. This check must also come before front(), which needs an element.
    if (value.empty()) return fail(missing_field(shape.key));
    return variant_of(value.front(), shape.variants, echo);
  }
  return fail(invalid_type(describe(value, echo), shape.expecting));
}

}  // namespace

// Expects at least one name: an empty list would give "one of " with nothing after it, which is
// why unknown_field and unknown_variant handle that case first.
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return backticked(names[0]);
  if (names.size() == 2) return backticked(names[0]) + " or " + backticked(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += backticked(names[i]);
  }
  return out;
}

std::string missing_field(std::string_view field) { return "missing field " + backticked(field); }

std::string duplicate_field(std::string_view field) {
  return "duplicate field " + backticked(field);
}

std::string unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  if (expected.empty()) return "unknown field " + backticked(field) + ", there are no fields";
  return "unknown field " + backticked(field) + ", expected " + one_of(expected);
}

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  if (expected.empty()) return "unknown variant " + backticked(variant) + ", there are no variants";
  return "unknown variant " + backticked(variant) + ", expected " + one_of(expected);
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string elements_in_sequence(std::size_t count) {
  // Only 1 takes the singular, so zero reads "0 elements in sequence".
  return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

std::string describe_value(const Json& value, ValueEcho echo) { return describe(value, echo); }
std::string describe_value(const OrderedJson& value, ValueEcho echo) {
  return describe(value, echo);
}

Result<OrderedJson> parse_record_json(std::string_view text) {
  return parse_record<OrderedJson>(text);
}

Result<Json> parse_record_json_sorted(std::string_view text) { return parse_record<Json>(text); }

Result<std::size_t> read_variant_tag(const Json& value, const TagShape& shape, ValueEcho echo) {
  return read_tag(value, shape, echo);
}
Result<std::size_t> read_variant_tag(const OrderedJson& value, const TagShape& shape,
                                     ValueEcho echo) {
  return read_tag(value, shape, echo);
}

// Here the whole value is the name, so an object or array is an invalid type, unlike in
// read_variant_tag.
Result<std::size_t> read_variant_name(const Json& value, std::span<const std::string_view> variants,
                                      ValueEcho echo) {
  return variant_of(value, variants, echo);
}
Result<std::size_t> read_variant_name(const OrderedJson& value,
                                      std::span<const std::string_view> variants, ValueEcho echo) {
  return variant_of(value, variants, echo);
}

}  // namespace ostrel::core
