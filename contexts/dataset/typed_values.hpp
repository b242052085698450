#pragma once
// Raw values for an object's records turned into stored values by field
// kind, and the values the system owns: record ids, auto numbers and the
// creation and modification times.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/dataset/state.hpp"

namespace ostrel::dataset {

inline constexpr std::uint64_t kMaxAutoNumberDigits = 12;

// `values` must be an object ("DATASET_VALUES_INVALID"). Each member names a
// field of the object ("DATASET_FIELD_UNKNOWN") that is writable
// ("DATASET_FIELD_READ_ONLY") and not a relation field
// ("DATASET_RELATION_OPERATION_REQUIRED"). Null and "" become null, and so
// does a structured value that holds nothing. The first error ends the call.
Result<Json> typed_values(const State& state, std::string_view object_id, const Json& values);

// Creates the counter of every auto-number field that has none, one past the
// largest number its records carry (or its startAt); never lowers one.
// "DATASET_AUTO_NUMBER_EXHAUSTED".
Status ensure_auto_counters(State& state);

// Fills the id, auto-number, created-time and modified-time values of a new
// record of the object, overwriting what the caller gave, and raises the
// auto-number counters.
Status system_values(State& state, std::string_view object_id, const std::string& record_id,
                     Json& values);

// "DATASET_REQUIRED_FIELD_EMPTY" for the first required, writable field of
// the object whose value is missing, null, blank text or an empty array.
Status require_editable_values(const std::vector<Field>& fields, std::string_view object_id,
                               const Json& values);

// True when the value is, or holds in nested arrays, {"objectId": object,
// "recordId": record}.
bool references_record(const Json& value, std::string_view object_id, std::string_view record_id);

// The current UTC time as 2024-02-29T23:59:59Z; "DATASET_CLOCK_INVALID"
// before 1970.
Result<std::string> utc_now();
// The same text for a count of seconds since 1970.
std::string utc_text(std::int64_t seconds);

}  // namespace ostrel::dataset
