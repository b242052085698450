/*
 * Checks single cell values against their field and returns the JSON to store, or an error. The
 * entry point normalize picks a checker by field kind; some return the value unchanged, others
 * rebuild it with missing members filled in or numbers converted. Plain text has its own entry
 * point and is not reached through normalize. Rich text is walked recursively against a table of
 * node types, with one node counter shared by the whole walk, so a check must start at depth 0
 * with the counter at zero. Nothing here changes the State, which is read to confirm references.
 */
#include "contexts/dataset/field_values.hpp"

#include <charconv>
#include <cmath>
#include <span>
#include <unordered_set>

#include "contexts/dataset/attachments.hpp"
#include "platform/core/json.hpp"
#include "platform/core/text.hpp"

namespace ostrel::dataset::field_values {
namespace {

// ASCII digits only, and an empty string is not a number.
bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// Gives 0 when nothing can be parsed. from_chars would accept a leading minus, so callers run
// digits first; they pass at most four characters, which cannot overflow an int.
int number_of(std::string_view s) {
  int n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

// Accepts HH:MM and HH:MM:SS. The loop visits offsets 0, 3 and 6: the first part may reach 23, the
// others 59, so "23:59:60" fails, as does a time with a fraction or zone.
bool valid_time(std::string_view s) {
  if (s.size() != 5 && s.size() != 8) return false;
  if (s[2] != ':' || (s.size() == 8 && s[5] != ':')) return false;
  for (std::size_t pos = 0; pos < s.size(); pos += 3) {
    std::string_view part = s.substr(pos, 2);
    if (!digits(part)) return false;
    if (number_of(part) > (pos == 0 ? 23 : 59)) return false;
  }
  return true;
}

// Steps through whole scalars rather than bytes, so white space outside ASCII can be recognised
// too.
bool has_white_space(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    core::DecodedScalar d = core::decode_utf8_at(s, pos);
    if (core::is_white_space(d.scalar)) return true;
    pos += d.length;
  }
  return false;
}

void gather(const Json& node, std::string& out, int depth);

}  // namespace

std::string rich_text(const Json& node) {
  std::string out;
  gather(node, out, 0);
  return out;
}

namespace {
// A node with a string "text" is a leaf: its text is taken and its children are not visited. Other
// nodes contribute what their children hold, so a hard break adds nothing and two list items "a"
// and "b" give "ab".
void gather(const Json& node, std::string& out, int depth) {
  if (!node.is_object()) return;
  auto text = node.find("text");
  if (text != node.end() && text->is_string()) {
    out += text->get_ref<const std::string&>();
    return;
  }
  // Stored documents nest at most 127 levels, so recursion stays bounded.
  if (depth > 200) return;
  auto type = node.find("type");
  bool doc = type != node.end() && type->is_string() && *type == "doc";
  bool first = true;
  for (const char* member : {"content", "children"}) {
    auto list = node.find(member);
    if (list == node.end() || !list->is_array()) continue;
    for (const Json& child : *list) {
      // Newlines separate direct children of the doc, even when a child has no text: paragraph
      // "a", a horizontal rule and paragraph "b" give "a", two newlines, "b".
      if (doc && !first) out += '\n';
      first = false;
      gather(child, out, depth + 1);
    }
  }
}
}  // namespace

bool valid_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  // Each part may open with one "+", which counts toward its length.
  auto part = [](std::string_view p, int& out) {
    // "+024" therefore reads as year 24.
    std::string_view body = p.starts_with('+') ? p.substr(1) : p;
    if (!digits(body)) return false;
    out = number_of(body);
    return true;
  };
  int year = 0, month = 0, day = 0;
  if (!part(s.substr(0, 4), year) || !part(s.substr(5, 2), month) || !part(s.substr(8, 2), day)) {
    return false;
  }
  // The month must be in range before the table lookup below, which uses month - 1 as an index.
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // For "2024-02-30" the year is a leap year, so the limit is 28 + 1 = 29 and the date fails. 1900
  // is not a leap year, 2000 is.
  int max = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= max;
}

// Durations may be numbers or numeric strings, and a string comes back as a number. The other
// formats need a string and return it as given; an unknown format fails.
Result<Json> temporal(const Json& value, std::string_view fmt) {
  const DatasetError bad = DatasetErrorCode::DateInvalid;
  if (fmt == "duration") {
    if (value.is_number()) {
      double v = value.get<double>();
      if (!std::isfinite(v) || v < 0) return core::fail(bad);
      return value;
    }
    if (!value.is_string()) return core::fail(bad);
    const std::string& s = value.get_ref<const std::string&>();
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole string must be consumed, so "90s" and "90 " fail while "90" becomes 90.0.
    // from_chars also parses "inf" and "nan", which the finite test turns away.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v) ||
        v < 0) {
      return core::fail(bad);
    }
    return Json(v);
  }
  // A value that is not a string becomes an empty view, which fails every format below.
  std::string_view s = value.is_string() ? std::string_view(value.get_ref<const std::string&>())
                                         : std::string_view();
  bool ok = false;
  if (fmt == "date") {
    ok = valid_date(s);
  } else if (fmt == "time") {
    ok = valid_time(s);
  } else if (fmt == "datetime") {
    auto t = s.find('T');
    // Splits at the first "T": "2024-02-29T08:30" passes, while a trailing "Z" makes the time part
    // the wrong length.
    ok = t != std::string_view::npos && valid_date(s.substr(0, t)) && valid_time(s.substr(t + 1));
  } else if (fmt == "month") {
    // Day 01 exists in every month, so the date check then decides on the year and month alone.
    ok = s.size() == 7 && valid_date(std::string(s) + "-01");
  } else if (fmt == "year") {
    if (s.size() == 4) {
      bool plus = s[0] == '+';
      // The plus counts toward the four characters, as in a full date. "0000" fails because years
      // start at 1.
      std::string_view body = plus ? s.substr(1) : s;
      ok = digits(body) && number_of(body) >= 1;
    }
  }
  if (!ok) return core::fail(bad);
  return value;
}

// A string in the properties wins over the field's own format member, and "date" is the last
// resort.
std::string format(const Field& field) {
  auto it = field.properties.find("format");
  if (field.properties.is_object() && it != field.properties.end() && it->is_string()) {
    return it->get<std::string>();
  }
  if (field.format) return *field.format;
  return "date";
}

// The control style picks the rule. Without a style string in the properties, a url, email or
// phone format stands in for it. A style with no rule of its own, "input" included, accepts any
// string.
Result<Json> text(const Field& field, const Json& value) {
  const DatasetError invalid = DatasetErrorCode::ValueInvalid;
  const DatasetError bad_format = DatasetErrorCode::TextFormatInvalid;
  std::string style = "input";
  auto cs =
      field.properties.is_object() ? field.properties.find("controlStyle") : field.properties.end();
  if (field.properties.is_object() && cs != field.properties.end() && cs->is_string()) {
    style = cs->get<std::string>();
  } else if (field.format &&
             (*field.format == "url" || *field.format == "email" || *field.format == "phone")) {
    style = *field.format;
  }
  if (style == "tag-input") {
    if (!value.is_array() || value.size() > 256) return core::fail(invalid);
    std::unordered_set<std::string> seen;
    for (const Json& item : value) {
      if (!item.is_string()) return core::fail(invalid);
      const std::string& s = item.get_ref<const std::string&>();
      // Lengths are in bytes. The trim is used for the blank test alone, so tags are stored and
      // compared as given: "a" and "a " count as two different tags.
      if (s.size() > 512 || core::trim_white_space(s).empty() || !seen.insert(s).second) {
        return core::fail(invalid);
      }
    }
    return value;
  }
  if (!value.is_string()) return core::fail(invalid);
  std::string_view s = value.get_ref<const std::string&>();
  if (style == "url") {
    std::string_view rest;
    if (s.starts_with("https://")) rest = s.substr(8);
    else if (s.starts_with("http://")) rest = s.substr(7);
    else return core::fail(bad_format);
    if (rest.empty() || has_white_space(s)) return core::fail(bad_format);
  } else if (style == "email") {
    auto at = s.find('@');
    if (at == std::string_view::npos || at == 0) return core::fail(bad_format);
    std::string_view domain = s.substr(at + 1);
    if (domain.find('.') == std::string_view::npos || domain.starts_with('.') || s.ends_with('.') ||
        has_white_space(s)) {
      return core::fail(bad_format);
    }
  } else if (style == "phone") {
    // Counts digits alone, so separators do not use up the limit: "+1 (23)" has three digits and
    // passes.
    int count = 0;
    for (char c : s) {
      if (c >= '0' && c <= '9') ++count;
      else if (c != '+' && c != '(' && c != ')' && c != '-' && c != ' ')
        return core::fail(bad_format);
    }
    if (count < 3 || count > 20) return core::fail(bad_format);
  }
  return value;
}

bool multiple(const Field& field) {
  if (field.properties.is_object()) {
    auto it = field.properties.find("controlStyle");
    // A string style decides alone: any value but "multi" means single, even when the field's
    // multi flag is set.
    if (it != field.properties.end() && it->is_string()) return *it == "multi";
  }
  return field.multi;
}

// Stricter than the library's own equality, under which 1 equals 1.0: here an integer and a float
// differ. The recursion carries that rule into arrays and objects.
bool json_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Both iterators advance together, which relies on equal sizes, checked above, and on both
    // objects yielding their keys in the same order.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !json_equal(*ia, *ib)) return false;
    }
    return true;
  }
  return a == b;
}

namespace {

const DatasetError kValueInvalid = DatasetErrorCode::ValueInvalid;

Result<double> decimal(const Json& value) {
  if (value.is_number()) {
    double d = value.get<double>();
    if (!std::isfinite(d)) return core::fail(kValueInvalid);
    return d;
  }
  if (!value.is_string()) return core::fail(kValueInvalid);
  std::string_view s = core::trim_white_space(value.get_ref<const std::string&>());
  // from_chars takes no leading plus, so one is dropped: " +12.5 " gives 12.5. "+-5" and "++5"
  // keep theirs and fail in the parse.
  if (s.starts_with('+') && s.size() > 1 && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) {
    return core::fail(kValueInvalid);
  }
  return d;
}

// Also serves as the object check. It does not notice absent keys, so callers must test for the
// ones they require.
bool only_keys(const Json& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return false;
  for (const auto& [k, v] : value.items()) {
    bool known = false;
    for (std::string_view key : keys) known = known || k == key;
    if (!known) return false;
  }
  return true;
}

// The limit is in bytes of UTF-8, not characters.
bool short_string(const Json& v) {
  return v.is_string() && v.get_ref<const std::string&>().size() <= 4096;
}

bool color_token(const Json& v) {
  if (!v.is_string()) return false;
  for (std::string_view t :
       {"neutral", "brand", "blue", "cyan", "purple", "success", "warning", "destructive"}) {
    if (v == t) return true;
  }
  return false;
}

std::string property_text(const Field& f, const char* key, const char* fallback) {
  if (f.properties.is_object()) {
    auto it = f.properties.find(key);
    if (it != f.properties.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// The byte limit applies to every format. "plain" and "qr" have no further rule, so an empty
// string passes for them; an unknown format is refused.
Result<Json> barcode(const Field& f, const Json& value) {
  if (!short_string(value)) return core::fail(kValueInvalid);
  const std::string& s = value.get_ref<const std::string&>();
  std::string fmt = property_text(f, "barcodeFormat", "plain");
  const DatasetError bad = DatasetErrorCode::BarcodeInvalid;
  if (fmt == "plain" || fmt == "qr") return value;
  if (fmt == "code128") {
    for (char c : s) {
      auto b = static_cast<unsigned char>(c);
      // Keeps printable ASCII; bytes of multi-byte UTF-8 characters lie above 126 and fail.
      if (b < 32 || b > 126) return core::fail(bad);
    }
    return value;
  }
  if (fmt == "ean13") {
    if (s.size() != 13 || !digits(s)) return core::fail(bad);
    int sum = 0;
    for (int i = 0; i < 12; ++i) sum += (s[i] - '0') * (i % 2 == 0 ? 1 : 3);
    // Digits weigh 1 and 3 in turn. For "1234567890128" the first twelve sum to 92, and 10 - 2 = 8
    // matches the last digit. The outer remainder turns 10 into 0 when the sum ends in 0.
    if ((10 - sum % 10) % 10 != s[12] - '0') return core::fail(bad);
    return value;
  }
  return core::fail(kValueInvalid);
}

// Checks references to members or departments. The named object must carry the matching role, and
// the record must exist in that same object, so a valid record id under the wrong object fails.
Result<Json> directory(const State& state, const Field& f, const Json& value) {
  std::string_view role = f.kind == "member" ? "members" : "departments";
  bool many = multiple(f);
  if (many && !value.is_array()) return core::fail(kValueInvalid);
  // A single value is wrapped in an array so that both cases share one loop; an array given to a
  // single field then fails as a non-object item.
  Json items = many ? value : Json::array({value});
  Json out = Json::array();
  for (const Json& item : items) {
    if (!only_keys(item, {"objectId", "recordId"})) return core::fail(kValueInvalid);
    auto o = item.find("objectId");
    auto r = item.find("recordId");
    if (o == item.end() || r == item.end() || !o->is_string() || !r->is_string()) {
      return core::fail(kValueInvalid);
    }
    const Object* object = find_object(state, o->get_ref<const std::string&>());
    bool found = false;
    if (object && object->role && *object->role == role) {
      for (const Record& rec : state.records) {
        if (rec.id == r->get_ref<const std::string&>() &&
            rec.object_id == o->get_ref<const std::string&>()) {
          found = true;
          break;
        }
      }
    }
    if (!found) return core::fail(DatasetErrorCode::DirectoryReferenceInvalid);
    Json rebuilt = Json{{"objectId", *o}, {"recordId", *r}};
    for (const Json& taken : out) {
      // The same reference twice is refused, not merged.
      if (taken == rebuilt) return core::fail(kValueInvalid);
    }
    out.push_back(std::move(rebuilt));
  }
  if (many) return out;
  // A single value that came through the loop has put exactly one item in out. With many, an empty
  // list stays an empty list.
  return out[0];
}

// Absent parts become empty strings, so the stored object has all four keys. A null part is not a
// string and fails.
Result<Json> address(const Json& value) {
  if (!only_keys(value, {"country", "province", "city", "detail"}))
    return core::fail(kValueInvalid);
  Json out = Json::object();
  for (const char* key : {"city", "country", "detail", "province"}) {
    auto it = value.find(key);
    if (it == value.end()) {
      out[key] = "";
    } else {
      if (!short_string(*it)) return core::fail(kValueInvalid);
      out[key] = *it;
    }
  }
  return out;
}

// The label must be present, though it may be empty. Coordinates come as a pair or not at all:
// absent or null on both sides stores two nulls, and one without the other fails. The limits of 90
// and 180 degrees are themselves allowed.
Result<Json> location(const Json& value) {
  if (!only_keys(value, {"label", "latitude", "longitude"})) return core::fail(kValueInvalid);
  auto label = value.find("label");
  if (label == value.end() || !short_string(*label)) return core::fail(kValueInvalid);
  auto lat = value.find("latitude");
  auto lon = value.find("longitude");
  bool lat_null = lat == value.end() || lat->is_null();
  bool lon_null = lon == value.end() || lon->is_null();
  Json out = Json{{"label", *label}, {"latitude", nullptr}, {"longitude", nullptr}};
  if (lat_null && lon_null) return out;
  if (lat_null || lon_null || !lat->is_number() || !lon->is_number()) {
    return core::fail(kValueInvalid);
  }
  double a = lat->get<double>(), o = lon->get<double>();
  if (!std::isfinite(a) || !std::isfinite(o) || std::fabs(a) > 90 || std::fabs(o) > 180) {
    return core::fail(kValueInvalid);
  }
  out["latitude"] = a;
  out["longitude"] = o;
  return out;
}

// Either end may be open: absent and null are both stored as null.
Result<Json> date_range(const Json& value) {
  if (!only_keys(value, {"start", "end"})) return core::fail(kValueInvalid);
  Json out = Json{{"end", nullptr}, {"start", nullptr}};
  for (const char* key : {"start", "end"}) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) continue;
    out[key] = OSTREL_TRY(temporal(*it, "date"));
  }
  if (out["start"].is_string() && out["end"].is_string() &&
      out["start"].get_ref<const std::string&>() > out["end"].get_ref<const std::string&>()) {
    return core::fail(DatasetErrorCode::DateRangeInvalid);
  }
  return out;
}

bool non_blank(const Json& v) {
  return v.is_string() && !core::trim_white_space(v.get_ref<const std::string&>()).empty();
}

}  // namespace

// Numeric kinds accept numbers or numeric strings and store a number. Kinds with no branch here,
// plain text among them, end in the unsupported error.
Result<Json> normalize(const State& state, const Field& field, const Json& value) {
  const std::string& k = field.kind;
  if (k == "currency" || k == "percent" || k == "rating") {
    double d = OSTREL_TRY(decimal(value));
    const DatasetError range = DatasetErrorCode::NumberOutOfRange;
    if (k == "percent") {
      // Percent is kept as a fraction: 0.25 passes and 25 is out of range.
      if (d < 0 || d > 1) return core::fail(range);
      return Json(d);
    }
    if (k == "rating") {
      double max = 5;
      if (field.properties.is_object()) {
        auto it = field.properties.find("ratingMax");
        if (it != field.properties.end() && it->is_number()) max = it->get<double>();
      }
      // Ratings are whole numbers from 0 to ratingMax, or 5 without one, so "4" and 4.0 are both
      // stored as the integer 4. Negatives must be refused before the cast, which is undefined for
      // them.
      if (d < 0 || d != std::floor(d) || d > max) return core::fail(range);
      return Json(static_cast<std::uint64_t>(d));
    }
    return Json(d);
  }
  if (k == "date") return temporal(value, format(field));
  if (k == "date-range") return date_range(value);
  if (k == "color") {
    if (!color_token(value)) return core::fail(kValueInvalid);
    return value;
  }
  if (k == "barcode") return barcode(field, value);
  if (k == "member" || k == "department") return directory(state, field, value);
  if (k == "address") return address(value);
  if (k == "location") return location(value);
  if (k == "rich-text") {
    // Each document gets a fresh counter, since the node limit is per document.
    std::size_t counter = 0;
    OSTREL_TRY_VOID(validate_doc(value, 0, counter));
    // validate_doc accepts any known node type as the root, so the doc type is demanded here. It
    // has also made sure that "type" exists, which at() relies on.
    if (value.at("type") != "doc") return core::fail(kValueInvalid);
    return value;
  }
  if (k == "file" || k == "image") return attachments::validate_refs(state, field, value);
  return core::fail(DatasetErrorCode::FieldKindUnsupported);
}

// Tells whether an object that is present holds nothing a user entered. Other kinds and
// non-objects give false.
bool structured_empty(const Field& field, const Json& value) {
  const std::string& k = field.kind;
  if (!value.is_object()) return false;
  if (k == "address") {
    for (const char* key : {"country", "province", "city", "detail"}) {
      auto it = value.find(key);
      if (it != value.end() && non_blank(*it)) return false;
    }
    return true;
  }
  if (k == "location") {
    auto label = value.find("label");
    if (label != value.end() && non_blank(*label)) return false;
    auto lat = value.find("latitude");
    auto lon = value.find("longitude");
    // One coordinate that is set is enough to make the location count as filled.
    return (lat == value.end() || lat->is_null()) && (lon == value.end() || lon->is_null());
  }
  if (k == "date-range") {
    for (const char* key : {"start", "end"}) {
      auto it = value.find(key);
      if (it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        return false;
      }
    }
    return true;
  }
  if (k == "rich-text") {
    // A document holding just a horizontal rule has no text, yet it is not empty.
    return core::trim_white_space(rich_text(value)).empty() && !rich_has_rule(value);
  }
  return false;
}

namespace {

using Names = std::span<const std::string_view>;

// One row of the document grammar: the attributes a node may carry and the child types it may
// hold. An empty span allows none. The spans do not own their names, so they must point at arrays
// with static lifetime, as the ones below do.
struct NodeRule {
  std::string_view type;
  Names attrs;
  Names children;
};

constexpr std::string_view kBlocks[] = {"paragraph", "heading", "bulletList", "orderedList",
                                        "horizontalRule"};
constexpr std::string_view kInline[] = {"text", "hardBreak"};
constexpr std::string_view kItems[] = {"listItem"};
constexpr std::string_view kLevel[] = {"level"};
constexpr std::string_view kStart[] = {"start"};

// The result points into a static table and stays valid; an unknown type gives null.
const NodeRule* node_rule(std::string_view type) {
  static const NodeRule rules[] = {
      {"doc", {}, kBlocks},       {"paragraph", {}, kInline},      {"heading", kLevel, kInline},
      {"bulletList", {}, kItems}, {"orderedList", kStart, kItems}, {"listItem", {}, kBlocks},
      {"text", {}, {}},           {"hardBreak", {}, {}},           {"horizontalRule", {}, {}},
  };
  for (const NodeRule& r : rules) {
    if (r.type == type) return &r;
  }
  return nullptr;
}

bool in_names(std::string_view v, Names list) {
  for (std::string_view x : list) {
    if (x == v) return true;
  }
  return false;
}

bool in_list(std::string_view v, std::initializer_list<std::string_view> list) {
  for (std::string_view x : list) {
    if (x == v) return true;
  }
  return false;
}

// Signed and unsigned JSON integers are compared in their own types. lo must not be negative,
// because the cast would make it huge; the callers pass 1. Floats fail, even 2.0.
bool integer_at_least(const Json& v, std::int64_t lo, std::int64_t hi) {
  if (v.is_number_unsigned())
    return v.get<std::uint64_t>() >= static_cast<std::uint64_t>(lo) &&
           v.get<std::uint64_t>() <= static_cast<std::uint64_t>(hi);
  if (v.is_number_integer()) return v.get<std::int64_t>() >= lo && v.get<std::int64_t>() <= hi;
  return false;
}

// The scheme test is case-sensitive and limited to these three prefixes. White space and control
// characters are refused anywhere in the link.
bool good_href(const Json& v) {
  if (!v.is_string()) return false;
  std::string_view s = v.get_ref<const std::string&>();
  if (!s.starts_with("https://") && !s.starts_with("http://") && !s.starts_with("mailto:")) {
    return false;
  }
  for (std::size_t pos = 0; pos < s.size();) {
    core::DecodedScalar d = core::decode_utf8_at(s, pos);
    if (core::is_white_space(d.scalar) || d.scalar < 32 || (d.scalar >= 127 && d.scalar <= 159)) {
      return false;
    }
    pos += d.length;
  }
  return true;
}

// A link needs attrs with an href and nothing else. The other marks may not have attrs at all, not
// even an empty object.
bool marks_ok(const Json& marks) {
  if (!marks.is_array()) return false;
  for (const Json& m : marks) {
    if (!only_keys(m, {"type", "attrs"})) return false;
    auto type = m.find("type");
    if (type == m.end() || !type->is_string()) return false;
    auto attrs = m.find("attrs");
    if (*type == "link") {
      if (attrs == m.end() || !only_keys(*attrs, {"href"})) return false;
      auto href = attrs->find("href");
      if (href == attrs->end() || !good_href(*href)) return false;
    } else if (in_list(type->get_ref<const std::string&>(),
                       {"bold", "italic", "underline", "strike", "code"})) {
      if (attrs != m.end()) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// Checks one node, then its children. Limits are tested before descending, which bounds the
// recursion, and the counter is passed by reference so that siblings add to the same total.
Status validate_doc(const Json& node, int depth, std::size_t& counter) {
  const DatasetError bad = DatasetErrorCode::RichTextInvalid;
  ++counter;
  if (depth > kMaxRichTextDepth || counter > kMaxRichTextNodes) return core::fail(bad);
  // The compact text of the root already covers the whole tree, so the size is measured once.
  if (depth == 0) {
    auto text = core::dump_compact(node);
    if (!text || text->size() > kMaxRichTextBytes) return core::fail(bad);
  }
  if (!only_keys(node, {"type", "text", "marks", "attrs", "content", "children"})) {
    return core::fail(bad);
  }
  auto type = node.find("type");
  if (type == node.end() || !type->is_string()) return core::fail(bad);
  bool has_content = node.contains("content"), has_children = node.contains("children");
  // Children may sit under either name, but not both in one node.
  if (has_content && has_children) return core::fail(bad);
  const NodeRule* rule = node_rule(type->get_ref<const std::string&>());
  if (!rule) return core::fail(bad);
  if (rule->type == "text") {
    auto text = node.find("text");
    if (text == node.end() || !text->is_string() || has_content || has_children) {
      return core::fail(bad);
    }
  } else if (node.contains("text") || node.contains("marks")) {
    return core::fail(bad);
  }
  if (auto attrs = node.find("attrs"); attrs != node.end()) {
    if (!attrs->is_object()) return core::fail(bad);
    for (const auto& [key, v] : attrs->items()) {
      // Attribute names are checked for each node; values are checked below for heading levels and
      // list starts.
      if (!in_names(key, rule->attrs)) return core::fail(bad);
    }
  }
  if (rule->type == "heading") {
    auto attrs = node.find("attrs");
    // A heading must state a level from 1 to 6, while an ordered list may leave out its start.
    if (attrs == node.end() || !attrs->contains("level") ||
        !integer_at_least(attrs->at("level"), 1, 6)) {
      return core::fail(bad);
    }
  }
  if (rule->type == "orderedList") {
    auto attrs = node.find("attrs");
    if (attrs != node.end() && attrs->contains("start") &&
        !integer_at_least(attrs->at("start"), 1, INT64_MAX)) {
      return core::fail(bad);
    }
  }
  if (auto marks = node.find("marks"); marks != node.end() && !marks_ok(*marks)) {
    return core::fail(bad);
  }
  for (const char* member : {"content", "children"}) {
    auto list = node.find(member);
    if (list == node.end()) continue;
    if (!list->is_array()) return core::fail(bad);
    for (const Json& child : *list) {
      auto ct = child.is_object() ? child.find("type") : child.end();
      // The parent's row decides which child types may appear: a doc may hold a paragraph, but a
      // paragraph inside a paragraph fails. Nested lists must go through a list item.
      if (!child.is_object() || ct == child.end() || !ct->is_string() ||
          !in_names(ct->get_ref<const std::string&>(), rule->children)) {
        return core::fail(bad);
      }
      OSTREL_TRY_VOID(validate_doc(child, depth + 1, counter));
    }
  }
  return {};
}

// Stops at the first rule found at any depth.
bool rich_has_rule(const Json& node) {
  if (!node.is_object()) return false;
  auto type = node.find("type");
  if (type != node.end() && *type == "horizontalRule") return true;
  for (const char* member : {"content", "children"}) {
    auto list = node.find(member);
    if (list == node.end() || !list->is_array()) continue;
    for (const Json& child : *list) {
      if (rich_has_rule(child)) return true;
    }
  }
  return false;
}

}  // namespace ostrel::dataset::field_values
