#pragma once
// Cell format patches (font, fill, borders, alignment, number format of one
// cell) and row/column layout patches. Like every style-side edit, a format
// patch renders changed entries as new text, reuses an identical existing
// entry or appends one, and re-points the cell; the parts change only when
// every step succeeded.
#include <cstdint>
#include <optional>
#include <string_view>

#include "contexts/tabra/package.hpp"
#include "contexts/tabra/patch_records.hpp"

namespace ostrel::tabra::xlsx::cell_formats {

PatchStatus apply(Parts& parts, std::uint32_t sheet, std::string_view cell,
                  const CellFormatPatch& patch);

// set_row_height (custom present, column false) and set_column_width
// (custom absent, column true).
PatchStatus layout(Parts& parts, std::uint32_t sheet, std::string_view ref,
                   std::optional<bool> custom, bool column, double height, double width);

// "<{prefix}{element} {color attribute}/>"
std::string color_xml(std::string_view prefix, std::string_view element, const FormatColor& color);

}  // namespace ostrel::tabra::xlsx::cell_formats
