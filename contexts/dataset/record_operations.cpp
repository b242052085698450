/*
 * Carries out record and view operations, given as JSON, on a State edited in place. An operation
 * reads its members, checks them and then writes; writes already made are not rolled back here
 * when a later step fails. A new record is completed and checked by new_record_values, a change is
 * merged over the stored values and checked as a whole, and a batch is a run of such changes.
 * Removal looks for references in record values and in relation edges before it erases.
 */
#include "contexts/dataset/record_operations.hpp"

#include <algorithm>
#include <unordered_set>

#include "contexts/dataset/engine.hpp"
#include "contexts/dataset/operation_input.hpp"
#include "contexts/dataset/relations.hpp"
#include "contexts/dataset/typed_values.hpp"
#include "contexts/dataset/views.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::dataset::record_operations {
namespace {

const DatasetError kValuesInvalid = DatasetErrorCode::ValuesInvalid;
const DatasetError kRecordUnknown = DatasetErrorCode::RecordUnknown;
const DatasetError kViewInvalid = DatasetErrorCode::ViewInvalid;

constexpr std::string_view kViewKeys[] = {"sort",        "mode",         "page",
                                          "search",      "filters",      "pageSize",
                                          "selectedIds", "groupFieldId", "columnSettings"};

// Null only when the member is missing; an explicit JSON null still gives a pointer. The pointer
// reaches into `op`.
const Json* values_of(const Json& op) {
  auto it = op.find("values");
  return it == op.end() ? nullptr : &*it;
}

}  // namespace

// The order matters: defaults and system values go in first, so the required check sees the
// completed record and not just what the caller gave. The nullopt says that no stored record is
// being changed.
Result<Json> new_record_values(State& s, const std::string& object_id, const std::string& id,
                               Json values, const fields::UniqueIndex& unique) {
  OSTREL_TRY_VOID(fields::add_defaults(s, object_id, values));
  OSTREL_TRY_VOID(system_values(s, object_id, id, values));
  OSTREL_TRY_VOID(require_editable_values(s.fields, object_id, values));
  OSTREL_TRY_VOID(fields::check_record(s, object_id, values, std::nullopt, unique));
  return values;
}

Status add(State& s, const Json& op) {
  std::string object_id = OSTREL_TRY(required(op, "objectId"));
  if (!find_object(s, object_id)) return core::fail(DatasetErrorCode::ObjectUnknown);
  const Json* raw = values_of(op);
  if (!raw) return core::fail(kValuesInvalid);
  Json typed = OSTREL_TRY(typed_values(s, object_id, *raw));
  std::string id;
  // A given id is kept only when it parses as a UUID; a missing or malformed one, such as "row-1",
  // is replaced by a fresh id without an error.
  if (const std::string* given = string_member(op, "id"); given && core::parse_uuid(*given)) {
    id = *given;
  } else {
    id = OSTREL_TRY(fresh_id());
  }
  // Ids are compared across all objects, so a record of another object also blocks the id.
  for (const Record& r : s.records) {
    if (r.id == id) return core::fail(DatasetErrorCode::RecordDuplicate);
  }
  fields::UniqueIndex unique(s, object_id);
  Json values = OSTREL_TRY(new_record_values(s, object_id, id, std::move(typed), unique));
  Record record{id, object_id, std::move(values)};
  const std::string* position = string_member(op, "position");
  if (position && *position == "end") {
    s.records.push_back(std::move(record));
  } else {
    s.records.insert(s.records.begin(), std::move(record));
  }
  return {};
}

Status update(State& s, const Json& op) {
  std::string object_id = OSTREL_TRY(required(op, "objectId"));
  std::string id = OSTREL_TRY(required(op, "id"));
  const Json* raw = values_of(op);
  if (!raw) return core::fail(kValuesInvalid);
  Json values = OSTREL_TRY(typed_values(s, object_id, *raw));
  std::vector<std::string> stamped = fields::modified_time_fields(s, object_id);
  std::string now;
  if (!stamped.empty()) now = OSTREL_TRY(utc_now());
  auto it = std::find_if(s.records.begin(), s.records.end(),
                         [&](const Record& r) { return r.id == id && r.object_id == object_id; });
  if (it == s.records.end()) return core::fail(kRecordUnknown);
  // Given keys replace stored ones and the rest stay: {a: 1, b: 2} changed by {b: 3} gives {a: 1,
  // b: 3}. The checks run on this merged copy, so a required field left out of the operation
  // passes if the record already has it.
  Json merged = it->values.is_object() ? it->values : Json::object();
  for (auto& [key, v] : values.items()) merged[key] = v;
  OSTREL_TRY_VOID(require_editable_values(s.fields, object_id, merged));
  fields::UniqueIndex unique(s, object_id);
  OSTREL_TRY_VOID(fields::check_record(s, object_id, merged, id, unique));
  // Stamped last, so a value the operation gave for such a field is overwritten. The record itself
  // is replaced only after the checks have passed.
  for (const std::string& field : stamped) merged[field] = now;
  it->values = std::move(merged);
  return {};
}

Status batch(State& s, const Json& op) {
  const DatasetError invalid = DatasetErrorCode::RecordsInvalid;
  auto ids = op.find("ids");
  if (ids == op.end() || !ids->is_array() || ids->empty() || ids->size() > kMaxBatchRecords) {
    return core::fail(invalid);
  }
  // The whole list is checked before the first update; insert returns false for a repeated id,
  // which refuses the batch.
  std::unordered_set<std::string> seen;
  for (const Json& id : *ids) {
    if (!id.is_string() || !seen.insert(id.get<std::string>()).second) return core::fail(invalid);
  }
  auto member = [&](const char* key) {
    auto it = op.find(key);
    return it == op.end() ? Json(nullptr) : *it;
  };
  for (const Json& id : *ids) {
    Json one = Json{{"type", "record.update"},
                    {"objectId", member("objectId")},
                    {"id", id},
                    {"values", member("values")}};
    // A null "values" is no object: the update refuses it as missing values.
    if (one["values"].is_null()) one.erase("values");
    // Each update works on the state the earlier ones left and builds its own unique index from
    // it. A failure stops the run, with the updates before it already in `s`.
    OSTREL_TRY_VOID(update(s, one));
  }
  return {};
}

Status remove(State& s, const Json& op) {
  std::string object_id = OSTREL_TRY(required(op, "objectId"));
  auto ids = op.find("ids");
  if (ids == op.end() || !ids->is_array()) return core::fail(DatasetErrorCode::RecordIdsInvalid);
  std::unordered_set<std::string> own;
  for (const Record& r : s.records) {
    if (r.object_id == object_id) own.insert(r.id);
  }
  std::unordered_set<std::string> gone;
  for (const Json& id : *ids) {
    if (!id.is_string() || !own.contains(id.get_ref<const std::string&>())) {
      return core::fail(kRecordUnknown);
    }
    gone.insert(id.get<std::string>());
  }
  // An empty list succeeds without scanning or changing anything.
  if (gone.empty()) return {};
  const DatasetError referenced = DatasetErrorCode::RecordReferenced;
  // Records of every object are searched, those to be removed included: a record that points to
  // another in the same list still blocks the removal.
  for (const Record& r : s.records) {
    if (!r.values.is_object()) continue;
    for (const auto& [key, value] : r.values.items()) {
      for (const std::string& id : gone) {
        if (references_record(value, object_id, id)) return core::fail(referenced);
      }
    }
  }
  OSTREL_TRY_VOID(ensure_auto_counters(s));
  // Relation links are kept as edges and not in record values, so the scan above can't see them.
  for (const std::string& id : gone) {
    if (relations::references_record(s, object_id, id)) return core::fail(referenced);
  }
  std::erase_if(s.records,
                [&](const Record& r) { return r.object_id == object_id && gone.contains(r.id); });
  return {};
}

Status patch_view(State& s, const Json& op) {
  std::string object_id = OSTREL_TRY(required(op, "objectId"));
  if (!find_object(s, object_id)) return core::fail(DatasetErrorCode::ObjectUnknown);
  auto patch = op.find("patch");
  if (patch == op.end() || !patch->is_object()) return core::fail(kViewInvalid);
  for (const auto& [key, v] : patch->items()) {
    if (std::find(std::begin(kViewKeys), std::end(kViewKeys), key) == std::end(kViewKeys)) {
      return core::fail(kViewInvalid);
    }
  }
  auto cs = patch->find("columnSettings");
  OSTREL_TRY_VOID(validate_column_settings(s, object_id, cs == patch->end() ? nullptr : &*cs));
  // default_view() is stored only when the object has no view yet; an existing one is patched as
  // it is.
  Json& view = s.views.try_emplace(object_id, default_view()).first->second;
  if (!view.is_object()) return core::fail(kViewInvalid);
  for (const auto& [key, value] : patch->items()) {
    if (key != "columnSettings") {
      view[key] = value;
      continue;
    }
    // operator[] creates a missing member as null, which the next line turns into an object. The
    // same step repeats below for the mode and the part.
    Json& stored = view["columnSettings"];
    if (stored.is_null()) stored = Json::object();
    if (!stored.is_object()) return core::fail(kViewInvalid);
    for (const auto& [mode, settings] : value.items()) {
      Json& entry = stored[mode];
      if (entry.is_null()) entry = Json::object();
      if (!entry.is_object()) return core::fail(kViewInvalid);
      // Merging goes down to single fields, except for "order", which is replaced whole. Settings
      // {f1: 100} patched with {f2: 80} keep both, while order [f1, f2] patched with [f2, f1]
      // becomes [f2, f1].
      for (const auto& [part, content] : settings.items()) {
        if (part == "order") {
          entry["order"] = content;
          continue;
        }
        Json& into = entry[part];
        if (into.is_null()) into = Json::object();
        if (!into.is_object()) return core::fail(kViewInvalid);
        for (const auto& [field, v] : content.items()) into[field] = v;
      }
    }
  }
  return {};
}

}  // namespace ostrel::dataset::record_operations
