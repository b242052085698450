#include "contexts/dataset/typed_values.hpp"

#include <charconv>
#include <cmath>
#include <unordered_set>

#include "contexts/dataset/field_values.hpp"
#include "platform/core/text.hpp"

namespace ostrel::dataset {
namespace {

const Field* field_of(const State& state, std::string_view object_id, std::string_view id) {
  for (const Field& f : state.fields) {
    if (f.id == id && f.object_id == object_id) return &f;
  }
  return nullptr;
}

Result<Json> number(const Json& v) {
  const Error bad = "DATASET_NUMBER_INVALID";
  if (v.is_number()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return core::fail(bad);
    return Json(d);
  }
  if (!v.is_string()) return core::fail(bad);
  std::string_view s = core::trim_white_space(v.get_ref<const std::string&>());
  if (s.starts_with('+') && s.size() > 1 && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) {
    return core::fail(bad);
  }
  return Json(d);
}

// The option whose "value" equals the text, else whose "label" does.
const Json* option_for(const Field& f, const std::string& text) {
  for (const Json& o : f.options) {
    auto v = o.find("value");
    if (o.is_object() && v != o.end() && v->is_string() && *v == text) return &o;
  }
  for (const Json& o : f.options) {
    auto l = o.find("label");
    if (o.is_object() && l != o.end() && l->is_string() && *l == text) return &o;
  }
  return nullptr;
}

// The stored form of a matched option: its value, or its label when the
// option carries no value yet.
Json option_value(const Json& option) {
  auto v = option.find("value");
  if (v != option.end() && v->is_string()) return *v;
  return option.at("label");
}

Result<Json> typed(const Field& f, const Json& v) {
  const std::string& k = f.kind;
  if (k == "text" || k == "long-text") return field_values::text(f, v);
  if (k == "date") return field_values::temporal(v, field_values::format(f));
  if (k == "number") return number(v);
  if (k == "select" || k == "status") {
    const Json* o = v.is_string() ? option_for(f, v.get<std::string>()) : nullptr;
    if (!o) return core::fail(Error("DATASET_SELECT_INVALID"));
    return option_value(*o);
  }
  if (k == "multi-select") {
    if (!v.is_array()) return core::fail(Error("DATASET_MULTI_SELECT_INVALID"));
    Json out = Json::array();
    std::unordered_set<const Json*> taken;
    for (const Json& item : v) {
      const Json* o = item.is_string() ? option_for(f, item.get<std::string>()) : nullptr;
      if (!o) return core::fail(Error("DATASET_SELECT_INVALID"));
      if (!taken.insert(o).second) return core::fail(Error("DATASET_MULTI_SELECT_DUPLICATE"));
      out.push_back(option_value(*o));
    }
    return out;
  }
  if (k == "boolean") {
    if (v.is_boolean()) return v;
    if (v.is_string()) {
      std::string lower = core::to_lower_full(v.get_ref<const std::string&>());
      if (lower == "true") return Json(true);
      if (lower == "false") return Json(false);
    }
    return core::fail(Error("DATASET_BOOLEAN_INVALID"));
  }
  return core::fail(Error("DATASET_FIELD_KIND_UNSUPPORTED"));
}

}  // namespace

Result<Json> typed_values(const State& state, std::string_view object_id, const Json& values) {
  if (!values.is_object()) return core::fail(Error("DATASET_VALUES_INVALID"));
  Json out = Json::object();
  for (const auto& [id, raw] : values.items()) {
    const Field* f = field_of(state, object_id, id);
    if (!f) return core::fail(Error("DATASET_FIELD_UNKNOWN"));
    if (f->read_only) return core::fail(Error("DATASET_FIELD_READ_ONLY"));
    if (f->kind == "relation") return core::fail(Error("DATASET_RELATION_OPERATION_REQUIRED"));
    if (raw.is_null() || (raw.is_string() && raw.get_ref<const std::string&>().empty())) {
      out[id] = nullptr;
      continue;
    }
    out[id] = OSTREL_TRY(typed(*f, raw));
  }
  return out;
}

}  // namespace ostrel::dataset
