#pragma once
// The record and view actions of the operation engine: "record.add",
// "record.update", "record.batch", "record.remove", "view.patch".
#include <string>

#include "contexts/dataset/fields.hpp"
#include "contexts/dataset/state.hpp"

namespace ostrel::dataset::record_operations {

inline constexpr std::size_t kMaxBatchRecords = 256;

Status add(State& state, const Json& operation);
Status update(State& state, const Json& operation);
Status batch(State& state, const Json& operation);
Status remove(State& state, const Json& operation);
Status patch_view(State& state, const Json& operation);

// The values of a new record `id` of the object from its typed values, as
// "record.add" and the CSV import complete them: defaults, system values,
// the required and record checks.
Result<Json> new_record_values(State& state, const std::string& object_id, const std::string& id,
                               Json values, const fields::UniqueIndex& unique);

}  // namespace ostrel::dataset::record_operations
