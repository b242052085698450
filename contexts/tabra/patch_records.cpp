/*
 * Converts CellPatch records between JSON values and C++ structs, and prints JSON values as
 * compact text. Reading goes from deserialize to read_tag, which turns the tag into an index, then
 * to read_body, which builds the record for that index and fills it through read_record with a
 * table of fields. Each field holds a reader bound to its destination, and a reader returns a
 * message or none, so the first failure ends the read. Writing goes through serialize, which takes
 * the tag from the same index and sets the keys itself.
 */
#include "contexts/tabra/patch_records.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "platform/core/json_escape.hpp"
#include "platform/core/json_record.hpp"

namespace ostrel::tabra::xlsx {

using core::Json;
using Error = std::optional<std::string>;  // none: the step succeeded

// Takes the shortest digits that read back to the same double, then places the decimal point
// itself. A finite result has a point or an exponent, so it can't be mistaken for an integer.
std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The sign bit is read rather than comparing with zero, so negative zero comes out as "-0.0".
  std::string sign = std::signbit(value) ? "-" : "";
  double a = std::fabs(value);
  if (a == 0) return sign + "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  auto e_at = sci.find('e');
  // The point is dropped and the exponent kept apart: 1234.5 arrives as 1.2345e+03 and becomes
  // digits 12345 with exponent 3.
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exponent = std::stoi(std::string(sci.substr(e_at + 1)));
  // Plain notation covers 1e-5 up to but not including 1e16; other magnitudes use an exponent.
  if (a >= 1e-5 && a < 1e16) {
    std::string out;
    if (exponent >= 0) {
      auto int_len = static_cast<std::size_t>(exponent) + 1;
      // 1500 has digits 15 and exponent 3, so int_len is 4 and two zeros are added to give
      // "1500.0". 1234.5 has more digits than int_len and is cut after the fourth.
      if (digits.size() <= int_len) {
        out = digits + std::string(int_len - digits.size(), '0') + ".0";
      } else {
        out = digits.substr(0, int_len) + "." + digits.substr(int_len);
      }
    } else {
      // 0.00125 has digits 125 and exponent -3, so two zeros go between the point and the digits.
      out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    return sign + out;
  }
  // The exponent carries a sign but no leading zeros, and a lone digit gets no point: 1.5e+20,
  // 1e-7.
  std::string mantissa = digits.substr(0, 1);
  if (digits.size() > 1) mantissa += "." + digits.substr(1);
  return fmt::format("{}{}e{}{}", sign, mantissa, exponent < 0 ? "-" : "+", std::abs(exponent));
}

namespace {

void append_string(std::string& out, std::string_view s) {
  out += '"';
  core::append_json_escaped(out, s);
  out += '"';
}

// Walks the value recursively and appends it without any spaces. Object keys come out in the order
// the JSON object iterates them.
void append_value(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // JSON has no NaN or infinity, so those become null.
      out += std::isfinite(d) ? format_double(d) : "null";
      break;
    }
    case Json::value_t::string: append_string(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        append_value(out, e);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_string(out, it.key());
        out += ':';
        append_value(out, it.value());
      }
      out += '}';
      break;
    }
    default: out += "null"; break;
  }
}

// The value met, as the reader's messages describe it.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    // Formatting through format_double keeps 2.0 visibly a float in the message, unlike the
    // integer 2.
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", format_double(v.get<double>()));
    case Json::value_t::string: {
      std::string s;
      append_string(s, v.get_ref<const std::string&>());
      return "string " + s;
    }
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

// ---- Value readers: each writes into `out` or returns the message ----------

template <class T>
Error read_unsigned(const Json& v, T& out, std::string_view name) {
  // A whole number outside the range of T is an invalid value, while any other kind is an invalid
  // type. For u8, 255 is accepted, 256 and -1 are invalid values, and 1.0 is an invalid type
  // because it is stored as a float.
  if (v.is_number_unsigned() || v.is_number_integer()) {
    // Unsigned values also count as integers here. One too large for int64 turns negative in this
    // cast, and is refused just as the range check would refuse it for the widths used here.
    bool negative = v.is_number_integer() && v.get<std::int64_t>() < 0;
    if (!negative && v.get<std::uint64_t>() <= std::numeric_limits<T>::max()) {
      out = static_cast<T>(v.get<std::uint64_t>());
      return {};
    }
    return core::invalid_value(describe(v), name);
  }
  return core::invalid_type(describe(v), name);
}

Error read_u32(const Json& v, std::uint32_t& out) { return read_unsigned(v, out, "u32"); }

Error read_f64(const Json& v, double& out) {
  // Integers are accepted too, so 12 is read as 12.0.
  if (!v.is_number()) return core::invalid_type(describe(v), "f64");
  out = v.get<double>();
  return {};
}

Error read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return core::invalid_type(describe(v), "a boolean");
  out = v.get<bool>();
  return {};
}

Error read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return core::invalid_type(describe(v), "a string");
  out = v.get<std::string>();
  return {};
}

// Null is none; anything else goes to the reader of T.
template <class T, class F>
Error read_nullable(const Json& v, std::optional<T>& out, F&& read) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // The value is read into a local first, so a failed read leaves out as it was.
  T value{};
  if (auto e = read(v, value)) return e;
  out = std::move(value);
  return {};
}

// ---- Record reader shared by both families ----------------------------------

struct Field {
  std::string_view key;
  // Bound by reference to a member of the record being read, so a field must not outlive that
  // record.
  std::function<Error(const Json&)> read;
  // Matters for objects only; in an array each position has to be present, with null standing for
  // none.
  bool required;
};

// The tagged records use skip, which also lets the "op" key pass since it isn't in their field
// lists. The nested format and font records use refuse.
enum class Unknown { skip, refuse };

// Holds views only, so the texts must outlive the read_record call.
struct RecordShape {
  std::string_view expecting;    // "struct FormatFont", for a value of the wrong kind
  std::string_view length_text;  // "struct FormatFont with 7 elements"
  Unknown unknown;
};

// Keeps the order of the field table, which is the order the unknown-field message receives.
std::vector<std::string_view> keys_of(std::span<const Field> fields) {
  std::vector<std::string_view> keys;
  for (const auto& f : fields) keys.push_back(f.key);
  return keys;
}

// Reads an object (keys in byte order) or an array starting at `first`.
Error read_record(const Json& v, std::span<const Field> fields, const RecordShape& shape,
                  std::size_t first = 0) {
  // Fields are read in the order of the object's keys, not of the table, so with two bad values
  // the earlier key is the one reported. Missing required fields are looked for only after all
  // keys given have been read.
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i].key != it.key()) ++i;
      if (i == fields.size()) {
        if (shape.unknown == Unknown::skip) continue;
        auto keys = keys_of(fields);
        return core::unknown_field(it.key(), keys);
      }
      if (auto e = fields[i].read(it.value())) return e;
      seen[i] = true;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) return core::missing_field(fields[i].key);
    }
    return {};
  }
  if (v.is_array()) {
    // The caller must ensure that v has at least `first` elements, or this subtraction wraps. For
    // ["clear_contents", 0, "A1"] with first = 1, given is 2, so the lengths in messages leave out
    // the tag.
    std::size_t given = v.size() - first;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (first + i >= v.size()) return core::invalid_length(given, shape.length_text);
      if (auto e = fields[i].read(v[first + i])) return e;
    }
    // Surplus elements are refused even when unknown keys are skipped. This comes after the fields
    // are read, so a bad value is reported before a wrong length.
    if (given > fields.size())
      return core::invalid_length(given, core::elements_in_sequence(fields.size()));
    return {};
  }
  return core::invalid_type(describe(v), shape.expecting);
}

}  // namespace

}  // namespace ostrel::tabra::xlsx

namespace ostrel::tabra::xlsx::cell_formats {

namespace {

using xlsx::Error;
using xlsx::Field;
using xlsx::RecordShape;
using xlsx::Unknown;

// Makes a field reader that treats null as none. It keeps a reference to out, which must live
// until the read is done.
template <class T>
auto optional_of(std::optional<T>& out, Error (*read)(const Json&, T&)) {
  return [&out, read](const Json& v) { return read_nullable(v, out, read); };
}

Error read_u8(const Json& v, std::uint8_t& out) { return read_unsigned(v, out, "u8"); }
Error read_u16(const Json& v, std::uint16_t& out) { return read_unsigned(v, out, "u16"); }

// The table order is also the array order, so [null, 4, null] sets only the theme. Reordering
// entries changes what existing arrays mean.
Error read_color(const Json& v, FormatColor& c) {
  const Field fields[] = {
      {"rgb", optional_of(c.rgb, read_text), false},
      {"theme", optional_of(c.theme, read_u8), false},
      {"auto", optional_of(c.automatic, read_bool), false},
  };
  return read_record(v, fields,
                     {"struct FormatColor", "struct FormatColor with 3 elements", Unknown::refuse});
}

// The count in the length text is written by hand and has to follow the number of fields.
Error read_font(const Json& v, FormatFont& f) {
  const Field fields[] = {
      {"name", optional_of(f.name, read_text), false},
      {"size", optional_of(f.size, read_f64), false},
      {"bold", optional_of(f.bold, read_bool), false},
      {"italic", optional_of(f.italic, read_bool), false},
      {"strike", optional_of(f.strike, read_bool), false},
      {"underline", optional_of(f.underline, read_text), false},
      {"color", optional_of(f.color, read_color), false},
  };
  return read_record(v, fields,
                     {"struct FormatFont", "struct FormatFont with 7 elements", Unknown::refuse});
}

// style is the one required key among the format records: a side given as an object without it
// fails, while a side that is null is simply none.
Error read_side(const Json& v, FormatBorderSide& s) {
  const Field fields[] = {
      {"style", [&s](const Json& x) { return read_text(x, s.style); }, true},
      {"color", optional_of(s.color, read_color), false},
  };
  return read_record(
      v, fields,
      {"struct FormatBorderSide", "struct FormatBorderSide with 2 elements", Unknown::refuse});
}

Error read_borders(const Json& v, FormatBorders& b) {
  const Field fields[] = {
      {"top", optional_of(b.top, read_side), false},
      {"bottom", optional_of(b.bottom, read_side), false},
      {"left", optional_of(b.left, read_side), false},
      {"right", optional_of(b.right, read_side), false},
      {"diagonal", optional_of(b.diagonal, read_side), false},
      {"diagonalUp", optional_of(b.diagonal_up, read_bool), false},
      {"diagonalDown", optional_of(b.diagonal_down, read_bool), false},
  };
  return read_record(
      v, fields, {"struct FormatBorders", "struct FormatBorders with 7 elements", Unknown::refuse});
}

// The alignment words are taken as given, without a check against a list; textRotation only has to
// fit in 16 bits.
Error read_alignment(const Json& v, FormatAlignment& a) {
  const Field fields[] = {
      {"horizontal", optional_of(a.horizontal, read_text), false},
      {"vertical", optional_of(a.vertical, read_text), false},
      {"wrapText", optional_of(a.wrap_text, read_bool), false},
      {"textRotation", optional_of(a.text_rotation, read_u16), false},
  };
  return read_record(
      v, fields,
      {"struct FormatAlignment", "struct FormatAlignment with 4 elements", Unknown::refuse});
}

// The fill is read as a colour, with the same keys as a font or border colour.
Error read_format(const Json& v, CellFormatPatch& p) {
  const Field fields[] = {
      {"font", optional_of(p.font, read_font), false},
      {"fill", optional_of(p.fill, read_color), false},
      {"borders", optional_of(p.borders, read_borders), false},
      {"alignment", optional_of(p.alignment, read_alignment), false},
      {"numberFormat", optional_of(p.number_format, read_text), false},
  };
  return read_record(
      v, fields,
      {"struct CellFormatPatch", "struct CellFormatPatch with 5 elements", Unknown::refuse});
}

// An absent field is written as null instead of being left out, so the written objects have a
// fixed set of keys. read_nullable turns the null back into none.
template <class T, class F>
Json nullable(const std::optional<T>& v, F&& write) {
  return v ? write(*v) : Json(nullptr);
}

// Callers name the type, as in plain<bool>, because a template can't be passed as a function until
// its argument is fixed.
Json plain(const auto& v) { return Json(v); }

Json write_color(const FormatColor& c) {
  Json j = Json::object();
  j["rgb"] = nullable(c.rgb, plain<std::string>);
  j["theme"] = c.theme ? Json(static_cast<std::uint64_t>(*c.theme)) : Json(nullptr);
  j["auto"] = nullable(c.automatic, plain<bool>);
  return j;
}

Json write_side(const FormatBorderSide& s) {
  Json j = Json::object();
  j["style"] = s.style;
  j["color"] = nullable(s.color, write_color);
  return j;
}

Json write_font(const FormatFont& f) {
  Json j = Json::object();
  j["name"] = nullable(f.name, plain<std::string>);
  j["size"] = nullable(f.size, plain<double>);
  j["bold"] = nullable(f.bold, plain<bool>);
  j["italic"] = nullable(f.italic, plain<bool>);
  j["strike"] = nullable(f.strike, plain<bool>);
  j["underline"] = nullable(f.underline, plain<std::string>);
  j["color"] = nullable(f.color, write_color);
  return j;
}

Json write_borders(const FormatBorders& b) {
  Json j = Json::object();
  j["top"] = nullable(b.top, write_side);
  j["bottom"] = nullable(b.bottom, write_side);
  j["left"] = nullable(b.left, write_side);
  j["right"] = nullable(b.right, write_side);
  j["diagonal"] = nullable(b.diagonal, write_side);
  j["diagonalUp"] = nullable(b.diagonal_up, plain<bool>);
  j["diagonalDown"] = nullable(b.diagonal_down, plain<bool>);
  return j;
}

Json write_alignment(const FormatAlignment& a) {
  Json j = Json::object();
  j["horizontal"] = nullable(a.horizontal, plain<std::string>);
  j["vertical"] = nullable(a.vertical, plain<std::string>);
  j["wrapText"] = nullable(a.wrap_text, plain<bool>);
  j["textRotation"] =
      a.text_rotation ? Json(static_cast<std::uint64_t>(*a.text_rotation)) : Json(nullptr);
  return j;
}

}  // namespace

// A failure returns the message alone; the partly filled patch is dropped.
core::Result<CellFormatPatch> read_cell_format_patch(const Json& value) {
  CellFormatPatch p;
  if (auto e = read_format(value, p)) return core::fail(std::move(*e));
  return p;
}

Json write_cell_format_patch(const CellFormatPatch& p) {
  Json j = Json::object();
  j["font"] = nullable(p.font, write_font);
  j["fill"] = nullable(p.fill, write_color);
  j["borders"] = nullable(p.borders, write_borders);
  j["alignment"] = nullable(p.alignment, write_alignment);
  j["numberFormat"] = nullable(p.number_format, plain<std::string>);
  return j;
}

}  // namespace ostrel::tabra::xlsx::cell_formats

namespace ostrel::tabra::xlsx {

namespace {

// A position here is the shared index of a record: kRecordNames, the cases in read_body and the
// variant index used by serialize must all agree with it. A new operation has to take the same
// position in each.
constexpr std::array<std::string_view, 12> kTags = {
    "set_row_height",       "set_column_width", "set_cell_format", "set_font",
    "set_horizontal_align", "clear_contents",   "insert_sheet",    "set_value",
    "set_string",           "set_formula",      "set_style",       "set_type"};
// Used only in length messages; index 5 gives "struct variant CellPatch::ClearContents with 2
// elements".
constexpr std::array<std::string_view, 12> kRecordNames = {
    "SetRowHeight",       "SetColumnWidth", "SetCellFormat", "SetFont",
    "SetHorizontalAlign", "ClearContents",  "InsertSheet",   "SetValue",
    "SetString",          "SetFormula",     "SetStyle",      "SetType"};

// Numbers are stored as double, so the integer 3 becomes 3.0. Null, arrays and objects share one
// fixed message that doesn't say what was met.
Error read_cell_value(const Json& v, CellValue& out) {
  if (v.is_number()) {
    out = v.get<double>();
  } else if (v.is_string()) {
    out = v.get<std::string>();
  } else if (v.is_boolean()) {
    out = v.get<bool>();
  } else {
    return std::string("data did not match any variant of untagged enum CellValue");
  }
  return {};
}

// Null and a missing key both leave a flag at none, which stays distinct from false.
Error read_font_patch(const Json& v, FontPatch& f) {
  const Field fields[] = {
      {"bold", [&f](const Json& x) { return read_nullable(x, f.bold, read_bool); }, false},
      {"italic", [&f](const Json& x) { return read_nullable(x, f.italic, read_bool); }, false},
      {"strike", [&f](const Json& x) { return read_nullable(x, f.strike, read_bool); }, false},
  };
  return read_record(v, fields,
                     {"struct FontPatch", "struct FontPatch with 3 elements", Unknown::refuse});
}

// This helper and the next make required fields, so null is refused with a type error.
Field u32_field(std::string_view key, std::uint32_t& out) {
  return {key, [&out](const Json& v) { return read_u32(v, out); }, true};
}
Field text_field(std::string_view key, std::string& out) {
  return {key, [&out](const Json& v) { return read_text(v, out); }, true};
}

// Reads the body of the record at variant position `index`.
core::Result<CellPatch> read_body(std::size_t index, const Json& v, std::size_t first) {
  // Wraps read_record with the settings the tagged records share. deserialize passes only objects
  // and arrays, so the message for other kinds, which uses `expecting`, is not reached from here.
  auto run = [&](std::initializer_list<Field> fields) -> Error {
    std::string text = fmt::format("struct variant CellPatch::{} with {} elements",
                                   kRecordNames[index], fields.size());
    return read_record(v, std::span<const Field>(fields.begin(), fields.size()),
                       {"", text, Unknown::skip}, first);
  };
  // The fields bind to the members of the record held by `patch`.
  CellPatch patch;
  Error e;
  switch (index) {
    case 0: {
      // The record is emplaced first because the readers hold references into it; another emplace
      // on patch would leave them dangling.
      auto& r = patch.emplace<SetRowHeight>();
      e = run(
          {u32_field("sheet", r.sheet),
           text_field("ref", r.ref),
           {"heightPt", [&r](const Json& x) { return read_f64(x, r.height_pt); }, true},
           {"customHeight", [&r](const Json& x) { return read_bool(x, r.custom_height); }, true}});
      break;
    }
    case 1: {
      auto& r = patch.emplace<SetColumnWidth>();
      e = run({u32_field("sheet", r.sheet),
               text_field("ref", r.ref),
               {"width", [&r](const Json& x) { return read_f64(x, r.width); }, true}});
      break;
    }
    case 2: {
      auto& r = patch.emplace<SetCellFormat>();
      e = run({u32_field("sheet", r.sheet),
               text_field("ref", r.ref),
               {"format",
                [&r](const Json& x) -> Error {
                  // The nested reader returns a Result rather than an Error, so its message is
                  // handed on and its value moved into the record.
                  auto f = cell_formats::read_cell_format_patch(x);
                  if (!f) return f.error();
                  r.format = std::move(*f);
                  return {};
                },
                true}});
      break;
    }
    case 3: {
      auto& r = patch.emplace<SetFont>();
      e = run({u32_field("sheet", r.sheet),
               text_field("ref", r.ref),
               {"font", [&r](const Json& x) { return read_font_patch(x, r.font); }, true}});
      break;
    }
    case 4: {
      auto& r = patch.emplace<SetHorizontalAlign>();
      e = run({u32_field("sheet", r.sheet), text_field("ref", r.ref),
               text_field("horizontal", r.horizontal)});
      break;
    }
    case 5: {
      auto& r = patch.emplace<ClearContents>();
      e = run({u32_field("sheet", r.sheet), text_field("ref", r.ref)});
      break;
    }
    case 6: {
      auto& r = patch.emplace<InsertSheet>();
      // copyFrom may be left out of an object, but the array form needs its place filled, as in
      // ["insert_sheet", 1, "Data", null].
      e = run({u32_field("sheet", r.sheet),
               text_field("name", r.name),
               {"copyFrom", [&r](const Json& x) { return read_nullable(x, r.copy_from, read_u32); },
                false}});
      break;
    }
    case 7: {
      auto& r = patch.emplace<SetValue>();
      e = run({u32_field("sheet", r.sheet),
               text_field("ref", r.ref),
               {"value", [&r](const Json& x) { return read_cell_value(x, r.value); }, true}});
      break;
    }
    case 8: {
      auto& r = patch.emplace<SetString>();
      e = run({u32_field("sheet", r.sheet), text_field("ref", r.ref), text_field("text", r.text)});
      break;
    }
    case 9: {
      auto& r = patch.emplace<SetFormula>();
      // Both the formula and its cached result are required, and the cache must be a string even
      // when it shows a number.
      e = run({u32_field("sheet", r.sheet), text_field("ref", r.ref),
               text_field("formula", r.formula), text_field("cache", r.cache)});
      break;
    }
    case 10: {
      auto& r = patch.emplace<SetStyle>();
      e = run({u32_field("sheet", r.sheet), text_field("ref", r.ref),
               u32_field("styleIndex", r.style_index)});
      break;
    }
    // Takes index 11, the last one read_tag can return.
    default: {
      auto& r = patch.emplace<SetType>();
      e = run({u32_field("sheet", r.sheet), text_field("ref", r.ref), text_field("type", r.type)});
      break;
    }
  }
  if (e) return core::fail(std::move(*e));
  return patch;
}

// Tags are matched exactly, case included, and the position found becomes the index for read_body.
// An unknown tag is reported together with the accepted ones.
core::Result<std::size_t> read_tag(const Json& tag) {
  if (!tag.is_string()) return core::fail(core::invalid_type(describe(tag), "variant identifier"));
  const auto& text = tag.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] == text) return i;
  }
  return core::fail(core::unknown_variant(text, kTags));
}

// Widened so the number is held as unsigned, which append_value prints without a decimal point.
Json u32(std::uint32_t v) { return Json(static_cast<std::uint64_t>(v)); }

Json write_font_patch(const FontPatch& f) {
  Json j = Json::object();
  auto flag = [](const std::optional<bool>& b) { return b ? Json(*b) : Json(nullptr); };
  j["bold"] = flag(f.bold);
  j["italic"] = flag(f.italic);
  j["strike"] = flag(f.strike);
  return j;
}

Json write_cell_value(const CellValue& v) {
  // A value that is not finite becomes null here already, before any text is made.
  if (const auto* d = std::get_if<double>(&v)) return std::isfinite(*d) ? Json(*d) : Json(nullptr);
  if (const auto* s = std::get_if<std::string>(&v)) return Json(*s);
  // With double and string ruled out, bool is the alternative left, so this get can't throw.
  return Json(std::get<bool>(v));
}

}  // namespace

// Accepts two forms of the same record: {"op": "clear_contents", "sheet": 0, "ref": "A1"} and
// ["clear_contents", 0, "A1"]. In the array form the values follow the field order in read_body.
core::Result<CellPatch> deserialize(const Json& value) {
  if (value.is_object()) {
    // The tag is looked up before anything else, so a missing or unknown op is reported ahead of
    // faults in the other keys, wherever it stands in the object.
    auto op = value.find("op");
    if (op == value.end()) return core::fail(core::missing_field("op"));
    auto index = OSTREL_TRY(read_tag(*op));
    return read_body(index, value, 0);
  }
  if (value.is_array()) {
    // The tag is element 0, so an empty array counts as lacking op. This check also ensures that
    // read_record, starting at 1, has at least that many elements.
    if (value.empty()) return core::fail(core::missing_field("op"));
    auto index = OSTREL_TRY(read_tag(value[0]));
    return read_body(index, value, 1);
  }
  return core::fail(core::invalid_type(describe(value), "internally tagged enum CellPatch"));
}

core::Result<std::vector<CellPatch>> deserialize_list(const Json& value) {
  if (!value.is_array()) return core::fail(core::invalid_type(describe(value), "a sequence"));
  std::vector<CellPatch> out;
  out.reserve(value.size());
  // One bad item fails the whole list, and the patches read before it are dropped.
  for (const auto& item : value) out.push_back(OSTREL_TRY(deserialize(item)));
  return out;
}

core::Result<std::optional<std::vector<CellPatch>>> deserialize_optional_list(const Json& value) {
  // Null gives no list at all, while an empty array gives a list with no patches.
  if (value.is_null()) return std::optional<std::vector<CellPatch>>();
  auto list = OSTREL_TRY(deserialize_list(value));
  return std::optional<std::vector<CellPatch>>(std::move(list));
}

// Writes only the object form. Reading it back depends on the keys here matching those in
// read_body.
Json serialize(const CellPatch& patch) {
  Json j = Json::object();
  j["op"] = kTags[patch.index()];
  std::visit(
      [&j](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        j["sheet"] = u32(r.sheet);
        // InsertSheet has a name and an optional source sheet instead of a cell reference; the
        // other records all carry ref.
        if constexpr (std::is_same_v<R, InsertSheet>) {
          j["name"] = r.name;
          j["copyFrom"] = r.copy_from ? u32(*r.copy_from) : Json(nullptr);
        } else {
          j["ref"] = r.ref;
        }
        // The branches are chosen at compile time, so each one may use members that only its
        // record has. ClearContents matches none of them, since sheet and ref are all it holds.
        if constexpr (std::is_same_v<R, SetRowHeight>) {
          j["heightPt"] = r.height_pt;
          j["customHeight"] = r.custom_height;
        } else if constexpr (std::is_same_v<R, SetColumnWidth>) {
          j["width"] = r.width;
        } else if constexpr (std::is_same_v<R, SetCellFormat>) {
          j["format"] = cell_formats::write_cell_format_patch(r.format);
        } else if constexpr (std::is_same_v<R, SetFont>) {
          j["font"] = write_font_patch(r.font);
        } else if constexpr (std::is_same_v<R, SetHorizontalAlign>) {
          j["horizontal"] = r.horizontal;
        } else if constexpr (std::is_same_v<R, SetValue>) {
          j["value"] = write_cell_value(r.value);
        } else if constexpr (std::is_same_v<R, SetString>) {
          j["text"] = r.text;
        } else if constexpr (std::is_same_v<R, SetFormula>) {
          j["formula"] = r.formula;
          j["cache"] = r.cache;
        } else if constexpr (std::is_same_v<R, SetStyle>) {
          j["styleIndex"] = u32(r.style_index);
        } else if constexpr (std::is_same_v<R, SetType>) {
          j["type"] = r.type;
        }
      },
      patch);
  return j;
}

// Keeps the order of the patches; an empty vector gives an empty array, not null.
Json serialize_list(const std::vector<CellPatch>& patches) {
  Json j = Json::array();
  for (const auto& p : patches) j.push_back(serialize(p));
  return j;
}

// Floats go through format_double, so a height of 20 held as a double prints as 20.0.
std::string compact_text(const Json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace ostrel::tabra::xlsx
