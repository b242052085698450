#pragma once
// Loading the content of one stored dataset into its normal form.
#include "contexts/dataset/state.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::dataset {

inline constexpr std::uint64_t kMaxAttachmentReadBytes = 10485760;

// Reads the state row and normalises it in memory (nothing is written):
// relation checks, option lists of select kinds, read-only flags of fields
// whose kind holds no values (relation endpoints aside), title flags of role
// objects' "title"/"name" fields, a default view per object and default
// column settings in views without any. "DATASET_STATE_INVALID" for a missing
// or unreadable row, "DATASET_VIEW_INVALID" for a view that is not an object;
// relation and option codes pass through.
Result<State> read_state(core::Database& db);

// The in-memory part of read_state, on a state read from its text.
Status normalize_state(State& state);

// normalize_state without the relation checks, for a state that has just
// passed them.
Status normalize_fields_and_views(State& state);

}  // namespace ostrel::dataset
