#pragma once
// The field kinds, the properties each kind accepts and their value ranges,
// and the option lists of "select", "status" and "multi-select" fields.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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

// Applies the definition members of `patch` (label, description,
// placeholder, required, defaultValue, properties, options) and checks the
// result against the kind. Never touches id, objectId or kind. On failure the
// field is left as it was.
Status patch_definition(Field& field, const Json& patch);

// Stores the field's defaultValue in its typed form. The field stands in for
// the stored definition of its id while the default is typed; `state` is
// given back unchanged.
Status normalize_default(State& state, Field& field);

// The default and every value the object's records hold must pass the field
// as it is about to be stored. Stored values are never rewritten. `state` is
// given back unchanged.
Status validate_definition_values(State& state, const Field& field);

// Adds the typed default of every writable field of the object that has a
// default and no entry in `values` (an entry of null counts as present).
Status add_defaults(const State& state, std::string_view object_id, Json& values);

// The values the object's records hold under its fields marked unique, for
// JSON-equality lookups without scanning the records.
class UniqueIndex {
 public:
  UniqueIndex(const State& state, std::string_view object_id);
  // True when a record other than `excluded` holds a value equal to `value`.
  bool taken(const std::string& field_id, const Json& value,
             std::optional<std::string_view> excluded) const;
  // Records that `record_id` now holds `value` under `field_id`.
  void add(const std::string& field_id, const Json& value, const std::string& record_id);

 private:
  // field id -> value key -> records holding it
  std::unordered_map<std::string, std::unordered_map<std::string, std::vector<std::string>>> held_;
};

// check_value for every field of the object (a missing value counts as
// null), then "DATASET_VALUE_NOT_UNIQUE" for a non-empty value of a unique
// field that another record of the object, `excluded` aside, holds too.
Status check_record(const State& state, std::string_view object_id, const Json& values,
                    std::optional<std::string_view> excluded, const UniqueIndex& unique);

// One stored value against its field: required, minSelections, maxLength,
// min and max, selection counts, option membership.
Status check_value(const Field& field, const Json& value);

// The key under which UniqueIndex files a value: equal keys for JSON-equal
// values.
std::string value_key(const Json& value);

}  // namespace ostrel::dataset::fields
