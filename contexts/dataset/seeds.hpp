#pragma once
// First states of new datasets: the default workspace ("presets"), a small
// example of three tables ("sample"), or the empty dataset (any other kind).
#include <string>
#include <string_view>
#include <vector>

#include "contexts/dataset/state.hpp"

namespace ostrel::dataset {

// The presets as one JSON text: an array of preset objects with "role",
// "name", "icon", "locked", "fields" and "rows".
std::string_view presets_document();

// Builds the presets from `document` ("DATASET_PRESETS_INVALID",
// "DATASET_INPUT_role", "..._name", "..._key", "..._kind", "..._label", "..._id").
Result<State> build_presets(std::string_view document, const std::string& dataset_id);

// The first state for a seed kind: "presets", "sample", or anything else for
// the fresh empty state.
Result<State> build_seed(std::string_view kind, const std::string& dataset_id);

struct SeedField {
  std::string label;
  std::string kind;
  std::vector<std::string> options;  // option labels
};

// Appends one plain object with the given fields and one record per row of
// texts typed by the fields' kinds ("DATASET_SAMPLE_INVALID" for a row whose
// length differs from the field count; typing errors pass through).
Status seed_object(State& state, const std::string& group_id, const std::string& name,
                   const std::vector<SeedField>& fields,
                   const std::vector<std::vector<std::string>>& rows);

}  // namespace ostrel::dataset
