#pragma once
// The field kinds, the properties each kind accepts and their value ranges,
// and the option lists of "select", "status" and "multi-select" fields.
#include <span>
#include <string_view>
#include <vector>

#include "contexts/dataset/state.hpp"

namespace ostrel::dataset::fields {

// The 22 kinds a new field may have, "text" to "relation".
std::span<const std::string_view> addable_kinds();
bool is_addable_kind(std::string_view kind);
// The 21 kinds whose values records hold ("relation" and system kinds aside).
bool is_value_kind(std::string_view kind);
// "select", "status", "multi-select".
bool has_options(std::string_view kind);

bool accepts_property(std::string_view kind, std::string_view key);

// Checks every member of `properties` against the kind:
// "DATASET_FIELD_CONFIG_UNSUPPORTED" for a key the kind does not accept or a
// date format outside the six; "DATASET_FIELD_CONFIG_INVALID" for a value
// outside its range or set, min above max, maxSelections below minSelections,
// or properties that are not an object.
Status check_properties(std::string_view kind, const Json& properties);

// The colours an option may carry.
bool is_option_color(std::string_view color);

// Checks and completes an option list in place: labels pass the name check
// and are trimmed; an option without a string "value" gets a new UUID when
// `generate_values`, else its trimmed label; values are 1..512 bytes; labels
// and values are unique; "color" is one of the option colours. On failure the
// list may be partly rewritten; callers keep it only on success.
Status normalize_options(std::vector<Json>& options, bool generate_values);

// The fields a record update of `object_id` stamps with the current time:
// those of that object whose kind is exactly "modified-time", in state order.
std::vector<std::string> modified_time_fields(const State& state, std::string_view object_id);

}  // namespace ostrel::dataset::fields
