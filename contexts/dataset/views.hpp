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

}  // namespace ostrel::dataset
