#pragma once
// The read-only workbook preview: decode_workbook turns the bytes of an xlsx
// file into a bounded preview of every sheet (the first 80 rows and 24
// columns, at most 2,000 cells each) as display text with a value type.
// The file is untrusted: its ZIP package is checked entry by entry against
// expansion limits, streaming every entry through one 64 KiB buffer, before
// any XML is read; the parts are then streamed through expat (never held as
// a tree), cells beyond the window are counted but not copied, and every
// output is capped. The first failure is the only result.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace ostrel::archive {

inline constexpr std::size_t kWorkbookByteLimit = 52'428'800;  // 50 MiB
inline constexpr std::uint64_t kPackageEntryLimit = 4'096;
inline constexpr std::uint64_t kPackageEntrySizeLimit = 67'108'864;  // 64 MiB
inline constexpr std::uint64_t kPackageTotalLimit = 134'217'728;     // 128 MiB
inline constexpr std::uint64_t kPackageRatioLimit = 1'000;
inline constexpr std::size_t kPackageReadChunk = 65'536;
inline constexpr std::size_t kSheetLimit = 256;
inline constexpr std::uint64_t kCellsReadLimit = 200'000;
inline constexpr std::uint32_t kWindowRows = 80;
inline constexpr std::uint32_t kWindowColumns = 24;
inline constexpr std::size_t kKeptCellLimit = 2'000;
inline constexpr std::size_t kCellTextLimit = 131'072;
inline constexpr std::size_t kDisplayTotalLimit = 8'388'608;  // 8 MiB

enum class PreviewError : std::uint8_t {
  source_limit,
  zip_invalid,
  expansion_limit,
  workbook_invalid,
  sheet_limit,
  cell_limit,
  output_limit,
};

// "preview_source_limit", "preview_zip_invalid", ...
std::string_view code_text(PreviewError error);

struct SheetCell {
  std::uint32_t row_index = 0;
  std::uint32_t col_index = 0;
  std::string display;
  std::string_view value_type;  // "number", "string", "boolean", "date", "error"
  bool operator==(const SheetCell&) const = default;
};

struct Sheet {
  std::string name;
  std::uint64_t row_count = 0;
  std::uint64_t col_count = 0;
  bool truncated = false;
  std::vector<SheetCell> cells;
};

struct SheetPreview {
  std::vector<Sheet> sheets;
  // {"sheets":[{"name","rowCount","colCount","truncated","cells":[
  //   {"rowIndex","colIndex","display","valueType"}]}]}, written without a DOM.
  std::string to_json_text() const;
};

core::Result<SheetPreview, PreviewError> decode_workbook(std::span<const std::uint8_t> bytes);

}  // namespace ostrel::archive
