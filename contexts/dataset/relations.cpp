/*
 * Keeps two-way relations between objects as one definition, which joins a field on each side,
 * plus edges that pair record ids. Readers resolve a field id to its definition and side, then
 * read the edges from that side; ValuesIndex does that work once for many lookups. Writers change
 * fields, definitions or edges in place, and update and mutate then run validate() on the result
 * instead of repeating its rules. Links live only in the edges: a value stored in a record under a
 * relation field makes the state invalid.
 */
#include "contexts/dataset/relations.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "contexts/dataset/fields.hpp"
#include "contexts/dataset/names.hpp"
#include "contexts/dataset/operation_input.hpp"
#include "contexts/dataset/views.hpp"

namespace ostrel::dataset::relations {
namespace {

// The side matters to callers because it decides which object, field and many-flag of the
// definition are the field's own. `from_side` is written only on a match.
const Definition* find_definition(const State& state, std::string_view field_id, bool& from_side) {
  for (const Definition& d : state.relations) {
    if (d.from_field_id == field_id) {
      from_side = true;
      return &d;
    }
    if (d.to_field_id == field_id) {
      from_side = false;
      return &d;
    }
  }
  return nullptr;
}

}  // namespace

Status validate(const State& state) {
  const DatasetError bad_state = DatasetErrorCode::RelationStateInvalid;
  if (state.relations.empty()) {
    if (!state.relation_edges.empty()) return core::fail(bad_state);
    return {};
  }
  // record id -> object ids holding a record of that id
  std::unordered_multimap<std::string_view, std::string_view> records;
  // A multimap, because records of different objects may share an id here; a lookup therefore goes
  // by id and then by object. The views point into `state`, which stays unchanged during the
  // check.
  for (const Record& r : state.records) records.emplace(r.id, r.object_id);
  auto record_of = [&](std::string_view id, std::string_view object) {
    auto [lo, hi] = records.equal_range(id);
    for (auto it = lo; it != hi; ++it) {
      if (it->second == object) return true;
    }
    return false;
  };
  // A side holds when its object exists, the field belongs to that object with kind "relation",
  // and no record of the object has a value under it, not even null: contains() looks at the key
  // alone.
  auto side_ok = [&](const std::string& object_id, const std::string& field_id) {
    if (!find_object(state, object_id)) return false;
    bool field = false;
    for (const Field& f : state.fields) {
      if (f.id == field_id && f.object_id == object_id && f.kind == "relation") field = true;
    }
    if (!field) return false;
    for (const Record& r : state.records) {
      if (r.object_id == object_id && r.values.is_object() && r.values.contains(field_id)) {
        return false;
      }
    }
    return true;
  };
  std::unordered_map<std::string_view, const Definition*> ids;
  std::unordered_set<std::string_view> field_ids;
  for (const Definition& d : state.relations) {
    if (d.id.empty() || !ids.emplace(d.id, &d).second) return core::fail(bad_state);
    // Both ends go into one set, so a field can't serve two relations, nor both ends of the same
    // one. A state that passes gives each relation field one definition and one side.
    if (!field_ids.insert(d.from_field_id).second || !field_ids.insert(d.to_field_id).second) {
      return core::fail(bad_state);
    }
    if (!side_ok(d.from_object_id, d.from_field_id) || !side_ok(d.to_object_id, d.to_field_id)) {
      return core::fail(bad_state);
    }
  }
  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> seen;
  std::map<std::pair<std::string_view, std::string_view>, int> from_count, to_count;
  for (const Edge& e : state.relation_edges) {
    auto it = ids.find(e.relation_id);
    if (it == ids.end()) return core::fail(bad_state);
    const Definition& d = *it->second;
    if (!seen.emplace(e.relation_id, e.from_record_id, e.to_record_id).second) {
      return core::fail(DatasetErrorCode::RelationDuplicate);
    }
    if (!record_of(e.from_record_id, d.from_object_id) ||
        !record_of(e.to_record_id, d.to_object_id)) {
      return core::fail(DatasetErrorCode::RelationRecordInvalid);
    }
    // Counts the edges each record has on its side so far. With from_many false and to_many true,
    // edges a-x and b-x pass (a 1, b 1, x 2), but a further edge a-y brings a to 2 and fails.
    int from = ++from_count[{e.relation_id, e.from_record_id}];
    int to = ++to_count[{e.relation_id, e.to_record_id}];
    if ((!d.from_many && from > 1) || (!d.to_many && to > 1)) {
      return core::fail(DatasetErrorCode::RelationCardinality);
    }
  }
  return {};
}

Status validate_changed_values(const State& state, std::string_view object_id,
                               const std::vector<std::string>& record_ids) {
  std::vector<std::string_view> endpoints;
  // A relation from an object to itself adds both its fields, hence two separate tests.
  for (const Definition& d : state.relations) {
    if (d.from_object_id == object_id) endpoints.push_back(d.from_field_id);
    if (d.to_object_id == object_id) endpoints.push_back(d.to_field_id);
  }
  if (endpoints.empty() || record_ids.empty()) return {};
  std::unordered_set<std::string_view> changed(record_ids.begin(), record_ids.end());
  for (const Record& r : state.records) {
    if (r.object_id != object_id || !changed.contains(r.id) || !r.values.is_object()) continue;
    for (std::string_view field : endpoints) {
      if (r.values.contains(std::string(field)))
        return core::fail(DatasetErrorCode::RelationStateInvalid);
    }
  }
  return {};
}

// The answer is written from the viewpoint of the given field. For a relation with from_many true
// and to_many false, the from field shows multiple true and inverseMultiple false, and the to
// field shows them swapped. A missing inverse field gives an empty label.
Json projection(const State& state, std::string_view field_id) {
  bool from_side = false;
  const Definition* d = find_definition(state, field_id, from_side);
  if (!d) return nullptr;
  const std::string& other_field = from_side ? d->to_field_id : d->from_field_id;
  const Field* inverse = find_field(state, other_field);
  return Json{{"id", d->id},
              {"targetObjectId", from_side ? d->to_object_id : d->from_object_id},
              {"inverseFieldId", other_field},
              {"inverseLabel", inverse ? inverse->label : std::string()},
              {"multiple", from_side ? d->from_many : d->to_many},
              {"inverseMultiple", from_side ? d->to_many : d->from_many},
              {"link", true},
              {"unlink", true},
              {"commitMode", "immediate"}};
}

Json values(const State& state, std::string_view field_id, std::string_view record_id) {
  bool from_side = false;
  const Definition* d = find_definition(state, field_id, from_side);
  if (!d) return nullptr;
  const std::string& other_object = from_side ? d->to_object_id : d->from_object_id;
  bool many = from_side ? d->from_many : d->to_many;
  Json links = Json::array();
  // Edges are read in stored order, so on a side that isn't many the earliest stored edge wins and
  // the scan ends there.
  for (const Edge& e : state.relation_edges) {
    if (e.relation_id != d->id) continue;
    const std::string& own = from_side ? e.from_record_id : e.to_record_id;
    if (own != record_id) continue;
    links.push_back(Json{{"objectId", other_object},
                         {"recordId", from_side ? e.to_record_id : e.from_record_id}});
    if (!many) break;
  }
  if (many) return links;
  return links.empty() ? Json(nullptr) : links[0];
}

namespace {

// Joins the parts into one key, with a different byte for each side. The side is needed since, in
// a relation from an object to itself, one record can be the from end of some edges and the to end
// of others.
std::string link_key(std::string_view relation_id, bool from, std::string_view record_id) {
  std::string key(relation_id);
  key += from ? '\x01' : '\x02';
  key += record_id;
  return key;
}

}  // namespace

ValuesIndex::ValuesIndex(const State& state) {
  for (const Definition& d : state.relations) {
    // The first definition naming a field decides, from side before to side.
    fields_.try_emplace(d.from_field_id, Side{&d, true});
    fields_.try_emplace(d.to_field_id, Side{&d, false});
  }
  // Each edge is entered twice, so both directions take one lookup. Edge a-x of relation r puts x
  // under the key of r, from side, a, and puts a under the key of r, to side, x. The pointers go
  // to the edges' own strings and would dangle if the edge list were reallocated.
  for (const Edge& e : state.relation_edges) {
    links_[link_key(e.relation_id, true, e.from_record_id)].push_back(&e.to_record_id);
    links_[link_key(e.relation_id, false, e.to_record_id)].push_back(&e.from_record_id);
  }
}

Json ValuesIndex::values(std::string_view field_id, std::string_view record_id) const {
  auto it = fields_.find(field_id);
  if (it == fields_.end()) return nullptr;
  const Definition& d = *it->second.definition;
  bool from = it->second.from;
  const std::string& other_object = from ? d.to_object_id : d.from_object_id;
  bool many = from ? d.from_many : d.to_many;
  Json links = Json::array();
  if (auto found = links_.find(link_key(d.id, from, record_id)); found != links_.end()) {
    for (const std::string* other : found->second) {
      links.push_back(Json{{"objectId", other_object}, {"recordId", *other}});
      if (!many) break;
    }
  }
  if (many) return links;
  return links.empty() ? Json(nullptr) : links[0];
}

// An edge carries no object ids, so its definition is looked up to tell which object each end
// belongs to. A record id that matches on the side of another object doesn't count.
bool references_record(const State& state, std::string_view object_id, std::string_view record_id) {
  for (const Edge& e : state.relation_edges) {
    for (const Definition& d : state.relations) {
      if (d.id != e.relation_id) continue;
      if ((d.from_object_id == object_id && e.from_record_id == record_id) ||
          (d.to_object_id == object_id && e.to_record_id == record_id)) {
        return true;
      }
    }
  }
  return false;
}

bool is_endpoint(const State& state, std::string_view field_id) {
  for (const Definition& d : state.relations) {
    if (d.from_field_id == field_id || d.to_field_id == field_id) return true;
  }
  return false;
}

namespace {

const DatasetError kConfigInvalid = DatasetErrorCode::RelationConfigInvalid;

Field relation_field(std::string id, std::string object_id, std::string label) {
  Field f;
  f.id = std::move(id);
  f.object_id = std::move(object_id);
  f.label = std::move(label);
  f.kind = "relation";
  return f;
}

// A missing flag is an error and is not read as false, so an operation has to state both
// many-flags.
Result<bool> flag(const Json& relation, const char* key) {
  auto it = relation.find(key);
  if (it == relation.end() || !it->is_boolean()) return core::fail(kConfigInvalid);
  return it->get<bool>();
}

// The same search as find_definition, with a result that can be changed in place. Adding or
// erasing relations can invalidate the pointer.
Definition* definition_of(State& state, std::string_view field_id, bool& from_side) {
  for (Definition& d : state.relations) {
    if (d.from_field_id == field_id) {
      from_side = true;
      return &d;
    }
    if (d.to_field_id == field_id) {
      from_side = false;
      return &d;
    }
  }
  return nullptr;
}

}  // namespace

// The state isn't touched until the fields are inserted near the end; until then both fields and
// the definition are local, so a failed check leaves no half relation behind.
Status create(State& state, const Json& op) {
  std::string object_id = OSTREL_TRY(required(op, "objectId"));
  auto rel = op.find("relation");
  if (rel == op.end() || !rel->is_object()) return core::fail(kConfigInvalid);
  std::string target = OSTREL_TRY(required(*rel, "targetObjectId"));
  if (!find_object(state, object_id) || !find_object(state, target)) {
    return core::fail(DatasetErrorCode::RelationTargetInvalid);
  }
  if (auto r = op.find("required"); r != op.end() && *r == true) return core::fail(kConfigInvalid);
  if (auto d = op.find("defaultValue"); d != op.end() && !d->is_null()) {
    return core::fail(kConfigInvalid);
  }
  bool many = OSTREL_TRY(flag(*rel, "multiple"));
  bool inverse_many = OSTREL_TRY(flag(*rel, "inverseMultiple"));
  std::string label = OSTREL_TRY(required_name(op, "label"));
  Field from = relation_field(OSTREL_TRY(fresh_id()), object_id, label);
  OSTREL_TRY_VOID(fields::patch_definition(from, op));
  auto hidden = op.find("hidden");
  from.hidden = hidden != op.end() && *hidden == true;
  std::string inverse_label = OSTREL_TRY(required_name(*rel, "inverseLabel"));
  Field to = relation_field(OSTREL_TRY(fresh_id()), target, inverse_label);
  // Built before the fields are moved into the state, since it copies their ids.
  Definition d{OSTREL_TRY(fresh_id()), object_id, from.id, many, target, to.id, inverse_many};
  if (const std::string* after = string_member(op, "afterId")) {
    auto it = std::find_if(state.fields.begin(), state.fields.end(), [&](const Field& f) {
      return f.id == *after && f.object_id == object_id;
    });
    if (it == state.fields.end()) return core::fail(DatasetErrorCode::FieldUnknown);
    state.fields.insert(it + 1, std::move(from));
  } else {
    state.fields.push_back(std::move(from));
  }
  state.fields.push_back(std::move(to));
  state.relations.push_back(std::move(d));
  return {};
}

Status update(State& state, const Json& op) {
  std::string id = OSTREL_TRY(required(op, "id"));
  bool from_side = false;
  Definition* stored = definition_of(state, id, from_side);
  if (!stored) return core::fail(DatasetErrorCode::RelationUnknown);
  // The flags are changed on a copy, which replaces the stored definition only after the field
  // checks below have passed.
  Definition changed = *stored;
  if (auto rel = op.find("relation"); rel != op.end()) {
    std::string target = OSTREL_TRY(required(*rel, "targetObjectId"));
    // The target has to be given again, but only as a match: for a field on the to side it is
    // compared with the from object.
    if (target != (from_side ? changed.to_object_id : changed.from_object_id)) {
      return core::fail(DatasetErrorCode::RelationTargetImmutable);
    }
    // "multiple" speaks of the edited field's side and "inverseMultiple" of the other. When the
    // edited field is the to field, multiple true sets to_many.
    bool many = OSTREL_TRY(flag(*rel, "multiple"));
    bool inverse_many = OSTREL_TRY(flag(*rel, "inverseMultiple"));
    (from_side ? changed.from_many : changed.to_many) = many;
    (from_side ? changed.to_many : changed.from_many) = inverse_many;
    std::string inverse_label = OSTREL_TRY(required_name(*rel, "inverseLabel"));
    const std::string& other = from_side ? changed.to_field_id : changed.from_field_id;
    auto it = std::find_if(state.fields.begin(), state.fields.end(),
                           [&](const Field& f) { return f.id == other; });
    if (it == state.fields.end()) return core::fail(DatasetErrorCode::RelationUnknown);
    it->label = std::move(inverse_label);
  }
  const std::string* object_id = string_member(op, "objectId");
  auto field = std::find_if(state.fields.begin(), state.fields.end(), [&](const Field& f) {
    return object_id && f.id == id && f.object_id == *object_id;
  });
  if (field == state.fields.end()) return core::fail(DatasetErrorCode::FieldUnknown);
  OSTREL_TRY_VOID(fields::patch_definition(*field, op));
  // Tested on the patched field, so it covers what was stored as well as what the patch set.
  if (field->required || !field->default_value.is_null()) return core::fail(kConfigInvalid);
  *stored = changed;
  // Narrowing a side from many to one is settled here: if a from record still has two edges when
  // from_many turns false, the edge count refuses it.
  return validate(state);
}

Result<bool> remove(State& state, const std::string& field_id) {
  bool from_side = false;
  Definition* d = definition_of(state, field_id, from_side);
  if (!d) return false;
  for (const Edge& e : state.relation_edges) {
    if (e.relation_id == d->id) return core::fail(DatasetErrorCode::RelationInUse);
  }
  // A copy, because `d` points into state.relations, and the erase below moves elements within
  // that vector while the comparison still needs the id.
  Definition gone = *d;
  for (auto [object, field] : {std::pair{&gone.from_object_id, &gone.from_field_id},
                               std::pair{&gone.to_object_id, &gone.to_field_id}}) {
    auto view = state.views.find(*object);
    if (view != state.views.end()) forget_field(view->second, *field);
  }
  std::erase_if(state.fields, [&](const Field& f) {
    return f.id == gone.from_field_id || f.id == gone.to_field_id;
  });
  std::erase_if(state.relations, [&](const Definition& x) { return x.id == gone.id; });
  return true;
}

Status mutate(State& state, const Json& op) {
  // A missing or unreadable revision counts as a conflict, the same as a stale one, so the caller
  // has to name the current revision to change a link.
  auto expected = op.find("expectedRevision");
  if (expected == op.end() || !as_count(*expected) || *as_count(*expected) != state.revision) {
    return core::fail(DatasetErrorCode::RelationRevisionConflict);
  }
  std::string field_id = OSTREL_TRY(required(op, "fieldId"));
  bool from_side = false;
  Definition* d = definition_of(state, field_id, from_side);
  if (!d) return core::fail(DatasetErrorCode::RelationUnknown);
  const std::string& own_object = from_side ? d->from_object_id : d->to_object_id;
  const std::string& other_object = from_side ? d->to_object_id : d->from_object_id;
  const DatasetError target = DatasetErrorCode::RelationTargetInvalid;
  if (OSTREL_TRY(required(op, "relationId")) != d->id) return core::fail(target);
  if (OSTREL_TRY(required(op, "objectId")) != own_object) return core::fail(target);
  std::string record_id = OSTREL_TRY(required(op, "recordId"));
  std::string target_record_id = OSTREL_TRY(required(op, "targetRecordId"));
  bool own = false, other = false;
  for (const Record& r : state.records) {
    own = own || (r.id == record_id && r.object_id == own_object);
    other = other || (r.id == target_record_id && r.object_id == other_object);
  }
  if (!own || !other) return core::fail(DatasetErrorCode::RelationRecordInvalid);
  // Edges are stored from-to whichever side the operation names. Through the to field, record x
  // and target a become the edge a-x, so the same edge is found from either side.
  Edge edge{d->id, from_side ? record_id : target_record_id,
            from_side ? target_record_id : record_id};
  auto found = std::find(state.relation_edges.begin(), state.relation_edges.end(), edge);
  auto type = op.find("type");
  if (type != op.end() && *type == "relation.link") {
    if (found != state.relation_edges.end()) return core::fail(DatasetErrorCode::RelationDuplicate);
    state.relation_edges.push_back(std::move(edge));
  } else {
    if (found == state.relation_edges.end()) {
      return core::fail(DatasetErrorCode::RelationEdgeUnknown);
    }
    state.relation_edges.erase(found);
  }
  // Linking doesn't test the many-flags itself: a second edge on a side that takes one is found
  // here, with the new edge already counted.
  return validate(state);
}

}  // namespace ostrel::dataset::relations
