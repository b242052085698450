#pragma once
// Display names: the name check and names made unique by a counter suffix.
#include <span>
#include <string>
#include <string_view>

#include "contexts/dataset/state.hpp"

namespace ostrel::dataset::names {

inline constexpr std::size_t kMaxNameScalars = 120;

// Trims Unicode white space; refuses ("DATASET_NAME_INVALID") an empty result,
// more than 120 scalar values, or a scalar below U+0020 or in U+007F..U+009F.
Result<std::string> name(std::string_view wanted);

// The checked name, or, when its trimmed lower-case form is taken by one of
// `existing` (also trimmed and lower-cased), the first free "base (k)" for
// k = 2, 3, ... with the base cut so the whole stays within 120 scalars.
Result<std::string> unique_name(std::string_view wanted, std::span<const std::string> existing);

}  // namespace ostrel::dataset::names
