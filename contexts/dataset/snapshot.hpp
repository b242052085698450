#pragma once
// The read model of one dataset for the UI: the library list, the whole
// content of the dataset, and every record value both as stored and as
// display text. Built fresh on every call; nothing is paged or cached.
#include <map>
#include <string>
#include <vector>

#include "contexts/dataset/library.hpp"
#include "contexts/dataset/state.hpp"

namespace ostrel::dataset {

struct Snapshot {
  std::vector<LibraryRef> datasets;
  std::string active_dataset_id;
  std::vector<Json> groups;
  std::vector<Json> objects;
  std::map<std::string, std::vector<Json>> fields_by_object;   // field entries
  std::map<std::string, std::vector<Json>> records_by_object;  // {id, rawValues, values}
  std::map<std::string, Json> views_by_object;
  std::uint64_t revision = 0;
  Json last_import = nullptr;
};

// The snapshot of a loaded state; `catalog` is the library list to show.
Snapshot build_snapshot(const State& state, std::string_view dataset_id,
                        std::vector<LibraryRef> catalog);

// The snapshot as one JSON object, every object's members in byte order.
Json snapshot_json(Snapshot snapshot);

// The text the UI shows for one stored value of `field` (none: nullptr).
// Never fails.
std::string display_field_value(const State& state, const Field* field, const Json& value);

}  // namespace ostrel::dataset
