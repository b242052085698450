#include "contexts/dataset/snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "contexts/dataset/field_values.hpp"
#include "contexts/dataset/relations.hpp"
#include "contexts/dataset/state_loading.hpp"

namespace ostrel::dataset {
namespace {

constexpr std::string_view kJoin = "、";
// Fixed-point digits shown at most; stored fields carry 0 to 4.
constexpr std::uint64_t kMaxShownPrecision = 17;

std::string json_text(const Json& v) {
  try {
    return v.dump();
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string string_or_json(const Json& v) {
  return v.is_string() ? v.get<std::string>() : json_text(v);
}

const Json* member(const Json& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

std::string member_string(const Json& v, const char* name) {
  const Json* m = member(v, name);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

void join(std::string& out, bool& first, std::string_view piece) {
  if (!first) out += kJoin;
  first = false;
  out += piece;
}

// Record and title-field lookups for the directory and relation rules;
// indexed when many values are shown at once.
class Display {
 public:
  Display(const State& state, bool indexed) : state_(state), indexed_(indexed) {
    if (!indexed_) return;
    for (const Record& r : state.records) records_.try_emplace(key(r.object_id, r.id), &r);
    for (const Field& f : state.fields) {
      if (f.title) titles_.try_emplace(f.object_id, &f);
    }
  }

  std::string text(const Field* field, const Json& value) const {
    if (!field) return string_or_json(value);
    if (value.is_null()) return std::string();
    const std::string& kind = field->kind;
    if (kind == "relation" || kind == "department" || kind == "member") return references(value);
    if (kind == "multi-select" || kind == "select" || kind == "status") {
      if (!value.is_array()) return option_text(*field, value);
      std::string out;
      bool first = true;
      for (const Json& item : value) join(out, first, option_text(*field, item));
      return out;
    }
    const Json& props = field->properties;
    if (const Json* style = member(props, "controlStyle"); style && *style == "tag-input") {
      std::string out;
      bool first = true;
      if (value.is_array()) {
        for (const Json& item : value) {
          if (item.is_string()) join(out, first, item.get_ref<const std::string&>());
        }
      }
      return out;
    }
    if (kind == "boolean") {
      if (!value.is_boolean()) return std::string();
      return value.get<bool>() ? "是" : "否";
    }
    if ((kind == "number" || kind == "currency" || kind == "percent") && value.is_number()) {
      if (auto shown = number(kind, props, value.get<double>())) return *shown;
      return string_or_json(value);
    }
    if (kind == "file" || kind == "image") {
      std::string out;
      bool first = true;
      if (value.is_array()) {
        for (const Json& item : value) {
          const Json* name = member(item, "name");
          if (name && name->is_string()) join(out, first, name->get_ref<const std::string&>());
        }
      }
      return out;
    }
    if (kind == "address") {
      std::string out;
      for (const char* part : {"country", "province", "city", "detail"}) {
        std::string s = member_string(value, part);
        if (s.empty()) continue;
        if (!out.empty()) out += ' ';
        out += s;
      }
      return out;
    }
    if (kind == "location") {
      std::string label = member_string(value, "label");
      const Json* lat = member(value, "latitude");
      if (!lat || lat->is_null()) return label;
      const Json* lon = member(value, "longitude");
      return fmt::format("{} ({}, {})", label, json_text(*lat), lon ? json_text(*lon) : "null");
    }
    if (kind == "rich-text") return field_values::rich_text(value);
    if (kind == "date-range") {
      return member_string(value, "start") + " 至 " + member_string(value, "end");
    }
    return string_or_json(value);
  }

 private:
  static std::string key(std::string_view object_id, std::string_view id) {
    std::string k(object_id);
    k += '\0';
    k += id;
    return k;
  }

  const Record* record(const std::string& object_id, const std::string& id) const {
    if (indexed_) {
      auto it = records_.find(key(object_id, id));
      return it == records_.end() ? nullptr : it->second;
    }
    for (const Record& r : state_.records) {
      if (r.id == id && r.object_id == object_id) return &r;
    }
    return nullptr;
  }

  const Field* title_field(const std::string& object_id) const {
    if (indexed_) {
      auto it = titles_.find(object_id);
      return it == titles_.end() ? nullptr : it->second;
    }
    for (const Field& f : state_.fields) {
      if (f.object_id == object_id && f.title) return &f;
    }
    return nullptr;
  }

  std::string reference(const Json& item) const {
    std::string object_id = member_string(item, "objectId");
    std::string record_id = member_string(item, "recordId");
    const Record* r = record(object_id, record_id);
    const Field* title = title_field(object_id);
    if (r && title && r->values.is_object()) {
      auto it = r->values.find(title->id);
      if (it != r->values.end() && it->is_string()) return it->get<std::string>();
    }
    return record_id;
  }

  std::string references(const Json& value) const {
    if (!value.is_array()) return reference(value);
    std::string out;
    bool first = true;
    for (const Json& item : value) join(out, first, reference(item));
    return out;
  }

  static std::string option_text(const Field& field, const Json& element) {
    const Json* found = nullptr;
    for (const Json& o : field.options) {
      if (const Json* v = member(o, "value"); v && strict_equal(*v, element)) {
        found = &o;
        break;
      }
    }
    if (!found) {
      for (const Json& o : field.options) {
        if (const Json* l = member(o, "label"); l && strict_equal(*l, element)) {
          found = &o;
          break;
        }
      }
    }
    if (found) {
      if (const Json* label = member(*found, "label"); label && label->is_string()) {
        return label->get<std::string>();
      }
    }
    return element.is_string() ? element.get<std::string>() : std::string();
  }

  // JSON equality that keeps integers and floats apart.
  static bool strict_equal(const Json& a, const Json& b) {
    if (a.is_number_float() != b.is_number_float()) return false;
    return a == b;
  }

  static std::optional<std::string> number(const std::string& kind, const Json& props, double v) {
    std::optional<std::uint64_t> precision;
    if (const Json* p = member(props, "precision")) precision = as_count(*p);
    if (!precision) {
      if (kind == "number") return std::nullopt;
      precision = 2;
    }
    int digits = static_cast<int>(std::min(*precision, kMaxShownPrecision));
    if (kind == "percent") return fmt::format("{:.{}f}%", v * 100, digits);
    if (kind == "currency") {
      const Json* code = member(props, "currency");
      std::string currency = code && code->is_string() ? code->get<std::string>() : "CNY";
      return fmt::format("{} {:.{}f}", currency, v, digits);
    }
    return fmt::format("{:.{}f}", v, digits);
  }

  const State& state_;
  bool indexed_;
  std::unordered_map<std::string, const Record*> records_;
  std::unordered_map<std::string_view, const Field*> titles_;
};

Json field_entry(const State& state, const Field& f) {
  Json options = Json::array();
  for (const Json& o : f.options) options.push_back(o);
  return Json{{"id", f.id},
              {"label", f.label},
              {"kind", f.kind},
              {"hidden", f.hidden},
              {"options", std::move(options)},
              {"key", f.key ? Json(*f.key) : Json(nullptr)},
              {"config", f.config},
              {"format", f.format ? Json(*f.format) : Json(nullptr)},
              {"multi", f.multi},
              {"readOnly", f.read_only},
              {"required", f.required},
              {"title", f.title},
              {"description", f.description},
              {"placeholder", f.placeholder},
              {"defaultValue", f.default_value},
              {"properties", f.properties},
              {"relation", relations::projection(state, f.id)}};
}

template <class V>
Json map_json(std::map<std::string, V> map) {
  Json out = Json::object();
  for (auto& [key, value] : map) {
    if constexpr (std::is_same_v<V, Json>) {
      out[key] = std::move(value);
    } else {
      Json list = Json::array();
      for (auto& item : value) list.push_back(std::move(item));
      out[key] = std::move(list);
    }
  }
  return out;
}

}  // namespace

std::string display_field_value(const State& state, const Field* field, const Json& value) {
  return Display(state, false).text(field, value);
}

Snapshot build_snapshot(const State& state, std::string_view dataset_id,
                        std::vector<LibraryRef> catalog) {
  Snapshot s;
  s.datasets = std::move(catalog);
  s.active_dataset_id = std::string(dataset_id);
  for (const Group& g : state.groups) s.groups.push_back(group_json(g));
  for (const Object& o : state.objects) s.objects.push_back(object_json(o));
  for (const Field& f : state.fields) s.fields_by_object[f.object_id].push_back(field_entry(state, f));

  // First field per id (over all objects), and each object's relation fields.
  std::unordered_map<std::string_view, const Field*> first_field;
  std::unordered_map<std::string_view, std::vector<const Field*>> relation_fields;
  for (const Field& f : state.fields) {
    first_field.try_emplace(f.id, &f);
    if (relations::is_endpoint(state, f.id)) relation_fields[f.object_id].push_back(&f);
  }
  Display display(state, true);
  relations::ValuesIndex links(state);
  for (const Record& r : state.records) {
    Json raw = r.values.is_object() ? r.values : Json::object();
    if (auto it = relation_fields.find(r.object_id); it != relation_fields.end()) {
      for (const Field* f : it->second) raw[f->id] = links.values(f->id, r.id);
    }
    Json shown = Json::object();
    for (const auto& [key, value] : raw.items()) {
      auto it = first_field.find(key);
      shown[key] = display.text(it == first_field.end() ? nullptr : it->second, value);
    }
    s.records_by_object[r.object_id].push_back(
        Json{{"id", r.id}, {"rawValues", std::move(raw)}, {"values", std::move(shown)}});
  }
  for (const auto& [id, view] : state.views) s.views_by_object[id] = view;
  s.revision = state.revision;
  return s;
}

Json snapshot_json(Snapshot s) {
  Json datasets = Json::array();
  for (const LibraryRef& e : s.datasets) datasets.push_back(Json{{"id", e.id}, {"name", e.name}});
  Json groups = Json::array(), objects = Json::array();
  for (Json& g : s.groups) groups.push_back(std::move(g));
  for (Json& o : s.objects) objects.push_back(std::move(o));
  return Json{{"activeDatasetId", s.active_dataset_id},
              {"datasets", std::move(datasets)},
              {"fieldsByObject", map_json(std::move(s.fields_by_object))},
              {"groups", std::move(groups)},
              {"lastImport", std::move(s.last_import)},
              {"objects", std::move(objects)},
              {"recordsByObject", map_json(std::move(s.records_by_object))},
              {"revision", s.revision},
              {"viewsByObject", map_json(std::move(s.views_by_object))}};
}

Result<Snapshot> DatasetStore::snapshot(std::string_view id) const {
  State state;
  {
    auto db = OSTREL_TRY(open(id));
    state = OSTREL_TRY(read_state(db));
  }
  auto entries = OSTREL_TRY(catalog());
  return build_snapshot(state, id, std::move(entries));
}

}  // namespace ostrel::dataset
