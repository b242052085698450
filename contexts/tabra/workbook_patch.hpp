#pragma once
// The workbook patch engine: applies a list of cell patches, in order, to an
// xlsx package held in memory and returns the new package. All or nothing:
// the first failure is the only result. Parts no patch touches keep their
// bytes; every non-empty list also drops the calculation chain and asks for
// a full recalculation when the workbook is next opened.
#include <string>
#include <string_view>
#include <vector>

#include "contexts/tabra/patch_error.hpp"
#include "contexts/tabra/patch_records.hpp"

namespace ostrel::tabra::xlsx {

PatchResult<std::string> apply_patches(std::string_view package,
                                       const std::vector<CellPatch>& patches);

// The workbook part with full recalculation on load requested.
std::string request_full_calculation(std::string_view workbook);

}  // namespace ostrel::tabra::xlsx
