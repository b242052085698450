#pragma once
// The view settings object of one object: its default, and the default
// column settings that loading adds to a view without any.
#include "contexts/dataset/state.hpp"

namespace ostrel::dataset {

// {"filters": [], "groupFieldId": null, "mode": "table", "page": 1,
//  "pageSize": 10, "search": "", "selectedIds": [], "sort": null}
Json default_view();

// {"gallery"|"kanban"|"table": {"visibility": V}}, V mapping each field id of
// the object to the negation of its hidden flag.
Json default_column_settings(const Json& visibility);

// Removes a field's traces from a view: its visibility, width and order
// entries in every mode, the filters on it, and sort or grouping by it.
// Members of another JSON type than expected are left alone.
void forget_field(Json& view, const std::string& field_id);

inline constexpr double kMinColumnWidth = 64;
inline constexpr double kMaxColumnWidth = 1200;

// Checks a view patch's "columnSettings" (absent: nullptr) against the
// object's fields and its stored view, changing nothing:
// "DATASET_VIEW_INVALID", "DATASET_FIELD_UNKNOWN" for a visibility key that
// names no field of the object, "DATASET_FIELD_PROTECTED" for hiding a shown
// title field.
Status validate_column_settings(const State& state, std::string_view object_id,
                                const Json* column_settings);

}  // namespace ostrel::dataset
