/*
 * Checks and edits the field definitions of a dataset object and tests record values against them.
 * A definition change runs on a copy: patch_definition checks its shape, while normalize_default
 * and validate_definition_values place the candidate in state.fields for a while, so that
 * typed_values sees it instead of the stored definition. Record checks go through check_record,
 * which calls check_value for each field of the object and asks a UniqueIndex about duplicates.
 * That index is a picture of the records at construction, so later records count only once add has
 * been called for them.
 */
#include "contexts/dataset/fields.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "contexts/dataset/field_values.hpp"
#include "contexts/dataset/names.hpp"
#include "contexts/dataset/typed_values.hpp"
#include "platform/core/text.hpp"

namespace ostrel::dataset::fields {
namespace {

// The kinds here are the same ones that have a row in kind_table; a kind added to one list needs
// an entry in the other, or check_properties refuses every property of it.
constexpr std::array<std::string_view, 22> kAddable = {
    "text",   "long-text", "rich-text",  "number",     "currency", "percent",
    "rating", "boolean",   "date",       "date-range", "select",   "multi-select",
    "status", "member",    "department", "location",   "address",  "barcode",
    "color",  "file",      "image",      "relation"};

// The key list points at an array it does not own, so copying a row copies only the reference to
// it. The rows rely on the static table to keep those arrays alive.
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

// Both bounds are inclusive, and a value for which as_count gives no count is refused.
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

// The allowed styles depend on the kind, so "radio" passes for "select" but fails for
// "multi-select". A kind without styles always gets false.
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

// A relation can be added as a field, yet it does not count as a value kind.
bool is_value_kind(std::string_view kind) { return kind != "relation" && is_addable_kind(kind); }

bool has_options(std::string_view kind) {
  return kind == "select" || kind == "status" || kind == "multi-select";
}

// An unknown kind and a known kind with an empty list, such as "color", both give false for every
// key.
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

// Stops at the first failure and changes nothing. Absent properties pass, since no property is
// mandatory here. Null is allowed for the numeric limits but not for the flags or the named
// choices.
Status check_properties(std::string_view kind, const Json& properties) {
  const DatasetError invalid = DatasetErrorCode::FieldConfigInvalid;
  if (!properties.is_object()) return core::fail(invalid);
  // Running this first lets the later checks ignore the kind: a "currency" key can only be present
  // on a currency field by then. Only controlStyle still needs the kind, because several kinds
  // share that key with different values.
  for (const auto& [key, v] : properties.items()) {
    if (!accepts_property(kind, key)) return core::fail(DatasetErrorCode::FieldConfigUnsupported);
  }
  auto get = [&](const char* key) -> const Json* {
    auto it = properties.find(key);
    return it == properties.end() ? nullptr : &*it;
  };
  for (const char* key : {"min", "max"}) {
    if (const Json* v = get(key); v && !number_or_null(*v)) return core::fail(invalid);
  }
  struct Range {
    const char* key;
    std::uint64_t lo, hi;
  };
  // Each range is inclusive and null passes. With precision limited to 0 to 4, a 4 is accepted and
  // a 5 fails.
  for (const Range& r :
       {Range{"precision", 0, 4}, Range{"maxLength", 1, 1000000}, Range{"minSelections", 0, 256},
        Range{"maxSelections", 0, 256}, Range{"ratingMax", 1, 10}, Range{"maxCount", 1, 16},
        Range{"maxSize", 1, 10}}) {
    if (const Json* v = get(r.key); v && !null_or_integer_in(*v, r.lo, r.hi)) {
      return core::fail(invalid);
    }
  }
  const Json* lo = get("min");
  const Json* hi = get("max");
  // The order is tested only when both limits are numbers, so a null leaves that side open. Equal
  // limits pass; min 10 with max 5 fails.
  if (lo && hi && lo->is_number() && hi->is_number() && lo->get<double>() > hi->get<double>()) {
    return core::fail(invalid);
  }
  const Json* smin = get("minSelections");
  const Json* smax = get("maxSelections");
  if (smin && smax && as_count(*smin) && as_count(*smax) && *as_count(*smax) < *as_count(*smin)) {
    return core::fail(invalid);
  }
  for (const char* key : {"unique", "showStepper"}) {
    if (const Json* v = get(key); v && !v->is_boolean()) return core::fail(invalid);
  }
  if (const Json* v = get("controlStyle"); v && !control_style_ok(kind, *v)) {
    return core::fail(invalid);
  }
  // A bad format gives the unsupported code, unlike the other bad property values, which give the
  // invalid one.
  if (const Json* v = get("format");
      v && !string_in(*v, {"date", "time", "year", "month", "datetime", "duration"})) {
    return core::fail(DatasetErrorCode::FieldConfigUnsupported);
  }
  if (const Json* v = get("displayStyle"); v && !string_in(*v, {"outline", "filled"})) {
    return core::fail(invalid);
  }
  if (const Json* v = get("currency"); v && !string_in(*v, {"CNY", "USD", "EUR", "GBP", "JPY"})) {
    return core::fail(invalid);
  }
  if (const Json* v = get("icon"); v && !string_in(*v, {"star", "number"})) {
    return core::fail(invalid);
  }
  if (const Json* v = get("fileTypes"); v && !string_in(*v, {"any", "images", "documents"})) {
    return core::fail(invalid);
  }
  if (const Json* v = get("barcodeFormat");
      v && !string_in(*v, {"plain", "code128", "ean13", "qr"})) {
    return core::fail(invalid);
  }
  return {};
}

// Rewrites the options in place and stops at the first bad one, leaving earlier options already
// rewritten. Callers that need all or nothing must pass a copy, as patch_definition does. An empty
// list passes here.
Status normalize_options(std::vector<Json>& options, bool generate_values) {
  const DatasetError invalid = DatasetErrorCode::SelectOptionsInvalid;
  std::unordered_set<std::string> labels;
  std::unordered_set<std::string> values;
  for (Json& option : options) {
    if (!option.is_object()) return core::fail(invalid);
    auto label_it = option.find("label");
    if (label_it == option.end() || !label_it->is_string()) return core::fail(invalid);
    std::string label = OSTREL_TRY(names::name(label_it->get_ref<const std::string&>()));
    std::string value;
    auto value_it = option.find("value");
    // A string value is kept. A missing or non-string one becomes a fresh id or, without
    // generate_values, the label.
    if (value_it != option.end() && value_it->is_string()) {
      value = value_it->get<std::string>();
    } else if (generate_values) {
      value = OSTREL_TRY(fresh_id());
    } else {
      value = label;
    }
    if (value.empty() || value.size() > 512) return core::fail(invalid);
    // Labels and values must each be distinct within the list. Without generated values, the
    // labels "A" and "B" where the second has the value "A" fail, because the first option takes
    // its label "A" as its value.
    if (!labels.insert(label).second || !values.insert(value).second) return core::fail(invalid);
    auto color_it = option.find("color");
    if (color_it != option.end() &&
        !(color_it->is_string() && is_option_color(color_it->get_ref<const std::string&>()))) {
      return core::fail(DatasetErrorCode::SelectColorInvalid);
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

// All edits go to a copy that replaces the field only after the last check, so a failure leaves
// the field as it was. Keys missing from the patch keep their present setting.
Status patch_definition(Field& field, const Json& patch) {
  const DatasetError invalid = DatasetErrorCode::FieldConfigInvalid;
  Field f = field;
  auto member = [&](const char* key) -> const Json* {
    auto it = patch.find(key);
    return it == patch.end() ? nullptr : &*it;
  };
  if (const Json* v = member("label")) {
    if (!v->is_string()) return core::fail(DatasetErrorCode::NameInvalid);
    f.label = OSTREL_TRY(names::name(v->get_ref<const std::string&>()));
  }
  for (auto [key, target] :
       {std::pair{"description", &f.description}, std::pair{"placeholder", &f.placeholder}}) {
    if (const Json* v = member(key)) {
      if (!v->is_string() || v->get_ref<const std::string&>().size() > 4096) {
        return core::fail(invalid);
      }
      *target = v->get<std::string>();
    }
  }
  if (const Json* v = member("required")) {
    if (!v->is_boolean()) return core::fail(invalid);
    f.required = v->get<bool>();
  }
  // The default is stored as given, without typing; normalize_default and
  // validate_definition_values deal with it. A null removes the default.
  if (const Json* v = member("defaultValue")) f.default_value = *v;
  if (const Json* v = member("properties")) {
    if (!v->is_object()) return core::fail(invalid);
    // The given object replaces all the properties and is not merged, so a property left out of it
    // is dropped.
    f.properties = *v;
  }
  if (const Json* v = member("options")) {
    if (!v->is_array()) return core::fail(DatasetErrorCode::SelectOptionsInvalid);
    f.options = v->get<std::vector<Json>>();
    OSTREL_TRY_VOID(normalize_options(f.options, false));
  }
  // Tested on the merged result, so it also refuses a patch that never mentions options when the
  // field has none.
  if (has_options(f.kind) && f.options.empty()) {
    return core::fail(DatasetErrorCode::SelectOptionsRequired);
  }
  OSTREL_TRY_VOID(check_properties(f.kind, f.properties));
  field = std::move(f);
  return {};
}

namespace {

// Stands `field` in for the stored definitions of its id, at the end of the
// field list, for the life of the overlay. Records are not copied.
class FieldOverlay {
 public:
  // The field passed in must live outside state.fields, because its stored entry is erased before
  // the new one is pushed.
  FieldOverlay(State& state, const Field& field) : state_(state), saved_(state.fields) {
    std::erase_if(state_.fields, [&](const Field& f) { return f.id == field.id; });
    state_.fields.push_back(field);
  }
  // Runs on early returns too, so a failed check still puts the old list back. Any other change
  // made to state.fields during the overlay is lost.
  ~FieldOverlay() { state_.fields = std::move(saved_); }
  FieldOverlay(const FieldOverlay&) = delete;
  FieldOverlay& operator=(const FieldOverlay&) = delete;

 private:
  State& state_;
  std::vector<Field> saved_;
};

// typed_values receives no definition, only the state and values keyed by field id, so the field
// must already be in state.fields, which is what the overlay arranges. If the result lacks the id,
// this returns null.
Result<Json> typed_one(const State& state, const Field& field, const Json& raw) {
  Json values = Json::object();
  values[field.id] = raw;
  Json typed = OSTREL_TRY(typed_values(state, field.object_id, values));
  return typed[field.id];
}

// A string of only white space is blank, while 0 and false are not.
bool blank(const Json& v) {
  return v.is_null() ||
         (v.is_string() && core::trim_white_space(v.get_ref<const std::string&>()).empty()) ||
         (v.is_array() && v.empty());
}

const Json* property(const Field& f, const char* key) {
  if (!f.properties.is_object()) return nullptr;
  auto it = f.properties.find(key);
  return it == f.properties.end() ? nullptr : &*it;
}

bool is_unique(const Field& f) {
  const Json* u = property(f, "unique");
  return u && u->is_boolean() && u->get<bool>();
}

// Narrower than blank: a string of spaces or an empty array still takes part in uniqueness.
bool unique_candidate(const Json& v) {
  return !v.is_null() && !(v.is_string() && v.get_ref<const std::string&>().empty());
}

}  // namespace

// Replaces the default with its typed form. A null default is left alone, and a typing failure
// leaves the field unchanged.
Status normalize_default(State& state, Field& field) {
  if (field.default_value.is_null()) return {};
  Json typed;
  {
    FieldOverlay overlay(state, field);
    typed = OSTREL_TRY(typed_one(state, field, field.default_value));
  }
  field.default_value = std::move(typed);
  return {};
}

// Tests a candidate definition against its own default and every record of its object, without
// altering either. The overlay lasts for the whole call.
Status validate_definition_values(State& state, const Field& field) {
  FieldOverlay overlay(state, field);
  if (!field.default_value.is_null()) {
    Json typed = OSTREL_TRY(typed_one(state, field, field.default_value));
    OSTREL_TRY_VOID(check_value(field, typed));
  }
  // Must be built after the overlay, or a unique flag that the candidate has just turned on would
  // not be indexed.
  UniqueIndex unique(state, field.object_id);
  for (const Record& r : state.records) {
    if (r.object_id != field.object_id) continue;
    // The record's own id is excluded, since it is already in the index and would clash with
    // itself. If r1 and r2 both hold "A", checking r1 skips r1, finds r2 and fails.
    OSTREL_TRY_VOID(check_record(state, field.object_id, r.values, r.id, unique));
    auto v = r.values.find(field.id);
    // Only success matters here; the typed value is thrown away and the stored one stays.
    if (v != r.values.end()) OSTREL_TRY_VOID(typed_one(state, field, *v));
  }
  return {};
}

// A key already in values blocks the default even when its value is null. Defaults are typed
// together and merged afterwards, so a failure leaves values untouched.
Status add_defaults(const State& state, std::string_view object_id, Json& values) {
  Json defaults = Json::object();
  for (const Field& f : state.fields) {
    if (f.object_id != object_id || f.read_only || f.default_value.is_null() ||
        values.contains(f.id)) {
      continue;
    }
    defaults[f.id] = f.default_value;
  }
  if (defaults.empty()) return {};
  Json typed = OSTREL_TRY(typed_values(state, object_id, defaults));
  for (auto& [key, v] : typed.items()) values[key] = std::move(v);
  return {};
}

// The replace handler keeps dump from throwing on a string that is not valid UTF-8.
std::string value_key(const Json& value) {
  // The compact text tells 1 from 1.0 and keeps object keys sorted, so equal
  // texts are JSON-equal values.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

UniqueIndex::UniqueIndex(const State& state, std::string_view object_id) {
  std::vector<const Field*> unique;
  for (const Field& f : state.fields) {
    if (f.object_id == object_id && is_unique(f)) unique.push_back(&f);
  }
  if (unique.empty()) return;
  // Creates an empty entry even when no record holds a value. The presence of an entry is how
  // taken and add recognise a unique field.
  for (const Field* f : unique) held_[f->id];
  for (const Record& r : state.records) {
    if (r.object_id != object_id) continue;
    for (const Field* f : unique) {
      auto v = r.values.find(f->id);
      if (v != r.values.end() && unique_candidate(*v)) add(f->id, *v, r.id);
    }
  }
}

// Without an excluded id, any holder counts. With one, the value is taken only if some other
// record holds it. A field that is not indexed is never taken.
bool UniqueIndex::taken(const std::string& field_id, const Json& value,
                        std::optional<std::string_view> excluded) const {
  auto field = held_.find(field_id);
  if (field == held_.end()) return false;
  auto holders = field->second.find(value_key(value));
  if (holders == field->second.end()) return false;
  for (const std::string& id : holders->second) {
    if (!excluded || id != *excluded) return true;
  }
  return false;
}

// Does nothing for a field that was not unique when the index was built, or for a null or empty
// string.
void UniqueIndex::add(const std::string& field_id, const Json& value,
                      const std::string& record_id) {
  auto field = held_.find(field_id);
  if (field == held_.end() || !unique_candidate(value)) return;
  field->second[value_key(value)].push_back(record_id);
}

Status check_record(const State& state, std::string_view object_id, const Json& values,
                    std::optional<std::string_view> excluded, const UniqueIndex& unique) {
  static const Json kNull = nullptr;
  for (const Field& f : state.fields) {
    if (f.object_id != object_id) continue;
    auto it = values.find(f.id);
    // A missing value is checked as null, so a required field left out of the record is still
    // caught.
    const Json& v = it == values.end() ? kNull : *it;
    OSTREL_TRY_VOID(check_value(f, v));
    if (unique_candidate(v) && is_unique(f) && unique.taken(f.id, v, excluded)) {
      return core::fail(DatasetErrorCode::ValueNotUnique);
    }
  }
  return {};
}

// Expects a value already in its stored form. An empty value is judged only by the required and
// minimum selection rules; the others apply to values that hold something.
Status check_value(const Field& field, const Json& value) {
  const Json* min_sel = property(field, "minSelections");
  bool empty = blank(value) || field_values::structured_empty(field, value);
  if (empty) {
    if (field.required && !field.read_only) {
      return core::fail(DatasetErrorCode::RequiredValueMissing);
    }
    // Applies even when the field is not required: an empty list with minSelections 2 fails here,
    // as the array check further down is not reached.
    if (field.kind == "multi-select" && min_sel && as_count(*min_sel) && *as_count(*min_sel) > 0) {
      return core::fail(DatasetErrorCode::SelectionCountInvalid);
    }
    return {};
  }
  // Rich text is measured by its plain text and tags by their sum: "ab" and "cde" make 5, which
  // fails a maxLength of 4. Other arrays have no length and pass.
  if (const Json* max_len = property(field, "maxLength"); max_len && as_count(*max_len)) {
    std::optional<std::size_t> length;
    if (field.kind == "rich-text") {
      length = core::scalar_count(field_values::rich_text(value));
    } else if (value.is_array()) {
      const Json* style = property(field, "controlStyle");
      if (style && *style == "tag-input") {
        std::size_t n = 0;
        for (const Json& item : value) {
          if (item.is_string()) n += core::scalar_count(item.get_ref<const std::string&>());
        }
        length = n;
      }
    } else if (value.is_string()) {
      length = core::scalar_count(value.get_ref<const std::string&>());
    }
    if (length && *length > *as_count(*max_len)) return core::fail(DatasetErrorCode::TextTooLong);
  }
  if (value.is_number()) {
    double d = value.get<double>();
    const Json* lo = property(field, "min");
    const Json* hi = property(field, "max");
    // The limits themselves are allowed, and a null limit is skipped.
    if ((lo && lo->is_number() && d < lo->get<double>()) ||
        (hi && hi->is_number() && d > hi->get<double>())) {
      return core::fail(DatasetErrorCode::NumberOutOfRange);
    }
  }
  if (value.is_array()) {
    const Json* max_sel = property(field, "maxSelections");
    auto lo = min_sel ? as_count(*min_sel) : std::nullopt;
    auto hi = max_sel ? as_count(*max_sel) : std::nullopt;
    if ((lo && value.size() < *lo) || (hi && value.size() > *hi)) {
      return core::fail(DatasetErrorCode::SelectionCountInvalid);
    }
  }
  if (has_options(field.kind)) {
    // Matches by json_equal, so an option value of 1 does not match a stored 1.0.
    auto member = [&](const Json& item) {
      for (const Json& o : field.options) {
        auto v = o.is_object() ? o.find("value") : o.end();
        if (o.is_object() && v != o.end() && field_values::json_equal(*v, item)) return true;
      }
      return false;
    };
    if (value.is_array()) {
      for (const Json& item : value) {
        // Every item needs a matching option. During validate_definition_values this is what
        // refuses a definition that drops an option some record still holds.
        if (!member(item)) return core::fail(DatasetErrorCode::OptionInUse);
      }
    } else if (!member(value)) {
      return core::fail(DatasetErrorCode::OptionInUse);
    }
  }
  return {};
}

}  // namespace ostrel::dataset::fields
