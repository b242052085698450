#include "contexts/dataset/relations.hpp"

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace ostrel::dataset::relations {
namespace {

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
  const Error bad_state = "DATASET_RELATION_STATE_INVALID";
  if (state.relations.empty()) {
    if (!state.relation_edges.empty()) return core::fail(bad_state);
    return {};
  }
  // record id -> object ids holding a record of that id
  std::unordered_multimap<std::string_view, std::string_view> records;
  for (const Record& r : state.records) records.emplace(r.id, r.object_id);
  auto record_of = [&](std::string_view id, std::string_view object) {
    auto [lo, hi] = records.equal_range(id);
    for (auto it = lo; it != hi; ++it) {
      if (it->second == object) return true;
    }
    return false;
  };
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
      return core::fail(Error("DATASET_RELATION_DUPLICATE"));
    }
    if (!record_of(e.from_record_id, d.from_object_id) ||
        !record_of(e.to_record_id, d.to_object_id)) {
      return core::fail(Error("DATASET_RELATION_RECORD_INVALID"));
    }
    int from = ++from_count[{e.relation_id, e.from_record_id}];
    int to = ++to_count[{e.relation_id, e.to_record_id}];
    if ((!d.from_many && from > 1) || (!d.to_many && to > 1)) {
      return core::fail(Error("DATASET_RELATION_CARDINALITY"));
    }
  }
  return {};
}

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

}  // namespace ostrel::dataset::relations
