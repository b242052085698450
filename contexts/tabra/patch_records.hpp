#pragma once
// The records of one sheet-editor save: CellPatch (twelve edits of an xlsx
// workbook) with its values CellValue and FontPatch, and CellFormatPatch with
// its five nested records. One codec reads both families from a JSON value
// (keys met in byte order, object or positional array form) and writes them
// back as a JSON value whose compact text is fixed down to key order and
// number form, because the save hashes it.
//
// Reading and writing are pure; a reading failure is one message text in the
// JSON reader's standard forms.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::tabra::xlsx::cell_formats {

struct FormatColor {
  std::optional<std::string> rgb;
  std::optional<std::uint8_t> theme;
  std::optional<bool> automatic;  // key "auto"
  bool operator==(const FormatColor&) const = default;
};

struct FormatFont {
  std::optional<std::string> name;
  std::optional<double> size;
  std::optional<bool> bold;
  std::optional<bool> italic;
  std::optional<bool> strike;
  std::optional<std::string> underline;
  std::optional<FormatColor> color;
  bool operator==(const FormatFont&) const = default;
};

struct FormatBorderSide {
  std::string style;
  std::optional<FormatColor> color;
  bool operator==(const FormatBorderSide&) const = default;
};

struct FormatBorders {
  std::optional<FormatBorderSide> top;
  std::optional<FormatBorderSide> bottom;
  std::optional<FormatBorderSide> left;
  std::optional<FormatBorderSide> right;
  std::optional<FormatBorderSide> diagonal;
  std::optional<bool> diagonal_up;
  std::optional<bool> diagonal_down;
  bool operator==(const FormatBorders&) const = default;
};

struct FormatAlignment {
  std::optional<std::string> horizontal;
  std::optional<std::string> vertical;
  std::optional<bool> wrap_text;
  std::optional<std::uint16_t> text_rotation;
  bool operator==(const FormatAlignment&) const = default;
};

struct CellFormatPatch {
  std::optional<FormatFont> font;
  std::optional<FormatColor> fill;
  std::optional<FormatBorders> borders;
  std::optional<FormatAlignment> alignment;
  std::optional<std::string> number_format;
  bool operator==(const CellFormatPatch&) const = default;
};

core::Result<CellFormatPatch> read_cell_format_patch(const core::Json& value);
core::Json write_cell_format_patch(const CellFormatPatch& patch);

}  // namespace ostrel::tabra::xlsx::cell_formats

namespace ostrel::tabra::xlsx {

using cell_formats::CellFormatPatch;

struct FontPatch {
  std::optional<bool> bold;
  std::optional<bool> italic;
  std::optional<bool> strike;
  bool operator==(const FontPatch&) const = default;
};

// Number, text or boolean; the JSON shape tells which.
using CellValue = std::variant<double, std::string, bool>;

struct SetRowHeight {
  std::uint32_t sheet = 0;
  std::string ref;
  double height_pt = 0;
  bool custom_height = false;
  bool operator==(const SetRowHeight&) const = default;
};
struct SetColumnWidth {
  std::uint32_t sheet = 0;
  std::string ref;
  double width = 0;
  bool operator==(const SetColumnWidth&) const = default;
};
struct SetCellFormat {
  std::uint32_t sheet = 0;
  std::string ref;
  CellFormatPatch format;
  bool operator==(const SetCellFormat&) const = default;
};
struct SetFont {
  std::uint32_t sheet = 0;
  std::string ref;
  FontPatch font;
  bool operator==(const SetFont&) const = default;
};
struct SetHorizontalAlign {
  std::uint32_t sheet = 0;
  std::string ref;
  std::string horizontal;
  bool operator==(const SetHorizontalAlign&) const = default;
};
struct ClearContents {
  std::uint32_t sheet = 0;
  std::string ref;
  bool operator==(const ClearContents&) const = default;
};
struct InsertSheet {
  std::uint32_t sheet = 0;
  std::string name;
  std::optional<std::uint32_t> copy_from;
  bool operator==(const InsertSheet&) const = default;
};
struct SetValue {
  std::uint32_t sheet = 0;
  std::string ref;
  CellValue value;
  bool operator==(const SetValue&) const = default;
};
struct SetString {
  std::uint32_t sheet = 0;
  std::string ref;
  std::string text;
  bool operator==(const SetString&) const = default;
};
struct SetFormula {
  std::uint32_t sheet = 0;
  std::string ref;
  std::string formula;
  std::string cache;
  bool operator==(const SetFormula&) const = default;
};
struct SetStyle {
  std::uint32_t sheet = 0;
  std::string ref;
  std::uint32_t style_index = 0;
  bool operator==(const SetStyle&) const = default;
};
struct SetType {
  std::uint32_t sheet = 0;
  std::string ref;
  std::string type;
  bool operator==(const SetType&) const = default;
};

// Alternatives in declaration order; the order of the tag names in messages.
using CellPatch =
    std::variant<SetRowHeight, SetColumnWidth, SetCellFormat, SetFont, SetHorizontalAlign,
                 ClearContents, InsertSheet, SetValue, SetString, SetFormula, SetStyle, SetType>;

core::Result<CellPatch> deserialize(const core::Json& value);
core::Result<std::vector<CellPatch>> deserialize_list(const core::Json& value);
// Null gives none; any other value is read as a list.
core::Result<std::optional<std::vector<CellPatch>>> deserialize_optional_list(
    const core::Json& value);

core::Json serialize(const CellPatch& patch);
core::Json serialize_list(const std::vector<CellPatch>& patches);

// The compact text of a written value: no white space, keys in byte order,
// doubles in shortest round-trip digits always with a fraction part (15.0,
// 1e+16, 2.5e-7), only '"', '\' and control characters escaped.
std::string compact_text(const core::Json& value);
// The double form of compact_text, also used to describe values in messages.
std::string format_double(double value);

}  // namespace ostrel::tabra::xlsx
