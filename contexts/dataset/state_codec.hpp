#pragma once
// The state text: strict reading and compact writing of State.
//
// Reading refuses the whole text on any breach: not exactly one JSON value
// (white space around it allowed), a 128th level of nesting, a record that is
// not an object, a member name repeated inside a record, a missing required
// member, a value of the wrong type, a negative or fractional number where an
// unsigned 64-bit integer is due. Unknown record members are skipped and lost
// at the next write. Inside text maps and JSON values a repeated name keeps
// its last occurrence. No partial state ever comes out.
//
// Writing gives compact UTF-8 JSON with record members in their fixed order;
// "sourceImport" only when present, "relations" and "relationEdges" only when
// not empty. JSON values are written with their object keys in byte order.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/dataset/state.hpp"

namespace ostrel::dataset {

// nullopt for any unreadable text.
std::optional<State> read_state_text(std::string_view text);

// Fails ("DATASET_SERIALIZATION_FAILED") only on strings that are not UTF-8.
Result<std::string> write_state_text(const State& state);

// The text of each record of a state, index for index; an empty text is one
// still to be written. Lets a state that changed in a few records be written
// again without writing every record afresh.
using RecordTexts = std::vector<std::string>;

// write_state_text, taking the text of each record from `texts` where it is
// there and filling in the rest. `texts` must hold, for every record, its
// current text or nothing; a list of another length is filled anew.
Result<std::string> write_state_text(const State& state, RecordTexts& texts);

// A JSON text holding an array of Definition, read by the Definition rules.
std::optional<std::vector<Definition>> read_relations_text(std::string_view text);

}  // namespace ostrel::dataset
