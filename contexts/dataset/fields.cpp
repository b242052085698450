#include "contexts/dataset/fields.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "contexts/dataset/names.hpp"

namespace ostrel::dataset::fields {
namespace {

constexpr std::array<std::string_view, 22> kAddable = {
    "text",   "long-text", "rich-text",  "number",     "currency", "percent",
    "rating", "boolean",   "date",       "date-range", "select",   "multi-select",
    "status", "member",    "department", "location",   "address",  "barcode",
    "color",  "file",      "image",      "relation"};

struct KindProperties {
  std::string_view kind;
  std::initializer_list<std::string_view> keys;
};

const std::array<KindProperties, 22>& kind_table() {
  static const std::array<KindProperties, 22> table = {{
      {"text", {"controlStyle", "maxLength", "unique"}},
      {"long-text", {"controlStyle", "maxLength", "unique"}},
      {"rich-text", {"maxLength"}},
      {"number", {"precision", "min", "max", "showStepper", "unique"}},
      {"currency", {"precision", "min", "max", "showStepper", "unique", "currency"}},
      {"percent", {"precision", "min", "max", "showStepper", "unique"}},
      {"rating", {"ratingMax", "icon"}},
      {"date", {"format"}},
      {"date-range", {}},
      {"boolean", {"controlStyle"}},
      {"select", {"controlStyle"}},
      {"multi-select", {"controlStyle", "minSelections", "maxSelections"}},
      {"status", {"displayStyle"}},
      {"color", {}},
      {"barcode", {"barcodeFormat", "unique"}},
      {"image", {"maxCount", "maxSize", "fileTypes"}},
      {"file", {"maxCount", "maxSize", "fileTypes"}},
      {"member", {"controlStyle"}},
      {"department", {"controlStyle"}},
      {"address", {}},
      {"location", {}},
      {"relation", {}},
  }};
  return table;
}

bool in(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool integer_in(const Json& v, std::uint64_t lo, std::uint64_t hi) {
  auto n = as_count(v);
  return n && *n >= lo && *n <= hi;
}

bool null_or_integer_in(const Json& v, std::uint64_t lo, std::uint64_t hi) {
  return v.is_null() || integer_in(v, lo, hi);
}

bool string_in(const Json& v, std::initializer_list<std::string_view> set) {
  return v.is_string() && in(v.get_ref<const std::string&>(), set);
}

bool control_style_ok(std::string_view kind, const Json& v) {
  if (kind == "text" || kind == "long-text") {
    return string_in(v, {"input", "textarea", "secret", "email", "url", "phone", "tag-input"});
  }
  if (kind == "select") return string_in(v, {"dropdown", "radio"});
  if (kind == "multi-select") return string_in(v, {"dropdown", "checkbox-group"});
  if (kind == "boolean") return string_in(v, {"checkbox", "toggle"});
  if (kind == "member" || kind == "department") return string_in(v, {"single", "multi"});
  return false;
}

bool number_or_null(const Json& v) { return v.is_null() || v.is_number(); }

}  // namespace

std::span<const std::string_view> addable_kinds() { return kAddable; }

bool is_addable_kind(std::string_view kind) {
  return std::find(kAddable.begin(), kAddable.end(), kind) != kAddable.end();
}

bool is_value_kind(std::string_view kind) { return kind != "relation" && is_addable_kind(kind); }

bool has_options(std::string_view kind) {
  return kind == "select" || kind == "status" || kind == "multi-select";
}

bool accepts_property(std::string_view kind, std::string_view key) {
  for (const KindProperties& k : kind_table()) {
    if (k.kind == kind) return in(key, k.keys);
  }
  return false;
}

bool is_option_color(std::string_view color) {
  return in(color, {"neutral", "success", "warning", "blue", "cyan", "brand", "purple", "disabled",
                    "destructive"});
}

Status check_properties(std::string_view kind, const Json& properties) {
  const Error invalid = "DATASET_FIELD_CONFIG_INVALID";
  if (!properties.is_object()) return core::fail(invalid);
  for (const auto& [key, v] : properties.items()) {
    if (!accepts_property(kind, key)) return core::fail(Error("DATASET_FIELD_CONFIG_UNSUPPORTED"));
    bool ok = true;
    if (key == "controlStyle") ok = control_style_ok(kind, v);
    else if (key == "maxLength") ok = null_or_integer_in(v, 1, 1000000);
    else if (key == "unique" || key == "showStepper") ok = v.is_boolean();
    else if (key == "format") {
      if (!string_in(v, {"date", "time", "year", "month", "datetime", "duration"})) {
        return core::fail(Error("DATASET_FIELD_CONFIG_UNSUPPORTED"));
      }
    } else if (key == "precision") ok = null_or_integer_in(v, 0, 4);
    else if (key == "min" || key == "max") ok = number_or_null(v);
    else if (key == "currency") ok = string_in(v, {"CNY", "USD", "EUR", "GBP", "JPY"});
    else if (key == "ratingMax") ok = null_or_integer_in(v, 1, 10);
    else if (key == "icon") ok = string_in(v, {"star", "number"});
    else if (key == "displayStyle") ok = string_in(v, {"outline", "filled"});
    else if (key == "minSelections" || key == "maxSelections") ok = null_or_integer_in(v, 0, 256);
    else if (key == "barcodeFormat") ok = string_in(v, {"plain", "code128", "ean13", "qr"});
    else if (key == "maxCount") ok = null_or_integer_in(v, 1, 16);
    else if (key == "maxSize") ok = null_or_integer_in(v, 1, 10);
    else if (key == "fileTypes") ok = string_in(v, {"any", "images", "documents"});
    if (!ok) return core::fail(invalid);
  }
  auto number = [&](const char* key) -> const Json* {
    auto it = properties.find(key);
    return it != properties.end() && it->is_number() ? &*it : nullptr;
  };
  if (const Json* lo = number("min"), *hi = number("max"); lo && hi) {
    if (lo->get<double>() > hi->get<double>()) return core::fail(invalid);
  }
  if (const Json* lo = number("minSelections"), *hi = number("maxSelections"); lo && hi) {
    if (as_count(*hi) < as_count(*lo)) return core::fail(invalid);
  }
  return {};
}

Status normalize_options(std::vector<Json>& options, bool generate_values) {
  const Error invalid = "DATASET_SELECT_OPTIONS_INVALID";
  std::unordered_set<std::string> labels;
  std::unordered_set<std::string> values;
  for (Json& option : options) {
    if (!option.is_object()) return core::fail(invalid);
    auto label_it = option.find("label");
    if (label_it == option.end() || !label_it->is_string()) return core::fail(invalid);
    std::string label = OSTREL_TRY(names::name(label_it->get_ref<const std::string&>()));
    std::string value;
    auto value_it = option.find("value");
    if (value_it != option.end() && value_it->is_string()) {
      value = value_it->get<std::string>();
    } else if (generate_values) {
      value = OSTREL_TRY(fresh_id());
    } else {
      value = label;
    }
    if (value.empty() || value.size() > 512) return core::fail(invalid);
    if (!labels.insert(label).second || !values.insert(value).second) return core::fail(invalid);
    auto color_it = option.find("color");
    if (color_it != option.end() &&
        !(color_it->is_string() && is_option_color(color_it->get_ref<const std::string&>()))) {
      return core::fail(Error("DATASET_SELECT_COLOR_INVALID"));
    }
    option["label"] = std::move(label);
    option["value"] = std::move(value);
  }
  return {};
}

std::vector<std::string> modified_time_fields(const State& state, std::string_view object_id) {
  std::vector<std::string> out;
  for (const Field& f : state.fields) {
    if (f.object_id == object_id && f.kind == "modified-time") out.push_back(f.id);
  }
  return out;
}

}  // namespace ostrel::dataset::fields
