/*
 * Decides whether a property manifest, or a single entry of it, obeys the rules for keys, values
 * and sizes. Whole-manifest checking runs from the manifest's bounds through the custom
 * definitions and each document to the type profile overrides, and stops at the first failure. The
 * definitions go first because documents and profiles are judged against them. A rule set built
 * per call joins built-in and custom fields, and it reuses a shared built-in table when there are
 * no custom ones. Nothing here changes the manifest; failures share one error code and differ in
 * their message.
 */
#include "contexts/knowledge-base/properties/property_validation.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "platform/core/text.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::kb::properties {
namespace {

// Compared exactly and case-sensitively; reserved() also refuses whatever begins with "ostrel_".
constexpr std::array<std::string_view, 6> kReservedKeys = {
    "__proto__", "prototype", "constructor", "capture_id", "captured_at", "source_kind"};
// Each kind needs its own branch in validate_value: a name added only here would be accepted in a
// definition, yet every value of it except null would be refused.
constexpr std::array<std::string_view, 11> kKinds = {"text",   "longtext",    "number", "boolean",
                                                     "date",   "instant",     "url",    "list",
                                                     "select", "multiselect", "object"};

// Text limits count UTF-8 bytes, not characters: a label of 41 three-byte characters is 123 bytes
// and too long.
constexpr std::size_t kMaxLabel = 120;
constexpr std::size_t kMaxOptions = 100;
constexpr std::size_t kMaxOption = 200;
constexpr std::size_t kMaxText = 32'768;
constexpr std::size_t kMaxUrl = 8'192;
// Serves list values as well as the arrays and objects nested in unknown properties.
constexpr std::size_t kMaxListItems = 200;
constexpr std::size_t kMaxListItem = 1'000;
constexpr std::size_t kMaxForeign = 200;
constexpr std::size_t kMaxForeignBytes = 262'144;
constexpr std::size_t kMaxForeignDepth = 12;
constexpr std::size_t kMaxProfileFields = 100;

const char* const kWrongType = "property value has wrong type";
const char* const kForeignLimits = "unknown properties contain reserved keys or exceed limits";

bool reserved(std::string_view key) {
  for (auto r : kReservedKeys) {
    if (key == r) return true;
  }
  return key.starts_with("ostrel_");
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Unsigned decimal reading that takes one leading "+".
std::optional<unsigned> read_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!ascii_digit(c)) return std::nullopt;
    // No overflow check is made: callers pass at most four characters, so the value stays at or
    // below 9999.
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// Gives nothing when fewer than two bytes remain, so callers need no length check of their own.
std::optional<unsigned> two_bytes(std::string_view text, std::size_t at) {
  if (at + 2 > text.size()) return std::nullopt;
  return read_unsigned(text.substr(at, 2));
}

bool foreign_character_allowed(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
  // Together with the control ranges above, which hold tab, the line breaks and U+0085, this
  // covers Unicode white space.
  if (c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
      c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000)
    return false;
  // Punctuation that has a meaning in YAML, where such a character could make a plain key read as
  // something else.
  switch (c) {
    case '\'':
    case '"':
    case '{':
    case '}':
    case '[':
    case ']':
    case ':':
    case '&':
    case '*':
    case '!':
    case '?':
    case '#':
    case ',':
    case '|':
    case '>':
    case '%':
    case '@':
    case '`': return false;
    default: return true;
  }
}

// The outermost value has depth 0, so twelve levels may nest inside it and the thirteenth is
// refused. Checking depth first also bounds the recursion. Numbers, booleans and null pass as they
// are.
bool bounded(const Value& v, std::size_t depth) {
  if (depth > kMaxForeignDepth) return false;
  if (v.is_string()) return v.get_ref<const std::string&>().size() <= kMaxText;
  if (v.is_array()) {
    if (v.size() > kMaxListItems) return false;
    for (const auto& item : v) {
      if (!bounded(item, depth + 1)) return false;
    }
    return true;
  }
  if (v.is_object()) {
    if (v.size() > kMaxListItems) return false;
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Refused at every nested level; safe_foreign_key sees just the top-level keys.
      if (it.key() == "__proto__" || it.key() == "prototype" || it.key() == "constructor")
        return false;
      if (!bounded(it.value(), depth + 1)) return false;
    }
    return true;
  }
  return true;
}

// With null options any string within the size limit will do. With a list, each item must equal
// one of its options, so an empty option list admits only an empty array.
bool string_list(const Value& v, const KeyList* options) {
  if (!v.is_array() || v.size() > kMaxListItems) return false;
  for (const auto& item : v) {
    if (!item.is_string()) return false;
    const auto& s = item.get_ref<const std::string&>();
    if (s.size() > kMaxListItem) return false;
    if (options && std::find(options->begin(), options->end(), s) == options->end()) return false;
  }
  return true;
}

// Requires the five members checked here, with exact text for the owner and namespace; further
// members are ignored. The version must be a JSON integer, so 1.0 does not pass.
bool object_reference(const Value& v) {
  if (!v.is_object()) return false;
  const auto text_is = [&](const char* key, std::string_view want) {
    auto it = v.find(key);
    return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == want;
  };
  auto id = v.find("stableId");
  if (id == v.end() || !id->is_string() || !uuid_text(id->get_ref<const std::string&>()))
    return false;
  auto version = v.find("schemaVersion");
  if (version == v.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1)
    return false;
  auto type = v.find("objectType");
  if (type == v.end() || !type->is_string()) return false;
  const auto& t = type->get_ref<const std::string&>();
  return text_is("ownerContext", "knowledge") && text_is("namespace", "ostrel.knowledge") &&
         (t == "vault-document" || t == "local-file");
}

}  // namespace

StoreError invalid(std::string_view message) {
  return StoreError::make(StoreErrorCode::ConfigCorrupt, message);
}

bool uuid_text(std::string_view text) { return core::parse_uuid(text).has_value(); }

// The first character must be a letter, which already keeps out "__proto__"; the reserved check
// then catches names such as "captured_at" that are well formed.
bool safe_key(std::string_view key) {
  if (key.empty() || key.size() > 80 || !ascii_letter(key.front())) return false;
  for (char c : key) {
    if (!ascii_letter(c) && !ascii_digit(c) && c != '_' && c != '-') return false;
  }
  return !reserved(key);
}

bool safe_foreign_key(std::string_view key) {
  // UTF-8 validity comes first, so the loop below can step from one whole character to the next by
  // its decoded length.
  if (key.empty() || key.size() > 120 || !core::is_valid_utf8(key)) return false;
  // "<<" is YAML's merge key, a leading "-" can start a list item, and "~" stands for null.
  if (key == "<<" || key.starts_with('-') || key.starts_with('~')) return false;
  for (std::size_t at = 0; at < key.size();) {
    const auto d = core::decode_utf8_at(key, at);
    if (!foreign_character_allowed(d.scalar)) return false;
    at += d.length;
  }
  return !reserved(key);
}

bool date_valid(std::string_view text) {
  // A date has three parts at most; the fourth slot lets "2024-01-02-03" be seen as too long, and
  // a fifth part ends the split before it could write past the array.
  std::array<std::string_view, 4> parts{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const auto dash = text.find('-', start);
    if (count == parts.size()) return false;
    parts[count++] = text.substr(start, dash == std::string_view::npos ? dash : dash - start);
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (count > 3) return false;
  // Fixed widths come before the numbers, so "2024-5" and "2024-" fail on the size of their second
  // part.
  if (parts[0].size() != 4) return false;
  const auto year = read_unsigned(parts[0]);
  if (!year || *year == 0) return false;
  // A year alone, and further down a year with a month, is a complete value: "2024" and "2024-05"
  // both pass.
  if (count == 1) return true;
  if (parts[1].size() != 2) return false;
  const auto month = read_unsigned(parts[1]);
  if (!month || *month < 1 || *month > 12) return false;
  if (count == 2) return true;
  if (parts[2].size() != 2) return false;
  const auto day = read_unsigned(parts[2]);
  if (!day || *day < 1) return false;
  unsigned days = 31;
  if (*month == 4 || *month == 6 || *month == 9 || *month == 11) days = 30;
  if (*month == 2) {
    // Century years are leap only when divisible by 400: 2000 has a 29 February, 1900 does not.
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    days = leap ? 29 : 28;
  }
  return *day <= days;
}

bool instant_valid(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) > 0x7F) return false;
  }
  // Twenty bytes is the shortest form, "2024-02-29T10:00:00Z", and makes the fixed positions up to
  // 19 readable. Ten bytes can only match the full year-month-day form, so the partial dates that
  // date_valid accepts cannot slip in.
  if (text.size() < 20 || !date_valid(text.substr(0, 10))) return false;
  if (text[10] != 'T' || text[13] != ':' || text[16] != ':') return false;
  const auto hour = two_bytes(text, 11);
  const auto minute = two_bytes(text, 14);
  const auto second = two_bytes(text, 17);
  // Hour 24 and second 60 are refused, so leap seconds cannot be written.
  if (!hour || *hour >= 24 || !minute || *minute >= 60 || !second || *second >= 60) return false;
  std::size_t at = 19;
  if (text[at] == '.') {
    ++at;
    const auto digits = at;
    while (at < text.size() && ascii_digit(text[at])) ++at;
    // A point needs at least one digit after it; the number of digits has no limit of its own.
    if (at == digits) return false;
  }
  // The rest must be exactly "Z" or an offset. In "2024-02-29T10:00:00.5+08:00" the fraction ends
  // at 21, leaving "+08:00", whose hours start at 1 and minutes at 4.
  const auto zone = text.substr(at);
  if (zone == "Z") return true;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return false;
  const auto zh = two_bytes(zone, 1);
  const auto zm = two_bytes(zone, 4);
  return zh && *zh <= 23 && zm && *zm <= 59;
}

StoreStatus validate_definition(const PropertyField& f) {
  const auto bad = [] { return core::fail(invalid("invalid custom definition")); };
  if (!safe_key(f.key) || f.id != f.key) return bad();
  // Trimming serves only the emptiness test; the length limit applies to the label as stored.
  if (core::trim_white_space(f.label).empty() || f.label.size() > kMaxLabel) return bad();
  // Keeps a custom definition from posing as a built-in field or locking its own values.
  if (f.layer != "custom" || f.read_only) return bad();
  if (std::find(kKinds.begin(), kKinds.end(), f.kind) == kKinds.end()) return bad();
  if (f.options.size() > kMaxOptions) return bad();
  // Holds views into the definition's options, which outlive it, and so finds repeats without
  // copying.
  std::unordered_set<std::string_view> seen;
  for (const auto& option : f.options) {
    if (option.empty() || option.size() > kMaxOption || !seen.insert(option).second) return bad();
  }
  return {};
}

StoreStatus validate_value(const PropertyField& f, const Value& v) {
  // Null is accepted for every kind, before the kind is looked at.
  if (v.is_null()) return {};
  const auto& kind = f.kind;
  bool ok = false;
  if (kind == "text" || kind == "longtext") {
    ok = v.is_string() && v.get_ref<const std::string&>().size() <= kMaxText;
  } else if (kind == "number") {
    // Only a float can be infinite or not a number, so integers skip the finite test.
    ok = v.is_number() && (!v.is_number_float() || std::isfinite(v.get<double>()));
  } else if (kind == "boolean") {
    ok = v.is_boolean();
  } else if (kind == "date") {
    ok = v.is_string() && date_valid(v.get_ref<const std::string&>());
  } else if (kind == "instant") {
    ok = v.is_string() && instant_valid(v.get_ref<const std::string&>());
  } else if (kind == "url") {
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      ok = s.size() <= kMaxUrl && (s.starts_with("https://") || s.starts_with("http://"));
    }
  } else if (kind == "list") {
    ok = string_list(v, nullptr);
  } else if (kind == "select") {
    // A field without options accepts no selection except null.
    ok = v.is_string() && std::find(f.options.begin(), f.options.end(),
                                    v.get_ref<const std::string&>()) != f.options.end();
  } else if (kind == "multiselect") {
    ok = string_list(v, &f.options);
  } else if (kind == "object") {
    ok = object_reference(v);
  }
  if (!ok) return core::fail(invalid(kWrongType));
  return {};
}

// Checks properties that no definition covers. Keys and nesting are checked before anything is
// encoded, so the encoder meets only values of limited depth.
StoreStatus validate_foreign(const ValueMap& foreign, std::span<const PropertyField> definitions) {
  if (foreign.size() > kMaxForeign) return core::fail(invalid(kForeignLimits));
  std::unordered_set<std::string_view> defined;
  for (const auto& d : definitions) defined.insert(d.key);
  for (const auto& [key, value] : foreign) {
    // A key that has a definition, even a disabled one, belongs among the values; keeping it here
    // too would give it two places.
    if (!safe_foreign_key(key) || defined.contains(key) || !bounded(value, 0))
      return core::fail(invalid(kForeignLimits));
  }
  // Builds the compact JSON to measure its real size, with quotes, escapes and separators: {"a":1}
  // counts as 7 bytes. Encoding also exposes text that is not UTF-8 and numbers that are not
  // finite.
  std::string encoded = "{";
  bool first = true;
  for (const auto& [key, value] : foreign) {
    if (!first) encoded.push_back(',');
    first = false;
    if (!core::append_json_string(encoded, key))
      return core::fail(invalid("invalid unknown properties"));
    encoded.push_back(':');
    if (!append_value(encoded, value)) return core::fail(invalid("invalid unknown properties"));
  }
  encoded.push_back('}');
  if (encoded.size() > kMaxForeignBytes) return core::fail(invalid(kForeignLimits));
  return {};
}

namespace {

using KeyViews = std::unordered_set<std::string_view>;
using FirstDefinitions = std::unordered_map<std::string_view, const PropertyField*>;

// The built-in fields' keys and first definitions, built once: a manifest
// without custom definitions is checked against these as they are.
struct BuiltinRules {
  KeyViews known;
  FirstDefinitions first_def;
};

const BuiltinRules& builtin_rules() {
  static const BuiltinRules rules = [] {
    BuiltinRules r;
    for (const auto& f : catalog().fields) {
      r.known.insert(f.key);
      // The first field with a key wins. The pointer stays good because the catalog is decoded
      // once and handed out by const reference.
      r.first_def.try_emplace(f.key, &f);
    }
    return r;
  }();
  return rules;
}

// What one document's entry is checked against: the keys known (built-in
// and custom) and the first definition of each.
struct EntryRules {
  // Only with custom definitions; else the built-in sets stand for all.
  struct Custom {
    KeyViews known;
    std::vector<PropertyField> defs;
    FirstDefinitions first_def;
  };
  // Must be declared before the three members below: they are initialised in this order and may
  // refer into it.
  std::optional<Custom> custom;
  // Bound without a copy, either to this object's own set or to the shared built-in one.
  const KeyViews& known;
  std::span<const PropertyField> defs;
  const FirstDefinitions& first_def;

  // The manifest must outlive the rules and keep its custom definitions unchanged, since the known
  // keys are views into them. The reference to the first definitions is bound while that map is
  // still empty and sees what the body adds.
  explicit EntryRules(const PropertyManifest& m)
      : custom(m.custom_definitions.empty() ? std::nullopt : std::optional(with_custom(m))),
        known(custom ? custom->known : builtin_rules().known),
        defs(custom ? std::span<const PropertyField>(custom->defs)
                    : std::span<const PropertyField>(catalog().fields)),
        first_def(custom ? custom->first_def : builtin_rules().first_def) {
    // Pointers into the definitions where they now stay.
    if (custom)
      for (const auto& d : custom->defs) custom->first_def.try_emplace(d.key, &d);
  }
  // A copy would have references into the original's custom part, so copying is ruled out.
  EntryRules(const EntryRules&) = delete;
  EntryRules& operator=(const EntryRules&) = delete;

  static Custom with_custom(const PropertyManifest& m) {
    Custom c{{}, m.definitions(), {}};
    for (const auto& f : catalog().fields) c.known.insert(f.key);
    for (const auto& f : m.custom_definitions) c.known.insert(f.key);
    return c;
  }

  // An unknown key counts as not writable.
  bool writable(std::string_view key) const {
    auto it = first_def.find(key);
    return it != first_def.end() && !it->second->read_only;
  }
  template <class Keys>
  bool all_known(const Keys& keys) const {
    for (const auto& k : keys) {
      if (!known.contains(k)) return false;
    }
    return true;
  }

  // Pinned, hidden, shown and overridden keys need only be known, so read-only fields may appear
  // there. The order list is stricter: each key once, and only writable ones.
  StoreStatus check(std::string_view id, const PropertyDocument& doc) const {
    if (!uuid_text(id)) return core::fail(invalid("invalid property identity"));
    bool ok = doc.values.size() <= kMaxValues && doc.pinned.size() <= kMaxPinned &&
              all_known(doc.pinned) && doc.order.size() <= kMaxOrder && all_known(doc.hidden) &&
              all_known(doc.shown) && all_known(doc.overrides);
    if (ok) {
      std::unordered_set<std::string_view> seen;
      for (const auto& k : doc.order) {
        if (!seen.insert(k).second || !writable(k)) {
          ok = false;
          break;
        }
      }
    }
    if (!ok) return core::fail(invalid("invalid document properties"));
    // An empty map needs no check, and skipping it saves building the set of defined keys for each
    // such document.
    if (!doc.foreign_frontmatter.empty())
      OSTREL_TRY_VOID(validate_foreign(doc.foreign_frontmatter, defs));
    for (const auto& [key, value] : doc.values) {
      // Unknown and read-only fields get separate messages; a writable one is then held to the
      // kind and options of its first definition.
      auto it = first_def.find(key);
      if (it == first_def.end()) return core::fail(invalid("unknown field value"));
      if (it->second->read_only) return core::fail(invalid("system field value not writable"));
      OSTREL_TRY_VOID(validate_value(*it->second, value));
    }
    return {};
  }
};

bool manifest_bounds_valid(const PropertyManifest& m) {
  return m.schema_version == 1 && (m.scope == "vault" || m.scope == "local-files") &&
         m.documents.size() <= kMaxDocuments &&
         m.custom_definitions.size() <= kMaxCustomDefinitions;
}

}  // namespace

// The other entries, the custom definitions and the profile overrides are taken as already valid,
// which is why a change to any of those needs validate().
StoreStatus PropertyManifest::validate_entry(std::string_view stable_id) const {
  if (!manifest_bounds_valid(*this))
    return core::fail(invalid("property manifest schema/size invalid"));
  // A missing entry gives the same message as an id that is not a UUID.
  const auto found = documents.find(std::string(stable_id));
  if (found == documents.end()) return core::fail(invalid("invalid property identity"));
  return EntryRules(*this).check(found->first, found->second);
}

StoreStatus PropertyManifest::validate() const {
  if (!manifest_bounds_valid(*this))
    return core::fail(invalid("property manifest schema/size invalid"));
  const auto& builtin = catalog().fields;
  if (!custom_definitions.empty()) {
    // Starts as a copy of the built-in keys and grows with each definition, so a custom key fails
    // whether it repeats a built-in field or an earlier custom one.
    KeyViews keys = builtin_rules().known;
    for (const auto& f : custom_definitions) {
      OSTREL_TRY_VOID(validate_definition(f));
      if (!keys.insert(f.key).second) return core::fail(invalid("property key collision"));
    }
  }
  // Built only after the definitions passed, so each key has exactly one custom or built-in
  // meaning when the documents are checked.
  const EntryRules rules(*this);
  const auto& known = rules.known;
  for (const auto& [id, doc] : documents) OSTREL_TRY_VOID(rules.check(id, doc));
  const auto& profiles = catalog().profiles;
  for (const auto& [id, fields] : type_profile_overrides) {
    // An override may only replace the list of a profile the catalog has; it cannot add a new
    // profile.
    bool ok = fields.size() <= kMaxProfileFields &&
              std::any_of(profiles.begin(), profiles.end(),
                          [&](const TypeProfile& p) { return p.id == id; });
    for (const auto& k : fields) {
      if (!ok) break;
      if (!known.contains(k)) ok = false;
      // Scanning the built-in fields is enough to find read-only ones, because validate_definition
      // refuses a read-only custom field.
      for (const auto& f : builtin) {
        if (f.key == k && f.read_only) ok = false;
      }
    }
    if (!ok) return core::fail(invalid("invalid type profile"));
  }
  return {};
}

}  // namespace ostrel::kb::properties
