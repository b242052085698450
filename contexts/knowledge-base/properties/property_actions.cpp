/*
 * Decodes a property action from tagged JSON and applies it to a manifest in memory. The tag picks
 * the record reader for one action type, and applying dispatches on that type again to a handler.
 * Handlers check their input before editing, then raise the revision and validate the whole
 * manifest. That last validation follows the edit, so after an error the manifest may be changed
 * and the caller must discard it. Saving is left to the caller.
 */
#include "contexts/knowledge-base/properties/property_actions.hpp"

#include <array>
#include <unordered_set>

#include "contexts/knowledge-base/properties/property_validation.hpp"
#include "platform/core/json_record.hpp"

namespace ostrel::kb::properties {
namespace {

using core::Json;
using core::RecordReader;
using core::Result;

// The position of a tag is its case number in decode_action, so the two must be reordered
// together.
constexpr std::array<std::string_view, 7> kTags = {
    "setValue", "restoreExtracted", "createField", "disableField",
    "present",  "typeProfile",      "import"};

constexpr std::size_t kMaxImportFields = 500;
constexpr std::size_t kMaxImportValues = 600;

core::RecordShape body(std::string_view expecting) {
  return {.expecting = expecting, .tag = "action"};
}

Result<KeySet> key_set(const Json& v) {
  auto list = OSTREL_TRY(core::decode_value<KeyList>(v));
  return KeySet(list.begin(), list.end());
}

// The first field that fails to decode ends the reading with its error; no partial list is
// returned.
Result<std::vector<PropertyField>> fields_of(const Json& v) {
  if (!v.is_array()) return core::fail(core::invalid_type(core::describe_value(v), "a sequence"));
  std::vector<PropertyField> out;
  for (const auto& f : v) out.push_back(OSTREL_TRY(decode_field(f)));
  return out;
}

template <class T, class Fill>
Result<PropertyAction> read_body(const Json& v, std::string_view expecting, Fill fill) {
  // Built in place in the result: GCC 12 reads a temporary's variant as if
  // it might hold another alternative and reports that one uninitialized.
  T out{};
  RecordReader r(v, body(expecting));
  fill(r, out);
  // The fill callback returns nothing, so errors met while reading the fields surface here.
  OSTREL_TRY_VOID(r.finish());
  return Result<PropertyAction>(std::in_place, std::move(out));
}

// Passes over disabled and read-only definitions and gives null if none is left. The pointer leads
// into the caller's vector, which must outlive it; callers therefore hold the definitions in a
// local first.
const PropertyField* first_writable(const std::vector<PropertyField>& defs, std::string_view key) {
  for (const auto& d : defs) {
    if (d.key == key && !d.disabled && !d.read_only) return &d;
  }
  return nullptr;
}

// Leaves the creation fields alone. Actions that change only definitions, type profiles or
// presentation don't come through here, so they raise the revision without a new update time.
void touch(PropertyDocument& doc, std::uint64_t now) {
  doc.audit.updated_at = now;
  doc.audit.updated_by = std::string(kLocalAuthor);
}

// The one place where the revision rises, by one for each call, whether or not the edit altered
// anything.
StoreStatus common_end(PropertyManifest& m) {
  ++m.manifest_revision;
  return m.validate();
}

StoreStatus set_value(PropertyManifest& m, std::string_view id, const SetValue& a, bool markdown,
                      std::uint64_t now) {
  const auto defs = m.definitions();
  const auto* field = first_writable(defs, a.key);
  if (!field) return core::fail(invalid("field unavailable or read-only"));
  OSTREL_TRY_VOID(validate_value(*field, a.value));
  // Fetched only after the field and the value have passed, so a refused value adds no entry for
  // the document.
  auto& doc = m.entry(id);
  doc.overrides.insert(a.key);
  // For a Markdown note the manifest records just that the key is overridden, not the value.
  if (!markdown) doc.values.insert_or_assign(a.key, a.value);
  touch(doc, now);
  return common_end(m);
}

StoreStatus create_field(PropertyManifest& m, std::string_view id, const PropertyField& field) {
  OSTREL_TRY_VOID(validate_definition(field));
  for (const auto& d : m.definitions()) {
    // Labels must be unique as well as keys, so a new key with a label already in use is refused.
    if (d.key == field.key || d.label == field.label)
      return core::fail(invalid("field name/key already exists"));
  }
  m.custom_definitions.push_back(field);
  m.entry(id).shown.insert(field.key);
  return common_end(m);
}

StoreStatus present(PropertyManifest& m, std::string_view id, const Present& a) {
  const auto defs = m.definitions();
  const auto writable = [&](const std::string& key) {
    // Unlike first_writable this ignores the disabled flag, so a disabled field may still be
    // hidden, shown, pinned or ordered.
    return std::any_of(defs.begin(), defs.end(),
                       [&](const PropertyField& d) { return d.key == key && !d.read_only; });
  };
  const auto all = [&](const auto& keys) {
    return std::all_of(keys.begin(), keys.end(), writable);
  };
  if (!all(a.hidden) || !all(a.shown) || !all(a.pinned) || a.pinned.size() > kMaxPinned)
    return core::fail(invalid("system visibility/pin limit"));
  if (a.order) {
    // Holds views into the action's own strings, which outlive the loop.
    std::unordered_set<std::string_view> seen;
    bool ok = a.order->size() <= kMaxOrder;
    for (const auto& k : *a.order) {
      if (!ok) break;
      // Refuses a repeated key as well as an unknown or read-only one: for a, b, a the third
      // insertion fails and the order is rejected.
      ok = seen.insert(k).second && writable(k);
    }
    if (!ok) return core::fail(invalid("invalid property order"));
  }
  auto& doc = m.entry(id);
  doc.hidden = a.hidden;
  doc.shown = a.shown;
  doc.pinned = a.pinned;
  // Without an order in the action the stored one stays, whereas the other presentation settings
  // are replaced outright.
  if (a.order) doc.order = *a.order;
  doc.summary_hidden = a.summary_hidden;
  return common_end(m);
}

StoreStatus import(PropertyManifest& m, std::string_view id, const Import& a, bool markdown,
                   std::uint64_t now) {
  if (a.fields.size() > kMaxImportFields || a.values.size() > kMaxImportValues)
    return core::fail(invalid("property package exceeds limits"));
  // Everything is tried on a copy, so a bad field or value halfway through leaves the manifest as
  // it was.
  PropertyManifest work = m;
  for (const auto& field : a.fields) {
    // Read again on each pass, so a field created a moment ago counts as existing and a key
    // repeated in the package is skipped the second time.
    const auto defs = work.definitions();
    const bool exists = std::any_of(defs.begin(), defs.end(),
                                    [&](const PropertyField& d) { return d.key == field.key; });
    // The definition already there wins over the imported one. A new key whose label is taken is
    // not skipped: create_field refuses it and the import ends.
    if (exists) continue;
    OSTREL_TRY_VOID(create_field(work, id, field));
  }
  for (const auto& [key, value] : a.values) {
    // Must follow the fields, since a value may belong to one that this same package has just
    // created.
    OSTREL_TRY_VOID(set_value(work, id, SetValue{key, value}, markdown, now));
  }
  // Checked against the definitions including the imported ones, so it has to come after both
  // loops.
  OSTREL_TRY_VOID(validate_foreign(a.unknown_frontmatter, work.definitions()));
  auto& doc = work.entry(id);
  if (!markdown) {
    for (const auto& [key, value] : a.unknown_frontmatter)
      doc.foreign_frontmatter.insert_or_assign(key, value);
  }
  if (!a.unknown_frontmatter.empty()) touch(doc, now);
  m = std::move(work);
  // Each created field and each value has already raised the revision on the copy: two new fields
  // and three values raise it by 2 + 3 + 1 = 6 in all.
  return common_end(m);
}

}  // namespace

Result<PropertyAction> decode_action(const Json& v) {
  const core::TagShape shape{
      .key = "action", .expecting = "internally tagged enum PropertyAction", .variants = kTags};
  const auto tag = OSTREL_TRY(core::read_variant_tag(v, shape));
  switch (tag) {
    case 0:
      return read_body<SetValue>(v, "struct variant PropertyAction::SetValue",
                                 [](RecordReader& r, SetValue& a) {
                                   r.required("key", a.key).required("value", a.value);
                                 });
    case 1:
      return read_body<RestoreExtracted>(
          v, "struct variant PropertyAction::RestoreExtracted",
          [](RecordReader& r, RestoreExtracted& a) { r.required("key", a.key); });
    case 2:
      return read_body<CreateField>(
          v, "struct variant PropertyAction::CreateField", [](RecordReader& r, CreateField& a) {
            r.required("field", a.field, [](const Json& f) { return decode_field(f); });
          });
    case 3:
      return read_body<DisableField>(v, "struct variant PropertyAction::DisableField",
                                     [](RecordReader& r, DisableField& a) {
                                       r.required("key", a.key).required("disabled", a.disabled);
                                     });
    case 4:
      return read_body<Present>(v, "struct variant PropertyAction::Present",
                                [](RecordReader& r, Present& a) {
                                  r.required("hidden", a.hidden, key_set)
                                      .defaulted("shown", a.shown, key_set)
                                      .required("pinned", a.pinned)
                                      .optional("order", a.order)
                                      .required("summaryHidden", a.summary_hidden);
                                });
    case 5:
      return read_body<SetTypeProfile>(v, "struct variant PropertyAction::TypeProfile",
                                       [](RecordReader& r, SetTypeProfile& a) {
                                         r.required("id", a.id).required("fields", a.fields);
                                       });
    // Only index 6, the import, can arrive here. A tag added to the list needs a case of its own,
    // or it would be read as an import.
    default:
      return read_body<Import>(v, "struct variant PropertyAction::Import",
                               [](RecordReader& r, Import& a) {
                                 r.required("fields", a.fields, fields_of)
                                     .required("values", a.values)
                                     .defaulted("unknownFrontmatter", a.unknown_frontmatter);
                               });
  }
}

StoreStatus PropertyManifest::apply(std::string_view stable_id, const PropertyAction& action,
                                    bool markdown, std::uint64_t now_ms) {
  return std::visit(
      [&](const auto& a) -> StoreStatus {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, SetValue>) {
          return set_value(*this, stable_id, a, markdown, now_ms);
        } else if constexpr (std::is_same_v<A, RestoreExtracted>) {
          const auto defs = definitions();
          if (!first_writable(defs, a.key))
            return core::fail(invalid("field unavailable or read-only"));
          auto& doc = entry(stable_id);
          // Removes the mark and any stored value together. When neither exists the erasing does
          // nothing, yet the action still succeeds and raises the revision.
          doc.overrides.erase(a.key);
          doc.values.erase(a.key);
          touch(doc, now_ms);
          return common_end(*this);
        } else if constexpr (std::is_same_v<A, CreateField>) {
          return create_field(*this, stable_id, a.field);
        } else if constexpr (std::is_same_v<A, DisableField>) {
          // Looks the key up directly rather than through first_writable, which passes over
          // disabled fields and would make enabling one again impossible.
          for (auto& d : custom_definitions) {
            if (d.key == a.key) {
              d.disabled = a.disabled;
              return common_end(*this);
            }
          }
          return core::fail(invalid("only custom definitions may be disabled"));
        } else if constexpr (std::is_same_v<A, Present>) {
          return present(*this, stable_id, a);
        } else if constexpr (std::is_same_v<A, SetTypeProfile>) {
          // Replaces any profile stored under the same id. It applies to the manifest as a whole,
          // so the document's id plays no part.
          type_profile_overrides.insert_or_assign(a.id, a.fields);
          return common_end(*this);
        } else {
          // Takes whatever the branches above leave over, which is the import; a further action
          // type needs its branch ahead of this one.
          return import(*this, stable_id, a, markdown, now_ms);
        }
      },
      action.variant);
}

}  // namespace ostrel::kb::properties
