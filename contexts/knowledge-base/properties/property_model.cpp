/*
 * Turns property manifests and the built-in catalog from JSON text into model structs, and writes
 * manifests back as compact JSON. Decoding runs from a parsed value through a record reader for
 * each level, and the first error ends the whole decode. Encoding goes through a Writer that
 * appends to one string and remembers failure until its ok() is asked. A whole manifest is the
 * head, the document entries and a fixed tail in that order, so a single entry can also be encoded
 * alone. The decoders are templates where both the sorted and the ordered JSON type may be read.
 */
#include "contexts/knowledge-base/properties/property_model.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "contexts/knowledge-base/properties/property_catalog.hpp"
#include "platform/core/json_field_writer.hpp"
#include "platform/core/json_fields.hpp"
#include "platform/core/json_record.hpp"
#include "platform/core/json_sink.hpp"

namespace ostrel::kb::properties {
namespace {

using core::BasicRecordReader;
using core::decode_value;
using core::Json;
using core::OrderedJson;
using core::Result;

// Decoded as a list first, so a value of another shape is refused before a set is built from it.
template <class J>
Result<KeySet> key_set(const J& v) {
  auto list = OSTREL_TRY(decode_value<KeyList>(v));
  return KeySet(list.begin(), list.end());
}

}  // namespace

// The field tables of the records read here, found by the core codec through
// argument-dependent lookup.

auto json_fields(std::type_identity<PropertyField>) {
  using R = PropertyField;
  using core::defaulted, core::required;
  // write_field goes through this same table, so a renamed member here changes both what is
  // accepted and the bytes written. The four defaulted members may be missing from the input.
  return core::record_fields<R>(
      {.expecting = "struct PropertyField"}, required("id", &R::id), required("key", &R::key),
      required("label", &R::label), required("kind", &R::kind), required("layer", &R::layer),
      defaulted("readOnly", &R::read_only), defaulted("multi", &R::multi),
      defaulted("options", &R::options), defaulted("disabled", &R::disabled));
}

auto json_fields(std::type_identity<TypeProfile>) {
  using R = TypeProfile;
  return core::record_fields<R>({.expecting = "struct TypeProfile"}, core::required("id", &R::id),
                                core::required("label", &R::label),
                                core::required("fields", &R::fields));
}

auto json_fields(std::type_identity<PropertyAudit>) {
  using R = PropertyAudit;
  using core::optional;
  // Used for reading only: write_document spells out the same four names by hand, so a member
  // added here must be added there too.
  return core::record_fields<R>(
      {.expecting = "struct PropertyAudit"}, optional("createdBy", &R::created_by),
      optional("createdAt", &R::created_at), optional("updatedBy", &R::updated_by),
      optional("updatedAt", &R::updated_at));
}

namespace {

template <class J>
Result<PropertyField> field_from(const J& v) {
  return core::decode_record<PropertyField>(v);
}

template <class J>
Result<TypeProfile> profile_from(const J& v) {
  return core::decode_record<TypeProfile>(v);
}

template <class J>
Result<PropertyAudit> audit_from(const J& v) {
  return core::decode_record<PropertyAudit>(v);
}

// Names must match those in write_document, which is written separately. Members taken with
// defaulted may be missing from the input, while the writer always emits them.
template <class J>
Result<PropertyDocument> document_from(const J& v) {
  PropertyDocument d;
  BasicRecordReader<J> r(v, {.expecting = "struct PropertyDocument"});
  const auto set = [](const J& x) { return key_set(x); };
  r.required("values", d.values)
      .required("overrides", d.overrides, set)
      .required("hidden", d.hidden, set)
      .required("pinned", d.pinned)
      .defaulted("order", d.order)
      .required("summaryHidden", d.summary_hidden)
      .defaulted("shown", d.shown, set)
      .defaulted("foreignFrontmatter", d.foreign_frontmatter)
      .required("audit", d.audit, [](const J& x) { return audit_from(x); });
  // The chained calls above are not checked one by one; a failure in any of them surfaces here,
  // before a partly filled document could be returned.
  OSTREL_TRY_VOID(r.finish());
  return d;
}

// J and T are named by the caller and only Decode is deduced. An empty array gives an empty
// vector; the first item that fails ends the loop and its error is returned, so no item is
// skipped.
template <class J, class T, class Decode>
Result<std::vector<T>> list_of(const J& v, Decode decode) {
  if (!v.is_array()) return core::fail(core::invalid_type(core::describe_value(v), "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) out.push_back(OSTREL_TRY(decode(item)));
  return out;
}

Result<PropertyManifest> manifest_from(const Json& v) {
  PropertyManifest m;
  core::RecordReader r(v, {.expecting = "struct PropertyManifest"});
  r.required("schemaVersion", m.schema_version)
      .required("manifestRevision", m.manifest_revision)
      .required("scope", m.scope)
      .required("customDefinitions", m.custom_definitions,
                [](const Json& x) {
                  return list_of<Json, PropertyField>(x,
                                                      [](const Json& f) { return field_from(f); });
                })
      .required("typeProfileOverrides", m.type_profile_overrides)
      .required("documents", m.documents,
                [](const Json& x) -> Result<std::map<std::string, PropertyDocument>> {
                  if (!x.is_object())
                    return core::fail(core::invalid_type(core::describe_value(x), "a map"));
                  std::map<std::string, PropertyDocument> out;
                  // One document that does not decode fails the whole manifest rather than being
                  // left out, since a later write would otherwise lose it.
                  for (auto it = x.begin(); it != x.end(); ++it) {
                    out.insert_or_assign(it.key(), OSTREL_TRY(document_from(it.value())));
                  }
                  return out;
                });
  OSTREL_TRY_VOID(r.finish());
  return m;
}

// The core's checked sink with the manifest's own shapes on top; a text that
// is not UTF-8 or a value without a JSON form clears ok().
struct Writer {
  // Must stay declared before the sink, whose initialiser binds to it. Values are appended to this
  // string directly, between calls to the sink, so both have to write to the same place in call
  // order.
  std::string& out;
  core::JsonCheckedTextSink sink{out};
  bool values_ok = true;

  bool ok() const { return sink.ok() && values_ok; }
  void raw(std::string_view text) { sink.raw(text); }
  void str(std::string_view text) { sink.string(text); }
  // Always passes true for "first", so no comma is written here; callers put their own raw(",")
  // between members.
  void key(std::string_view name) { core::json_key(sink, name, true); }
  void boolean(bool b) { raw(b ? "true" : "false"); }
  void number(std::uint64_t n) { sink.uint(n); }
  template <class Range>
  void strings(const Range& items) {
    raw("[");
    bool first = true;
    for (const auto& s : items) {
      if (!first) raw(",");
      first = false;
      str(s);
    }
    raw("]");
  }
  void values(const ValueMap& map) {
    raw("{");
    bool first = true;
    for (const auto& [k, v] : map) {
      core::json_key(sink, k, first);
      first = false;
      // append_value stands on the left of && so that it runs even after an earlier refusal, and a
      // failure once noted stays noted. A refused value leaves its key without a value in the
      // text, so the output is usable only while ok() holds.
      values_ok = append_value(out, v) && values_ok;
    }
    raw("}");
  }
  // An absent value is written as null, not omitted, so the audit object always has its four keys.
  void opt_text(const std::optional<std::string>& t) {
    if (t) {
      str(*t);
    } else {
      raw("null");
    }
  }
  void opt_count(const std::optional<std::uint64_t>& n) {
    if (n) {
      number(*n);
    } else {
      raw("null");
    }
  }
};

// Fields and profiles are written through the tables that read them.
void write_field(Writer& w, const PropertyField& f) { core::write_record(w.sink, f); }

void write_profile(Writer& w, const TypeProfile& p) { core::write_record(w.sink, p); }

// Member order is fixed and empty collections are written as [] or {}, so the layout of an entry
// does not depend on which members are filled.
void write_document(Writer& w, const PropertyDocument& d) {
  w.raw("{");
  w.key("values");
  w.values(d.values);
  w.raw(",");
  w.key("overrides");
  w.strings(d.overrides);
  w.raw(",");
  w.key("hidden");
  w.strings(d.hidden);
  w.raw(",");
  w.key("pinned");
  w.strings(d.pinned);
  w.raw(",");
  w.key("order");
  w.strings(d.order);
  w.raw(",");
  w.key("summaryHidden");
  w.boolean(d.summary_hidden);
  w.raw(",");
  w.key("shown");
  w.strings(d.shown);
  w.raw(",");
  w.key("foreignFrontmatter");
  w.values(d.foreign_frontmatter);
  w.raw(",");
  w.key("audit");
  w.raw("{");
  w.key("createdBy");
  w.opt_text(d.audit.created_by);
  w.raw(",");
  w.key("createdAt");
  w.opt_count(d.audit.created_at);
  w.raw(",");
  w.key("updatedBy");
  w.opt_text(d.audit.updated_by);
  w.raw(",");
  w.key("updatedAt");
  w.opt_count(d.audit.updated_at);
  w.raw("}}");
}

}  // namespace

// Only the scope is set; everything else keeps what default construction gives it.
PropertyManifest PropertyManifest::empty(std::string_view scope_name) {
  PropertyManifest m;
  m.scope = std::string(scope_name);
  return m;
}

// Builds a new vector on each call, catalog fields first and custom ones after. Nothing is merged,
// so a search from the front meets a catalog field before a custom one with the same id.
std::vector<PropertyField> PropertyManifest::definitions() const {
  std::vector<PropertyField> out = catalog().fields;
  out.insert(out.end(), custom_definitions.begin(), custom_definitions.end());
  return out;
}

// Inserts an empty document when the id is unknown, so using this as a mere lookup changes the
// manifest.
PropertyDocument& PropertyManifest::entry(std::string_view stable_id) {
  return documents.try_emplace(std::string(stable_id)).first->second;
}

// Decoded once, on the first call, and shared from then on. The text is built into the program, so
// a decode failure cannot be handled by a caller and ends the process.
const Catalog& catalog() {
  static const Catalog decoded = [] {
    auto c = decode_catalog(catalog_text());
    if (!c) {
      std::fputs("compiled property catalog\n", stderr);
      std::abort();
    }
    return std::move(*c);
  }();
  return decoded;
}

// Unknown members are ignored only at the top level; the option is not handed on to the field and
// profile records.
Result<Catalog> decode_catalog(std::string_view text) {
  auto v = OSTREL_TRY(core::parse_record_json(text));
  Catalog c;
  core::OrderedRecordReader r(
      v, {.expecting = "struct Catalog", .unknown_fields = core::UnknownFields::ignore});
  r.required("fields", c.fields, [](const OrderedJson& x) {
     return list_of<OrderedJson, PropertyField>(x,
                                                [](const OrderedJson& f) { return field_from(f); });
   }).required("profiles", c.profiles, [](const OrderedJson& x) {
    return list_of<OrderedJson, TypeProfile>(x,
                                             [](const OrderedJson& p) { return profile_from(p); });
  });
  OSTREL_TRY_VOID(r.finish());
  return c;
}

// Judges JSON shape and types only; the scope is not compared with an expected name here.
Result<PropertyManifest> decode_manifest(std::string_view bytes) {
  // Byte-ordered members: a map of 50,000 documents is built in n log n.
  auto v = OSTREL_TRY(core::parse_record_json_sorted(bytes));
  return manifest_from(v);
}

Result<PropertyField> decode_field(const Json& value) { return field_from(value); }
Result<PropertyField> decode_field(const OrderedJson& value) { return field_from(value); }

// Leaves `out` untouched when it returns false, as the text is appended only at the end. Searching
// for "null" is a cheap first test: the string "nullable" or a real null triggers the walk and
// still passes, while [1, infinity] is dumped as [1,null] and refused.
bool append_value(std::string& out, const Value& value) {
  auto text = core::dump_compact(value);
  if (!text) return false;
  if (text->find("null") != std::string::npos) {
    // A non-finite number is dumped as null: refuse it rather than change it.
    bool finite = true;
    // The lambda receives itself as `self` so it can recurse into arrays and objects. A genuine
    // null is not a float, so it does not clear the flag.
    const auto check = [&](auto&& self, const Value& v) -> void {
      if (v.is_number_float() && !std::isfinite(v.get<double>())) finite = false;
      if (v.is_structured()) {
        for (const auto& item : v) self(self, item);
      }
    };
    check(check, value);
    if (!finite) return false;
  }
  out.append(*text);
  return true;
}

void append_field(std::string& out, const PropertyField& field) {
  Writer w{out};
  write_field(w, field);
}

void append_profile(std::string& out, const TypeProfile& profile) {
  Writer w{out};
  write_profile(w, profile);
}

void append_document(std::string& out, const PropertyDocument& document) {
  Writer w{out};
  write_document(w, document);
}

// Ends inside the open "documents" object, ready for entries and then kManifestTail. The revision
// lies in this part, so a new revision needs a new head even when just one entry changed.
Result<std::string> encode_manifest_head(const PropertyManifest& m) {
  std::string out;
  Writer w{out};
  w.raw("{");
  w.key("schemaVersion");
  w.number(m.schema_version);
  w.raw(",");
  w.key("manifestRevision");
  w.number(m.manifest_revision);
  w.raw(",");
  w.key("scope");
  w.str(m.scope);
  w.raw(",");
  w.key("customDefinitions");
  w.raw("[");
  for (std::size_t i = 0; i < m.custom_definitions.size(); ++i) {
    if (i) w.raw(",");
    write_field(w, m.custom_definitions[i]);
  }
  w.raw("],");
  w.key("typeProfileOverrides");
  w.raw("{");
  bool first = true;
  for (const auto& [id, fields] : m.type_profile_overrides) {
    if (!first) w.raw(",");
    first = false;
    w.str(id);
    w.raw(":");
    w.strings(fields);
  }
  w.raw("},");
  w.key("documents");
  w.raw("{");
  // One check at the end is enough because failures are sticky; the partial text is dropped with
  // the error.
  if (!w.ok()) return core::fail(std::string("a text is not UTF-8"));
  return out;
}

// Writes no comma, so the caller separates entries. On false, `out` may already hold part of the
// entry and must be discarded or cut back.
bool append_document_entry(std::string& out, std::string_view stable_id,
                           const PropertyDocument& document) {
  Writer w{out};
  w.str(stable_id);
  w.raw(":");
  write_document(w, document);
  return w.ok();
}

Result<std::string> encode_manifest(const PropertyManifest& m) {
  std::string out = OSTREL_TRY(encode_manifest_head(m));
  // Reserves an estimate of 300 bytes per document to avoid repeated regrowth: 1,000 documents
  // reserve 300,002 bytes beyond the head. Longer entries still fit, since the string can grow.
  out.reserve(out.size() + m.documents.size() * 300 + 2);
  bool first = true;
  for (const auto& [id, doc] : m.documents) {
    if (!first) out += ',';
    first = false;
    if (!append_document_entry(out, id, doc)) return core::fail(std::string("a text is not UTF-8"));
  }
  out += kManifestTail;
  return out;
}

}  // namespace ostrel::kb::properties
