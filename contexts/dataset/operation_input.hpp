#pragma once
// Input helpers of the dataset operations: a required text member, and the
// direction of a one-step move.
#include <string>
#include <string_view>

#include "contexts/dataset/state.hpp"

namespace ostrel::dataset {

// The member's value when it is a string of at least one byte, else
// "DATASET_INPUT_" followed by the key. Not trimmed.
Result<std::string> required(const Json& operation, std::string_view key);

// required(), then the display-name check of names::name (trimmed).
Result<std::string> required_name(const Json& operation, std::string_view key);

// The member's string value, or nullptr.
const std::string* string_member(const Json& operation, std::string_view key);

}  // namespace ostrel::dataset
