/*
 * Converts raw JSON values into their stored form and fills in the ones a caller does not decide.
 * typed_values finds the field of each member, turns null and empty text into null, and passes the
 * rest to typed, which picks a converter by field kind. system_values draws its numbers from the
 * counters in state.next_auto_numbers, so it runs ensure_auto_counters before reading them. The
 * other public functions change nothing: they check required fields, look for record references
 * and format UTC times.
 */
#include "contexts/dataset/typed_values.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <unordered_set>

#include "contexts/dataset/field_values.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/text.hpp"

namespace ostrel::dataset {
namespace {

// Both ids must match, so a field of another object counts as unknown. The pointer refers into
// state.fields and must not outlive a change to that vector.
const Field* field_of(const State& state, std::string_view object_id, std::string_view id) {
  for (const Field& f : state.fields) {
    if (f.id == id && f.object_id == object_id) return &f;
  }
  return nullptr;
}

// Numbers and numeric text both end up as a double, so an integer 5 is stored as 5.0.
Result<Json> number(const Json& v) {
  const DatasetError bad = DatasetErrorCode::NumberInvalid;
  if (v.is_number()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return core::fail(bad);
    return Json(d);
  }
  if (!v.is_string()) return core::fail(bad);
  std::string_view s = core::trim_white_space(v.get_ref<const std::string&>());
  // from_chars rejects a leading plus, so one is dropped: "+5" gives 5, while "+-5" and "++5" keep
  // theirs and fail.
  if (s.starts_with('+') && s.size() > 1 && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The end check refuses trailing text such as "12px". from_chars also reads "inf" and "nan",
  // which the finite check turns away.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) {
    return core::fail(bad);
  }
  return Json(d);
}

// The option whose "value" equals the text, else whose "label" does.
const Json* option_for(const Field& f, const std::string& text) {
  // Two passes let a value win over an earlier option's label: with {value "a", label "b"} before
  // {value "b", label "c"}, the text "b" picks the second option.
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

// The option whose "value" is JSON-equal to the item, else whose "label" is.
const Json* option_matching(const Field& f, const Json& item) {
  for (const char* key : {"value", "label"}) {
    for (const Json& o : f.options) {
      if (!o.is_object()) continue;
      auto it = o.find(key);
      if (it != o.end() && field_values::json_equal(*it, item)) return &o;
    }
  }
  return nullptr;
}

// The stored form of a matched option: its value, or its label when the
// option carries no value yet.
Json option_value(const Json& option) {
  // A select option without a text value can only have been found through its label, so the label
  // is there to return.
  auto v = option.find("value");
  if (v != option.end() && v->is_string()) return *v;
  return option.at("label");
}

// The caller has already dealt with null and empty text, so the converters do not see them. A kind
// not named here goes to field_values::normalize.
Result<Json> typed(const State& state, const Field& f, const Json& v) {
  const std::string& k = f.kind;
  if (k == "text" || k == "long-text") return field_values::text(f, v);
  if (k == "date") return field_values::temporal(v, field_values::format(f));
  if (k == "number") return number(v);
  if (k == "select" || k == "status") {
    const Json* o = option_for(f, v.is_string() ? v.get<std::string>() : std::string());
    if (!o) return core::fail(DatasetErrorCode::SelectInvalid);
    return option_value(*o);
  }
  if (k == "multi-select") {
    const DatasetError bad = DatasetErrorCode::MultiSelectInvalid;
    if (!v.is_array()) return core::fail(bad);
    Json out = Json::array();
    for (const Json& item : v) {
      const Json* o = option_matching(f, item);
      if (!o) return core::fail(bad);
      auto value = o->find("value");
      // Unlike option_value, this keeps a value of any JSON type. With no value present the item
      // matched the label, so storing the item stores the label.
      Json stored = value != o->end() ? *value : item;
      // Compared after mapping, so one option named in two ways is a duplicate: for {value "r",
      // label "Red"}, the list ["r", "Red"] fails on its second item.
      for (const Json& taken : out) {
        if (field_values::json_equal(taken, stored)) {
          return core::fail(DatasetErrorCode::MultiSelectDuplicate);
        }
      }
      out.push_back(std::move(stored));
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
    return core::fail(DatasetErrorCode::BooleanInvalid);
  }
  return field_values::normalize(state, f, v);
}

}  // namespace

Result<Json> typed_values(const State& state, std::string_view object_id, const Json& values) {
  if (!values.is_object()) return core::fail(DatasetErrorCode::ValuesInvalid);
  Json out = Json::object();
  for (const auto& [id, raw] : values.items()) {
    const Field* f = field_of(state, object_id, id);
    if (!f) return core::fail(DatasetErrorCode::FieldUnknown);
    if (f->read_only) return core::fail(DatasetErrorCode::FieldReadOnly);
    if (f->kind == "relation") return core::fail(DatasetErrorCode::RelationOperationRequired);
    // Comes after the read-only and relation checks, so even clearing such a field is refused.
    // Text of spaces is not caught here; in a number field it fails as an invalid number.
    if (raw.is_null() || (raw.is_string() && raw.get_ref<const std::string&>().empty())) {
      out[id] = nullptr;
      continue;
    }
    Json stored = OSTREL_TRY(typed(state, *f, raw));
    if (field_values::structured_empty(*f, stored)) stored = nullptr;
    out[id] = std::move(stored);
  }
  return out;
}

namespace {

// Used both to read existing numbers and to write new ones, which keeps the two in step. A missing
// or non-text prefix counts as empty.
std::string prefix_of(const Field& f) {
  if (f.config.is_object()) {
    auto it = f.config.find("prefix");
    if (it != f.config.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

std::optional<std::uint64_t> config_count(const Field& f, const char* key) {
  if (!f.config.is_object()) return std::nullopt;
  auto it = f.config.find(key);
  if (it == f.config.end()) return std::nullopt;
  return as_count(*it);
}

// An optional "+" and decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // With only digits left, the parse can fail only by overflow, as 18446744073709551616 does.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// A counter holding this value is spent: raising it once more would wrap to 0.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

}  // namespace

Status ensure_auto_counters(State& state) {
  for (const Field& f : state.fields) {
    if (f.kind != "auto-number" || state.next_auto_numbers.contains(f.id)) continue;
    std::string prefix = prefix_of(f);
    std::uint64_t start = config_count(f, "startAt").value_or(0);
    // start stands for the last number used, so startAt 100 becomes 99 and the counter opens at
    // 100. A startAt of 0, 1 or none opens it at 1.
    if (start > 0) --start;
    std::optional<std::uint64_t> largest;
    for (const Record& r : state.records) {
      if (r.object_id != f.object_id) continue;
      auto v = r.values.find(f.id);
      if (v == r.values.end() || !v->is_string()) continue;
      const std::string& s = v->get_ref<const std::string&>();
      // With prefix "T-", the value "T-007" counts as 7, while "T-" and "X-9" are skipped.
      if (!s.starts_with(prefix) || s.size() <= prefix.size()) continue;
      auto n = parse_u64(std::string_view(s).substr(prefix.size()));
      if (n && (!largest || *n > *largest)) largest = n;
    }
    // Numbers found in records take precedence over startAt, even when lower: a largest of 7 with
    // startAt 100 continues at 8.
    std::uint64_t last = largest.value_or(start);
    if (last == kMaxU64) return core::fail(DatasetErrorCode::AutoNumberExhausted);
    state.next_auto_numbers[f.id] = last + 1;
  }
  return {};
}

Status system_values(State& state, std::string_view object_id, const std::string& record_id,
                     Json& values) {
  OSTREL_TRY_VOID(ensure_auto_counters(state));
  // Read once, so the creation and modification times of a new record are identical.
  std::string now = OSTREL_TRY(utc_now());
  for (const Field& f : state.fields) {
    if (f.object_id != object_id) continue;
    if (f.kind == "id") {
      values[f.id] = record_id;
    } else if (f.kind == "auto-number") {
      auto counter = state.next_auto_numbers.find(f.id);
      if (counter == state.next_auto_numbers.end() || counter->second == kMaxU64) {
        return core::fail(DatasetErrorCode::AutoNumberExhausted);
      }
      std::uint64_t n = counter->second;
      // digits is a minimum width, capped at kMaxAutoNumberDigits: with 4, the number 27 becomes
      // "0027" and 12345 stays whole.
      std::uint64_t digits = std::min(config_count(f, "digits").value_or(1), kMaxAutoNumberDigits);
      std::string number = std::to_string(n);
      if (number.size() < digits) number.insert(0, digits - number.size(), '0');
      values[f.id] = prefix_of(f) + number;
      counter->second = n + 1;
    } else if (f.kind == "created-time" || f.kind == "modified-time") {
      values[f.id] = now;
    }
  }
  return {};
}

Status require_editable_values(const std::vector<Field>& fields, std::string_view object_id,
                               const Json& values) {
  for (const Field& f : fields) {
    // Read-only fields are skipped because typed_values does not let a caller supply them.
    if (f.object_id != object_id || !f.required || f.read_only) continue;
    auto v = values.find(f.id);
    // False and 0 count as filled in.
    bool empty =
        v == values.end() || v->is_null() ||
        (v->is_string() && core::trim_white_space(v->get_ref<const std::string&>()).empty()) ||
        (v->is_array() && v->empty());
    if (empty) return core::fail(DatasetErrorCode::RequiredFieldEmpty);
  }
  return {};
}

// Recurses through arrays only, so a reference nested inside another object is not found. Extra
// members beside the two ids do not matter.
bool references_record(const Json& value, std::string_view object_id, std::string_view record_id) {
  if (value.is_array()) {
    for (const Json& item : value) {
      if (references_record(item, object_id, record_id)) return true;
    }
    return false;
  }
  if (!value.is_object()) return false;
  auto o = value.find("objectId");
  auto r = value.find("recordId");
  return o != value.end() && r != value.end() && o->is_string() && r->is_string() &&
         *o == object_id && *r == record_id;
}

// Expects a count of zero or more: division and remainder round toward zero, so a negative count
// would give negative hours, minutes or seconds.
std::string utc_text(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Civil date from days since 1970-01-01, in eras of 400 years.
  std::int64_t z = days + 719468;
  // Years are counted from 1 March, which puts the leap day last. Day 19782 gives z 739250, era 5,
  // day of era 8765, year of era 23 and day of year 365, hence month index 11, day 29, month 2.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Any five months in a row from March or August span 153 days, which lets integer division find
  // the month, with March as 0.
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year:
  // 2023 becomes 2024 in the example above.
  if (m <= 2) ++y;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(rest / 3600), static_cast<long long>(rest % 3600 / 60),
                static_cast<long long>(rest % 60));
  return buffer;
}

Result<std::string> utc_now() {
  const std::int64_t ms = core::unix_millis();
  // Keeps the count passed to utc_text from being negative.
  if (ms < 0) return core::fail(DatasetErrorCode::ClockInvalid);
  return utc_text(ms / 1000);
}

}  // namespace ostrel::dataset
