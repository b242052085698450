/*
 * Adds, changes, renames, hides and removes fields by editing a State in place from a JSON
 * operation. Each function reads its arguments, finds the field by id and owning object, applies
 * its refusals and then writes. Relation fields go to the relations module for creation,
 * definition changes and removal. A field also leaves traces outside its own entry, in the
 * per-mode column settings of its object's view and in record values, so adding and removing keep
 * those in step.
 */
#include "contexts/dataset/field_operations.hpp"

#include <algorithm>

#include "contexts/dataset/fields.hpp"
#include "contexts/dataset/names.hpp"
#include "contexts/dataset/operation_input.hpp"
#include "contexts/dataset/relations.hpp"
#include "contexts/dataset/views.hpp"

namespace ostrel::dataset::field_operations {
namespace {

const DatasetError kFieldUnknown = DatasetErrorCode::FieldUnknown;

// A null id, or an id that belongs to another object, gives end(), so callers report both as an
// unknown field. Inserting into or erasing from s.fields makes the returned iterator stale.
std::vector<Field>::iterator field_in(State& s, const std::string& object_id,
                                      const std::string* id) {
  return std::find_if(s.fields.begin(), s.fields.end(), [&](const Field& f) {
    return id && f.id == *id && f.object_id == object_id;
  });
}

// The object's view, created as the default view when missing.
Json& view_of(State& s, const std::string& object_id) {
  return s.views.try_emplace(object_id, default_view()).first->second;
}

}  // namespace

// The new field is built as a local and reaches s.fields after its definition checks have passed
// and its position is known.
Status add(State& s, const Json& op) {
  std::string object_id = OSTREL_TRY(required(op, "objectId"));
  if (!find_object(s, object_id)) return core::fail(DatasetErrorCode::ObjectUnknown);
  std::string kind = OSTREL_TRY(required(op, "kind"));
  if (kind == "relation") return relations::create(s, op);
  if (!fields::is_value_kind(kind)) return core::fail(DatasetErrorCode::FieldKindUnsupported);
  std::vector<Json> options;
  if (auto it = op.find("options"); it != op.end() && it->is_array()) {
    options = it->get<std::vector<Json>>();
  }
  OSTREL_TRY_VOID(fields::normalize_options(options, true));
  Field f;
  f.id = OSTREL_TRY(fresh_id());
  f.label = OSTREL_TRY(required_name(op, "label"));
  f.object_id = object_id;
  f.kind = kind;
  f.options = std::move(options);
  Json patch = op;
  // The options were normalised above and already sit on f, so the patch must not carry the raw
  // list again.
  patch.erase("options");
  OSTREL_TRY_VOID(fields::patch_definition(f, patch));
  OSTREL_TRY_VOID(fields::normalize_default(s, f));
  OSTREL_TRY_VOID(fields::validate_definition_values(s, f));
  const std::string* after = string_member(op, "afterId");
  // Copied before f is moved away, because the column orders below still need the id.
  std::string id = f.id;
  if (after) {
    auto it = field_in(s, object_id, after);
    if (it == s.fields.end()) return core::fail(kFieldUnknown);
    // With fields a, b, c and afterId a, the result is a, new, b, c.
    s.fields.insert(it + 1, std::move(f));
  } else {
    s.fields.push_back(std::move(f));
  }
  auto view = s.views.find(object_id);
  // Without a view or column settings there is nothing to extend, and no default view is created
  // here.
  if (view == s.views.end() || !view->second.is_object()) return {};
  auto cs = view->second.find("columnSettings");
  if (cs == view->second.end() || !cs->is_object()) return {};
  auto hidden = op.find("hidden");
  bool hide = hidden != op.end() && *hidden == true;
  for (auto& [mode, settings] : cs->items()) {
    if (!settings.is_object()) continue;
    if (auto order = settings.find("order"); order != settings.end() && order->is_array()) {
      auto& list = order->get_ref<Json::array_t&>();
      // Order is kept per mode: when this mode does not list afterId, the new field goes last.
      auto at = after ? std::find(list.begin(), list.end(), Json(*after)) : list.end();
      list.insert(at == list.end() ? list.end() : at + 1, Json(id));
    }
    if (hide) {
      Json& visibility = settings["visibility"];
      if (!visibility.is_object()) visibility = Json::object();
      visibility[id] = false;
    }
  }
  return {};
}

Status update(State& s, const Json& op) {
  std::string object_id = OSTREL_TRY(required(op, "objectId"));
  std::string id = OSTREL_TRY(required(op, "id"));
  auto it = field_in(s, object_id, &id);
  if (it == s.fields.end()) return core::fail(kFieldUnknown);
  if (it->read_only) return core::fail(DatasetErrorCode::FieldReadOnly);
  if (it->kind == "relation") return relations::update(s, op);
  // Edits go to a copy, so a failed check leaves the stored field as it was. The place is kept as
  // an index, which does not depend on iterators staying valid.
  Field copy = *it;
  auto index = it - s.fields.begin();
  OSTREL_TRY_VOID(fields::patch_definition(copy, op));
  OSTREL_TRY_VOID(fields::normalize_default(s, copy));
  OSTREL_TRY_VOID(fields::validate_definition_values(s, copy));
  s.fields[static_cast<std::size_t>(index)] = std::move(copy);
  return {};
}

Status rename(State& s, const Json& op) {
  std::string object_id = OSTREL_TRY(required(op, "objectId"));
  auto it = field_in(s, object_id, string_member(op, "id"));
  if (it == s.fields.end()) return core::fail(kFieldUnknown);
  if (it->read_only) return core::fail(DatasetErrorCode::FieldReadOnly);
  if (it->kind == "relation") return core::fail(DatasetErrorCode::RelationOperationRequired);
  it->label = OSTREL_TRY(required_name(op, "label"));
  return {};
}

Status hide(State& s, const Json& op) {
  std::string object_id = OSTREL_TRY(required(op, "objectId"));
  std::string id = OSTREL_TRY(required(op, "id"));
  auto it = field_in(s, object_id, &id);
  if (it == s.fields.end()) return core::fail(kFieldUnknown);
  auto hidden = op.find("hidden");
  if (hidden == op.end() || !hidden->is_boolean()) return core::fail(DatasetError::input("hidden"));
  bool hide = hidden->get<bool>();
  // The title field may be shown but not hidden. Read-only fields are not refused here.
  if (hide && it->title) return core::fail(DatasetErrorCode::FieldProtected);
  Json& view = view_of(s, object_id);
  if (!view.is_object()) return core::fail(DatasetErrorCode::ViewInvalid);
  // The operation's mode wins over the view's own mode, and "table" is the fallback.
  std::string mode = "table";
  if (const std::string* m = string_member(op, "mode")) mode = *m;
  else if (const std::string* v = string_member(view, "mode")) mode = *v;
  if (mode != "table" && mode != "kanban" && mode != "gallery") {
    return core::fail(DatasetErrorCode::ViewInvalid);
  }
  // Objects are made where missing; a member of another type is replaced.
  Json* node = &view;
  // Hiding f1 in kanban mode walks columnSettings, kanban, visibility and then stores false under
  // f1.
  for (const std::string& key : {std::string("columnSettings"), mode, std::string("visibility")}) {
    Json& next = (*node)[key];
    if (!next.is_object()) next = Json::object();
    node = &next;
  }
  (*node)[id] = !hide;
  return {};
}

Status remove(State& s, const Json& op) {
  std::string object_id = OSTREL_TRY(required(op, "objectId"));
  std::string id = OSTREL_TRY(required(op, "id"));
  auto it = field_in(s, object_id, &id);
  if (it == s.fields.end()) return core::fail(kFieldUnknown);
  if (it->read_only || it->title) return core::fail(DatasetErrorCode::FieldProtected);
  // A true result ends the work here, and the steps for plain fields are skipped.
  if (OSTREL_TRY(relations::remove(s, id))) return {};
  // This makes the iterator stale, so the steps below use the id copied from the operation.
  std::erase_if(s.fields, [&](const Field& f) { return f.id == id; });
  if (auto view = s.views.find(object_id); view != s.views.end()) forget_field(view->second, id);
  for (Record& r : s.records) {
    if (r.object_id == object_id && r.values.is_object()) r.values.erase(id);
  }
  return {};
}

}  // namespace ostrel::dataset::field_operations
