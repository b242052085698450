#pragma once
// Raw values for an object's records turned into stored values by field
// kind. This module types the kinds that need no view of other records or
// attachments: "text", "long-text", "date", "number", "select", "status",
// "multi-select" and "boolean"; a value for a field of any other kind is
// refused with "DATASET_FIELD_KIND_UNSUPPORTED".
#include <string_view>

#include "contexts/dataset/state.hpp"

namespace ostrel::dataset {

// `values` must be an object ("DATASET_VALUES_INVALID"). Each member names a
// field of the object ("DATASET_FIELD_UNKNOWN") that is writable
// ("DATASET_FIELD_READ_ONLY") and not a relation field
// ("DATASET_RELATION_OPERATION_REQUIRED"). Null and "" become null. The first
// error ends the call.
Result<Json> typed_values(const State& state, std::string_view object_id, const Json& values);

}  // namespace ostrel::dataset
