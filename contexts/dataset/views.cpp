/*
 * Builds, prunes and checks the JSON that describes how an object's records are shown. The two
 * default functions create fresh values, forget_field edits a view in place and tolerates
 * malformed parts, and validate_column_settings is strict and stops at the first error. That check
 * reads the object's fields and, for a hidden title, the stored view through stored_visibility, so
 * it has to run before the patch is merged into the state.
 */
#include "contexts/dataset/views.hpp"

#include <unordered_map>
#include <unordered_set>

namespace ostrel::dataset {

Json default_view() {
  // The u suffix makes page and pageSize unsigned JSON integers.
  return Json{{"filters", Json::array()},
              {"groupFieldId", nullptr},
              {"mode", "table"},
              {"page", 1u},
              {"pageSize", 10u},
              {"search", ""},
              {"selectedIds", Json::array()},
              {"sort", nullptr}};
}

Json default_column_settings(const Json& visibility) {
  // Each mode receives its own copy, so a later change to one layout leaves the others alone.
  // Order and widths are left out, which the validator also accepts.
  Json layout = Json{{"visibility", visibility}};
  return Json{{"gallery", layout}, {"kanban", layout}, {"table", layout}};
}

// Works on whatever mode names the view holds, not just the three known ones. Erasing a field that
// is not listed has no effect, so a repeated call is harmless.
void forget_field(Json& view, const std::string& field_id) {
  if (!view.is_object()) return;
  if (auto cs = view.find("columnSettings"); cs != view.end() && cs->is_object()) {
    for (auto& [mode, settings] : cs->items()) {
      if (!settings.is_object()) continue;
      for (const char* key : {"visibility", "widths"}) {
        if (auto m = settings.find(key); m != settings.end() && m->is_object()) m->erase(field_id);
      }
      if (auto order = settings.find("order"); order != settings.end() && order->is_array()) {
        auto& list = order->get_ref<Json::array_t&>();
        // Removes every occurrence, should the stored order hold the id more than once.
        std::erase_if(list, [&](const Json& id) { return id.is_string() && id == field_id; });
      }
    }
  }
  if (auto filters = view.find("filters"); filters != view.end() && filters->is_array()) {
    auto& list = filters->get_ref<Json::array_t&>();
    std::erase_if(list, [&](const Json& f) {
      if (!f.is_object()) return false;
      auto id = f.find("fieldId");
      return id != f.end() && *id == field_id;
    });
  }
  if (auto sort = view.find("sort"); sort != view.end() && sort->is_object()) {
    auto id = sort->find("fieldId");
    // The whole sort is reset, direction included, to the null that default_view uses for no
    // sorting.
    if (id != sort->end() && *id == field_id) *sort = nullptr;
  }
  if (auto group = view.find("groupFieldId"); group != view.end() && *group == field_id) {
    *group = nullptr;
  }
}

namespace {

// The stored visibility of a field in one mode of the object's view.
const Json* stored_visibility(const State& state, std::string_view object_id,
                              const std::string& mode, const std::string& field_id) {
  // Each level is checked for presence and type, and a gap anywhere gives nullptr. The result
  // points into state.views and may be of any JSON type, so the caller still has to test for a
  // boolean.
  auto view = state.views.find(std::string(object_id));
  if (view == state.views.end() || !view->second.is_object()) return nullptr;
  auto cs = view->second.find("columnSettings");
  if (cs == view->second.end() || !cs->is_object()) return nullptr;
  auto m = cs->find(mode);
  if (m == cs->end() || !m->is_object()) return nullptr;
  auto vis = m->find("visibility");
  if (vis == m->end() || !vis->is_object()) return nullptr;
  auto v = vis->find(field_id);
  return v == vis->end() ? nullptr : &*v;
}

}  // namespace

Status validate_column_settings(const State& state, std::string_view object_id,
                                const Json* column_settings) {
  const DatasetError invalid = DatasetErrorCode::ViewInvalid;
  if (!column_settings) return {};
  if (!column_settings->is_object()) return core::fail(invalid);
  // The keys are views of the ids held in state.fields, so the map is valid only while that vector
  // stays unchanged.
  std::unordered_map<std::string_view, const Field*> fields;
  for (const Field& f : state.fields) {
    if (f.object_id == object_id) fields.try_emplace(f.id, &f);
  }
  for (const auto& [mode, settings] : column_settings->items()) {
    if (mode != "table" && mode != "kanban" && mode != "gallery") return core::fail(invalid);
    if (!settings.is_object()) return core::fail(invalid);
    for (const auto& [key, v] : settings.items()) {
      if (key != "order" && key != "widths" && key != "visibility") return core::fail(invalid);
    }
    if (auto vis = settings.find("visibility"); vis != settings.end()) {
      if (!vis->is_object()) return core::fail(invalid);
      for (const auto& [id, shown] : vis->items()) {
        auto f = fields.find(id);
        // An unknown id gets its own error only here; under order and widths it makes the view
        // invalid.
        if (f == fields.end()) return core::fail(DatasetErrorCode::FieldUnknown);
        if (!shown.is_boolean()) return core::fail(invalid);
        // The title field's own stored visibility: only a hidden title may stay hidden.
        bool title = false;
        for (const Field& field : state.fields) {
          if (field.object_id == object_id && field.id == id && field.title) title = true;
        }
        if (title && !shown.get<bool>()) {
          // The comparison is per mode: with the title stored as hidden in table only, a patch
          // hiding it in table passes and one hiding it in kanban fails. Showing the title needs
          // no lookup.
          const Json* stored = stored_visibility(state, object_id, mode, id);
          if (!(stored && stored->is_boolean() && !stored->get<bool>())) {
            return core::fail(DatasetErrorCode::FieldProtected);
          }
        }
      }
    }
    if (auto order = settings.find("order"); order != settings.end()) {
      if (!order->is_array()) return core::fail(invalid);
      std::unordered_set<std::string> seen;
      for (const Json& id : *order) {
        // The insert runs last and reports repeats, so ["a", "b", "a"] fails at its third entry.
        // Fields left out of the list are not an error.
        if (!id.is_string() || !fields.contains(id.get_ref<const std::string&>()) ||
            !seen.insert(id.get<std::string>()).second) {
          return core::fail(invalid);
        }
      }
    }
    if (auto widths = settings.find("widths"); widths != settings.end()) {
      if (!widths->is_object()) return core::fail(invalid);
      for (const auto& [id, width] : widths->items()) {
        if (!fields.contains(id) || !width.is_number()) return core::fail(invalid);
        double w = width.get<double>();
        // Both bounds are allowed: 64 and 1200 pass, 63.5 fails.
        if (w < kMinColumnWidth || w > kMaxColumnWidth) return core::fail(invalid);
      }
    }
  }
  return {};
}

}  // namespace ostrel::dataset
