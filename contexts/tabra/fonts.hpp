#pragma once
// Font flag and horizontal alignment patches, and the cell steps every
// style-side patch shares: locating a cell and its current cell format, the
// rich-text checks, and pointing the cell (created with its row if needed)
// at a new format index. Style entries are never edited in place: the
// changed entry is rendered as new text, reused when an identical entry
// exists, else appended.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "contexts/tabra/package.hpp"
#include "contexts/tabra/patch_records.hpp"
#include "contexts/tabra/style_tree.hpp"
#include "contexts/tabra/worksheet_cells.hpp"

namespace ostrel::tabra::xlsx::fonts {

using cell_formats::Node;

struct CellTarget {
  std::string part;  // worksheet part name
  std::string text;  // its text
  Node root;
  const Node* sheet_data = nullptr;
  const Node* row = nullptr;   // none when the row does not exist
  const Node* cell = nullptr;  // none when the cell does not exist
  std::string ref;
  CellRef at{};
  std::size_t format_index = 0;
};

// The strict reference check followed by locating the cell; `rich_checks`
// refuses cells whose text carries its own run formatting.
PatchResult<CellTarget> locate(const Parts& parts, std::uint32_t sheet, std::string_view ref,
                               bool rich_checks);
// The new worksheet text with the cell's `s` set to `format_index`.
std::string write_format_index(const CellTarget& target, std::size_t format_index);

// The style sheet of the workbook, checked to be in the worksheet namespace.
struct StyleSheet {
  std::string part;
  std::string text;
  Node root;
};
PatchResult<StyleSheet> read_style_sheet(const Parts& parts, std::string_view worksheet_ns);

// Adds `new_xf` to cellXfs (or reuses an identical one) together with the
// style `edits`, points the cell at it, and only then replaces both parts.
PatchStatus store(Parts& parts, const StyleSheet& styles, const Node& cell_xfs,
                  const CellTarget& target, std::string_view new_xf, cell_formats::Edits edits);

PatchStatus apply(Parts& parts, std::uint32_t sheet, std::string_view cell, const FontPatch& font);
PatchStatus apply_horizontal_align(Parts& parts, std::uint32_t sheet, std::string_view cell,
                                   std::string_view horizontal);

}  // namespace ostrel::tabra::xlsx::fonts
