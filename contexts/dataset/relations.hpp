#pragma once
// Relations between objects: the invariants a stored state keeps, and the
// read-side projections the snapshot shows.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "contexts/dataset/state.hpp"

namespace ostrel::dataset::relations {

// First failure, in this order: per relation "DATASET_RELATION_STATE_INVALID"
// (empty or repeated id, a field id serving twice, a missing object or
// relation field, a record value under a relation field); per edge
// "DATASET_RELATION_STATE_INVALID" (unknown relation),
// "DATASET_RELATION_DUPLICATE", "DATASET_RELATION_RECORD_INVALID",
// "DATASET_RELATION_CARDINALITY".
Status validate(const State& state);

// validate() for a state that passed it and since had only the values of
// the records `record_ids` of object `object_id` changed: nothing else can
// have broken, so only those records are checked for a value under a
// relation field of their side ("DATASET_RELATION_STATE_INVALID").
Status validate_changed_values(const State& state, std::string_view object_id,
                               const std::vector<std::string>& record_ids);

// The first relation naming `field_id` on either side (the from side when on
// both), described from that side; null when none.
Json projection(const State& state, std::string_view field_id);

// The links of `record_id` through `field_id`: an array on a many side, else
// the first link or null; null when the field is in no relation.
Json values(const State& state, std::string_view field_id, std::string_view record_id);

// values() for many records at once: the edges indexed by relation side and
// record, in stored order. Holds pointers into `state`, which must outlive it
// unchanged.
class ValuesIndex {
 public:
  explicit ValuesIndex(const State& state);
  Json values(std::string_view field_id, std::string_view record_id) const;

 private:
  struct Side {
    const Definition* definition;
    bool from;
  };
  std::unordered_map<std::string_view, Side> fields_;
  // (relation id, side, record id) -> linked records on the other side
  std::unordered_map<std::string, std::vector<const std::string*>> links_;
};

// True when an edge names the record on its object's side.
bool references_record(const State& state, std::string_view object_id, std::string_view record_id);

// "field.add" of kind "relation": the field on the operation's object, its
// inverse on relation.targetObjectId, and the definition joining them.
Status create(State& state, const Json& operation);

// "field.update" of a relation field: its definition, the inverse label and
// the two many-flags; the objects never change. Ends with validate().
Status update(State& state, const Json& operation);

// "field.remove" of a field: false (state untouched) when no relation has it
// as an end; "DATASET_RELATION_IN_USE" while the relation links records;
// otherwise both fields, their view traces and the definition go.
Result<bool> remove(State& state, const std::string& field_id);

// "relation.link" / "relation.unlink": adds or removes one edge against the
// expected revision. Ends with validate().
Status mutate(State& state, const Json& operation);

// True when `field_id` is the from or to field of some relation.
bool is_endpoint(const State& state, std::string_view field_id);

}  // namespace ostrel::dataset::relations
