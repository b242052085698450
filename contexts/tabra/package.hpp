#pragma once
// The unpacked xlsx package: an ordered list of (part name, bytes), one per
// ZIP entry in central-directory order, names unique. Every operation of the
// patch engine reads parts by exact name, replaces bytes in place, or appends
// a new part at the end; unpack and pack are the only ZIP code.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/tabra/patch_error.hpp"

namespace ostrel::tabra::xlsx {

struct Part {
  std::string name;
  std::string bytes;
};
using Parts = std::vector<Part>;

inline constexpr std::uint64_t kEntryBudget = 67'108'864;   // decoded bytes of one part
inline constexpr std::uint64_t kTotalBudget = 268'435'456;  // decoded bytes of all parts

const Part* find_part(const Parts& parts, std::string_view name);
Part* find_part(Parts& parts, std::string_view name);

// Reads every entry, refusing packages beyond the budgets or with a part
// name twice; failures are the zip kind with the reader's message.
PatchResult<Parts> unpack(std::string_view package);

// Writes one deflate (level 6) entry per part, in list order, dated
// 1980-01-01 00:00, mode 0644, without comments.
PatchResult<std::string> pack(const Parts& parts);

}  // namespace ostrel::tabra::xlsx
