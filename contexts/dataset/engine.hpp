#pragma once
// The operation engine: the only code that changes the content of a
// dataset. One operation, a JSON object tagged by "type", is checked against
// the state and applied to it in place. No input or output of its own.
//
// After a failure the state is undefined: an action may have made part of
// its changes before it failed, and nothing is rolled back here. Callers
// discard the state on failure.
#include <optional>
#include <string>

#include "contexts/dataset/state.hpp"

namespace ostrel::dataset {

// Success carries a value only for "csv.import.commit": its import receipt.
// "DATASET_INPUT_type" without a non-empty string "type",
// "DATASET_ACTION_UNSUPPORTED" for an action name outside the table.
Result<std::optional<Json>> apply(State& state, const std::string& dataset_id,
                                  const Json& operation);

// The display name of the group that takes in the objects of a removed one.
inline constexpr std::string_view kCatchAllGroupName = "未分组";
// The group id that stands for "no group" in operations.
inline constexpr std::string_view kUngrouped = "ungrouped";

}  // namespace ostrel::dataset
