#pragma once
// Text-level worksheet operations: finding the worksheet part of a sheet
// index, removing a SpreadsheetML prefix, reading A1 references, finding and
// rendering one cell element, and the cell edit behind the six cell patches.
// Worksheets are edited by literal search and splicing, so every byte outside
// the edited cell (or inserted row) stays as it was.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "contexts/tabra/package.hpp"
#include "contexts/tabra/patch_records.hpp"
#include "contexts/tabra/shared_strings.hpp"

namespace ostrel::tabra::xlsx {

inline constexpr std::string_view kMainTransitional =
    "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view kMainStrict = "http://purl.oclc.org/ooxml/spreadsheetml/main";
inline constexpr std::string_view kRelTransitional =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view kRelStrict =
    "http://purl.oclc.org/ooxml/officeDocument/relationships";
inline constexpr std::string_view kPackageRels =
    "http://schemas.openxmlformats.org/package/2006/relationships";

bool is_main_namespace(std::string_view ns);

PatchResult<std::string> worksheet_part(const Parts& parts, std::uint32_t sheet);
std::string normalize_namespaced_xml(std::string_view text, std::string_view root);

struct CellRef {
  std::uint32_t column;  // 0-based
  std::uint32_t row;     // 0-based
};
std::optional<CellRef> parse_ref(std::string_view text);
// 1-3 upper-case letters, 1-7 digits without a leading zero, within XFD1048576.
std::optional<CellRef> parse_strict_ref(std::string_view text);

std::optional<std::pair<std::size_t, std::size_t>> find_cell(std::string_view text,
                                                             std::string_view ref);
std::optional<std::string> attr_val(std::string_view text, std::string_view name);
std::string cell_content(std::string_view text, std::size_t start, std::size_t end);

PatchResult<std::string> render_cell(const CellPatch& patch, std::string_view style,
                                     std::string_view type, std::string_view text,
                                     std::size_t start, std::size_t end, Sst* table);

// The shortest text of a cell number: integers below 1e15 without fraction,
// otherwise positional digits without exponent or trailing ".0".
std::string number_text(double value);
// The shortest positional decimal that reads back as `value`, without a
// trailing ".0" (20 for 20.0, 10.5 for 10.5).
std::string decimal_text(double value);

// One clear_contents, set_value, set_string, set_formula, set_style or
// set_type patch. The part changes only when every step succeeded.
PatchStatus edit_cell(Parts& parts, const CellPatch& patch, Sst* table);

}  // namespace ostrel::tabra::xlsx
