/*
 * Applies one tagged JSON operation to a dataset's state in memory. apply() reads the type and
 * hands the operation to a single handler: group and object handlers are here, while fields,
 * records, views, relations and imports have namespaces of their own. A handler finds its target
 * by id, makes its checks and edits the state's vectors in place. The order of groups and objects
 * in those vectors is data too, since moving and reordering swap neighbours.
 */
#include "contexts/dataset/engine.hpp"

#include <algorithm>

#include "contexts/dataset/csv_import.hpp"
#include "contexts/dataset/field_operations.hpp"
#include "contexts/dataset/names.hpp"
#include "contexts/dataset/operation_input.hpp"
#include "contexts/dataset/record_operations.hpp"
#include "contexts/dataset/relations.hpp"

namespace ostrel::dataset {
namespace {

const DatasetError kGroupUnknown = DatasetErrorCode::GroupUnknown;
const DatasetError kObjectUnknown = DatasetErrorCode::ObjectUnknown;
const DatasetError kObjectLocked = DatasetErrorCode::ObjectLocked;

// A null id gives null, so the result of string_member can be passed straight in and a missing id
// is reported as an unknown group. The pointer refers into s.groups, and adding or erasing a group
// invalidates it.
Group* group_of(State& s, const std::string* id) {
  if (!id) return nullptr;
  for (Group& g : s.groups) {
    if (g.id == *id) return &g;
  }
  return nullptr;
}

// Works like group_of, with a pointer into s.objects that does not survive adding or erasing
// objects.
Object* object_of(State& s, const std::string* id) {
  if (!id) return nullptr;
  for (Object& o : s.objects) {
    if (o.id == *id) return &o;
  }
  return nullptr;
}

// A target group named by an operation: "ungrouped" is no group.
Result<std::string> target_group(State& s, const Json& op) {
  std::string id = OSTREL_TRY(required(op, "groupId"));
  // An object outside any group stores an empty group id, so the word used in operations does not
  // enter the state.
  if (id == kUngrouped) return std::string();
  if (!group_of(s, &id)) return core::fail(kGroupUnknown);
  return id;
}

Result<int> direction(const Json& op) {
  auto it = op.find("direction");
  if (it != op.end() && it->is_number_integer()) {
    // The JSON library keeps unsigned and signed integers apart. Each is compared in its own type,
    // because 18446744073709551615 read as a signed 64-bit number would become -1 and pass as a
    // direction.
    if (it->is_number_unsigned()
            ? it->get<std::uint64_t>() == 1
            : (it->get<std::int64_t>() == 1 || it->get<std::int64_t>() == -1)) {
      return static_cast<int>(it->get<std::int64_t>());
    }
  }
  return core::fail(DatasetErrorCode::DirectionInvalid);
}

// `except` is compared by address, so it must point into s.objects; null leaves nothing out. A
// rename passes the object itself, so its present name does not count as taken.
std::vector<std::string> object_names(const State& s, const Object* except) {
  std::vector<std::string> out;
  for (const Object& o : s.objects) {
    if (&o != except) out.push_back(o.name);
  }
  return out;
}

// Names are not compared with those of other groups, so two groups may share one; operations tell
// them apart by id.
Status group_add(State& s, const std::string& dataset_id, const Json& op) {
  std::string id = OSTREL_TRY(fresh_id());
  std::string name = OSTREL_TRY(required_name(op, "name"));
  s.groups.push_back(Group{std::move(id), dataset_id, std::move(name)});
  return {};
}

Status group_rename(State& s, const Json& op) {
  Group* g = group_of(s, string_member(op, "id"));
  if (!g) return core::fail(kGroupUnknown);
  g->name = OSTREL_TRY(required_name(op, "name"));
  return {};
}

Status group_move(State& s, const Json& op) {
  std::string id = OSTREL_TRY(required(op, "id"));
  auto it =
      std::find_if(s.groups.begin(), s.groups.end(), [&](const Group& g) { return g.id == id; });
  if (it == s.groups.end()) return core::fail(kGroupUnknown);
  int step = OSTREL_TRY(direction(op));
  auto index = static_cast<std::ptrdiff_t>(it - s.groups.begin());
  std::ptrdiff_t target = index + step;
  // A step past either end succeeds and changes nothing: with three groups, index 2 and step 1
  // give target 3. The indexes are signed so that 0 minus 1 is -1 and not a huge number.
  if (target < 0 || target >= static_cast<std::ptrdiff_t>(s.groups.size())) return {};
  std::swap(s.groups[static_cast<std::size_t>(index)], s.groups[static_cast<std::size_t>(target)]);
  return {};
}

Status group_remove(State& s, const std::string& dataset_id, const Json& op) {
  std::string id = OSTREL_TRY(required(op, "id"));
  if (!group_of(s, &id)) return core::fail(kGroupUnknown);
  bool members = false;
  for (const Object& o : s.objects) {
    if (o.group_id != id) continue;
    // One locked member protects the whole group. The loop ends before anything is erased, so a
    // refusal leaves the state as it was.
    if (o.locked) return core::fail(DatasetErrorCode::GroupProtected);
    members = true;
  }
  // Erased before the catch-all group is looked up, so a removed catch-all group cannot be picked
  // as the new home of its own members.
  std::erase_if(s.groups, [&](const Group& g) { return g.id == id; });
  if (!members) return {};
  auto catch_all = std::find_if(s.groups.begin(), s.groups.end(),
                                [](const Group& g) { return g.name == kCatchAllGroupName; });
  std::string target;
  if (catch_all != s.groups.end()) {
    target = catch_all->id;
  } else {
    // Made only when there are objects to take in; removing an empty group creates nothing.
    target = OSTREL_TRY(fresh_id());
    s.groups.push_back(Group{target, dataset_id, std::string(kCatchAllGroupName)});
  }
  for (Object& o : s.objects) {
    if (o.group_id == id) o.group_id = target;
  }
  return {};
}

Status object_add(State& s, const Json& op) {
  std::string group = OSTREL_TRY(target_group(s, op));
  std::string id = OSTREL_TRY(fresh_id());
  std::string name = OSTREL_TRY(required(op, "name"));
  std::vector<std::string> taken = object_names(s, nullptr);
  Object o;
  o.id = id;
  o.group_id = std::move(group);
  o.name = OSTREL_TRY(names::unique_name(name, taken));
  if (const std::string* icon = string_member(op, "icon")) o.icon = *icon;
  s.objects.push_back(std::move(o));
  // A new object starts with one text field marked as its title and tied to it by object_id. That
  // is why `id` was copied into the object above and not moved.
  Field title;
  title.label = OSTREL_TRY(required_name(op, "titleFieldLabel"));
  title.id = OSTREL_TRY(fresh_id());
  title.object_id = id;
  title.kind = "text";
  title.title = true;
  s.fields.push_back(std::move(title));
  return {};
}

Status object_rename(State& s, const Json& op) {
  std::string id = OSTREL_TRY(required(op, "id"));
  std::string wanted = OSTREL_TRY(required(op, "name"));
  // May be null here. The name is still worked out first, so a request with both a bad name and an
  // unknown id reports the name.
  Object* o = object_of(s, &id);
  std::vector<std::string> taken = object_names(s, o);
  std::string name = OSTREL_TRY(names::unique_name(wanted, taken));
  if (!o) return core::fail(kObjectUnknown);
  if (o->locked) return core::fail(kObjectLocked);
  o->name = std::move(name);
  if (const std::string* icon = string_member(op, "icon")) o->icon = *icon;
  return {};
}

Status object_move(State& s, const Json& op) {
  std::string group = OSTREL_TRY(target_group(s, op));
  Object* o = object_of(s, string_member(op, "id"));
  if (!o) return core::fail(kObjectUnknown);
  if (o->locked) return core::fail(kObjectLocked);
  // Just the group id changes; the object keeps its position in s.objects.
  o->group_id = std::move(group);
  return {};
}

Status object_hide(State& s, const Json& op) {
  Object* o = object_of(s, string_member(op, "id"));
  if (!o) return core::fail(kObjectUnknown);
  auto hidden = op.find("hidden");
  if (hidden == op.end() || !hidden->is_boolean()) return core::fail(DatasetError::input("hidden"));
  o->hidden = hidden->get<bool>();
  return {};
}

Status object_reorder(State& s, const Json& op) {
  std::string id = OSTREL_TRY(required(op, "id"));
  auto it =
      std::find_if(s.objects.begin(), s.objects.end(), [&](const Object& o) { return o.id == id; });
  if (it == s.objects.end()) return core::fail(kObjectUnknown);
  int step = OSTREL_TRY(direction(op));
  auto index = static_cast<std::ptrdiff_t>(it - s.objects.begin());
  std::ptrdiff_t target = index + step;
  if (target < 0 || target >= static_cast<std::ptrdiff_t>(s.objects.size())) return {};
  auto a = static_cast<std::size_t>(index), b = static_cast<std::size_t>(target);
  // Positions are those of the whole list. If the neighbour belongs to another group, the call
  // succeeds and nothing moves.
  if (s.objects[a].group_id == s.objects[b].group_id) std::swap(s.objects[a], s.objects[b]);
  return {};
}

// Follows lists to any depth, but in a JSON object it looks at the direct "objectId" member and
// does not search the other members.
bool refers_to_object(const Json& value, const std::string& object_id) {
  if (value.is_array()) {
    return std::any_of(value.begin(), value.end(),
                       [&](const Json& item) { return refers_to_object(item, object_id); });
  }
  if (!value.is_object()) return false;
  auto it = value.find("objectId");
  return it != value.end() && it->is_string() && *it == object_id;
}

Status object_remove(State& s, const Json& op) {
  std::string id = OSTREL_TRY(required(op, "id"));
  Object* o = object_of(s, &id);
  if (!o) return core::fail(kObjectUnknown);
  if (o->locked) return core::fail(kObjectLocked);
  const DatasetError referenced = DatasetErrorCode::ObjectReferenced;
  for (const Definition& d : s.relations) {
    if (d.from_object_id == id || d.to_object_id == id) return core::fail(referenced);
  }
  // The object's own records leave with it, so only other objects' values count.
  for (const Record& r : s.records) {
    if (r.object_id == id || !r.values.is_object()) continue;
    for (const auto& [key, value] : r.values.items()) {
      if (refers_to_object(value, id)) return core::fail(referenced);
    }
  }
  // `id` is a copy, so it stays valid while the object is erased; `o` must not be used from here
  // on. Fields, records and the view entry are found by the same id and would be orphaned if left.
  std::erase_if(s.objects, [&](const Object& x) { return x.id == id; });
  std::erase_if(s.fields, [&](const Field& f) { return f.object_id == id; });
  std::erase_if(s.records, [&](const Record& r) { return r.object_id == id; });
  s.views.erase(id);
  return {};
}

// Lifts a handler's Status to the return type of apply(): a failure passes through, and success
// becomes an empty optional.
Result<std::optional<Json>> done(Status status) {
  if (!status) return std::unexpected(std::move(status).error());
  return std::optional<Json>();
}

}  // namespace

Result<std::optional<Json>> apply(State& s, const std::string& dataset_id, const Json& op) {
  // A value that is not an object has no members, so it gets the same failure as a missing type.
  if (!op.is_object()) return core::fail(DatasetError::input("type"));
  std::string type = OSTREL_TRY(required(op, "type"));
  if (type == "group.add") return done(group_add(s, dataset_id, op));
  if (type == "group.rename") return done(group_rename(s, op));
  if (type == "group.move") return done(group_move(s, op));
  if (type == "group.remove") return done(group_remove(s, dataset_id, op));
  if (type == "object.add") return done(object_add(s, op));
  if (type == "object.rename") return done(object_rename(s, op));
  if (type == "object.move") return done(object_move(s, op));
  if (type == "object.hide") return done(object_hide(s, op));
  if (type == "object.reorder") return done(object_reorder(s, op));
  if (type == "object.remove") return done(object_remove(s, op));
  if (type == "field.add") return done(field_operations::add(s, op));
  if (type == "field.update") return done(field_operations::update(s, op));
  if (type == "field.rename") return done(field_operations::rename(s, op));
  if (type == "field.hide") return done(field_operations::hide(s, op));
  if (type == "field.remove") return done(field_operations::remove(s, op));
  if (type == "record.add") return done(record_operations::add(s, op));
  if (type == "record.update") return done(record_operations::update(s, op));
  if (type == "record.batch") return done(record_operations::batch(s, op));
  if (type == "record.remove") return done(record_operations::remove(s, op));
  if (type == "view.patch") return done(record_operations::patch_view(s, op));
  if (type == "relation.link" || type == "relation.unlink") return done(relations::mutate(s, op));
  if (type == "csv.import.commit") {
    Json receipt = OSTREL_TRY(csv_import::commit(s, op));
    return std::optional<Json>(std::move(receipt));
  }
  return core::fail(DatasetErrorCode::ActionUnsupported);
}

}  // namespace ostrel::dataset
