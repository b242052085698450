#pragma once
// The files the dataset dialogs pick or save: a CSV file read as text, a
// local table file (CSV or XLSX) read as bytes, and CSV text saved whole.
// Each answers compact JSON text for the UI or a code. Reads follow no
// symbolic link and read at most one byte past their limit, so a file that
// grows after its size was checked is refused, not read whole.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "apps/desktop/datasets/dataset_bridge.hpp"

namespace ostrel::desktop::datasets {

inline constexpr std::size_t kPickLimitBytes = 10485760;
inline constexpr std::size_t kExportLimitBytes = 8388608;

// The extension with its ASCII letters lowered; empty when there is none or
// it is not UTF-8.
std::string lower_extension(const std::filesystem::path& path);

// {"name", "text"}: the file decoded from UTF-16 (with its byte order mark)
// or UTF-8 (an opening mark dropped). "DATASET_CSV_UNAVAILABLE",
// "DATASET_CSV_INVALID", "DATASET_CSV_ENCODING_INVALID".
Result<std::string> read_csv_selection(const std::filesystem::path& path);

// {"kind": "table", "name", "bytes": [...]} of a .csv or .xlsx file, its
// bytes unchanged; the error texts are the UI's own messages.
Result<std::string> read_table_selection(const std::filesystem::path& path);

// Writes `text` over `path` through a temporary sibling, flushed, then
// renamed. "DATASET_PATH_INVALID", "DATASET_EXPORT_FAILED".
Status save_csv(const std::filesystem::path& path, std::string_view text);

}  // namespace ostrel::desktop::datasets
