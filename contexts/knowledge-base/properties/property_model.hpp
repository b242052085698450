#pragma once
// The content-property records, their strict JSON forms and the built-in
// catalog. Plain values: copies are deep, nothing points anywhere.
//
// Reading refuses members a record does not list (the catalog skips them),
// repeated members and wrong types, and fills the listed defaults; a failure
// yields nothing partial. Writing is compact, every member in declared
// order, sets sorted without repeats, maps by key in byte order.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::kb::properties {

// Any JSON value; objects keep their members in byte order of the keys.
using Value = core::Json;
using ValueMap = std::map<std::string, Value>;
using KeySet = std::set<std::string>;
using KeyList = std::vector<std::string>;

inline constexpr std::string_view kLocalAuthor = "本机用户";
inline constexpr std::string_view kImportAuthor = "本机导入用户";

struct PropertyField {
  std::string id;
  std::string key;
  std::string label;
  std::string kind;
  std::string layer;
  bool read_only = false;
  bool multi = false;
  KeyList options;
  bool disabled = false;

  friend bool operator==(const PropertyField&, const PropertyField&) = default;
};

struct TypeProfile {
  std::string id;
  std::string label;
  KeyList fields;

  friend bool operator==(const TypeProfile&, const TypeProfile&) = default;
};

struct PropertyAudit {
  std::optional<std::string> created_by;
  std::optional<std::uint64_t> created_at;
  std::optional<std::string> updated_by;
  std::optional<std::uint64_t> updated_at;

  friend bool operator==(const PropertyAudit&, const PropertyAudit&) = default;
};

struct PropertyDocument {
  ValueMap values;
  KeySet overrides;
  KeySet hidden;
  KeyList pinned;
  KeyList order;
  bool summary_hidden = false;
  KeySet shown;
  ValueMap foreign_frontmatter;
  PropertyAudit audit;

  friend bool operator==(const PropertyDocument&, const PropertyDocument&) = default;
};

struct Catalog {
  std::vector<PropertyField> fields;
  std::vector<TypeProfile> profiles;
};

struct PropertyAction;

struct PropertyManifest {
  std::uint32_t schema_version = 1;
  std::uint64_t manifest_revision = 0;
  std::string scope;
  std::vector<PropertyField> custom_definitions;
  std::map<std::string, KeyList> type_profile_overrides;
  std::map<std::string, PropertyDocument> documents;

  // Revision 0, nothing defined, no documents.
  static PropertyManifest empty(std::string_view scope_name);

  // The catalog's fields, then the custom definitions (disabled ones too).
  std::vector<PropertyField> definitions() const;
  // The whole-manifest check (property_validation.cpp).
  StoreStatus validate() const;
  // The same checks for a manifest known valid but for the entry of
  // `stable_id` (which must be there): the manifest's own bounds and that
  // entry, against the definitions.
  StoreStatus validate_entry(std::string_view stable_id) const;
  // One action on one document's entry (property_actions.cpp); on failure
  // the caller drops this manifest.
  StoreStatus apply(std::string_view stable_id, const PropertyAction& action, bool markdown,
                    std::uint64_t now_ms);

  // The entry of a document, inserted empty when missing.
  PropertyDocument& entry(std::string_view stable_id);

  friend bool operator==(const PropertyManifest&, const PropertyManifest&) = default;
};

// The built-in catalog, decoded once from its compiled text.
const Catalog& catalog();

// Readers: the reader's message on failure (callers replace it).
core::Result<PropertyManifest> decode_manifest(std::string_view bytes);
core::Result<Catalog> decode_catalog(std::string_view text);
core::Result<PropertyField> decode_field(const core::Json& value);
core::Result<PropertyField> decode_field(const core::OrderedJson& value);

// Writers.
// Fails only on a string that is not UTF-8.
core::Result<std::string> encode_manifest(const PropertyManifest& manifest);
// The same text in parts, for a writer that keeps the entries it encoded:
// the head (every member before the documents, up to the documents' opening
// brace), the entries "id":{…} in the map's order joined by commas, then
// kManifestTail.
core::Result<std::string> encode_manifest_head(const PropertyManifest& manifest);
inline constexpr std::string_view kManifestTail = "}}";
// Appends one document's entry; false when a string in it is not UTF-8 (out
// then holds a part of it).
bool append_document_entry(std::string& out, std::string_view stable_id,
                           const PropertyDocument& document);
void append_field(std::string& out, const PropertyField& field);
void append_profile(std::string& out, const TypeProfile& profile);
void append_document(std::string& out, const PropertyDocument& document);
// A JSON value compactly, object members in byte order; false when a
// string in it is not UTF-8 or a number is not finite.
bool append_value(std::string& out, const Value& value);

}  // namespace ostrel::kb::properties
