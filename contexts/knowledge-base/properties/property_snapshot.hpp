#pragma once
// One document's properties as the UI reads them: the file facts, the
// manifest entry, the fields in force and the type profiles.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/knowledge-base/properties/property_model.hpp"

namespace ostrel::kb::properties {

struct PropertySnapshot {
  std::string stable_id;
  std::uint64_t manifest_revision = 0;
  std::string source_hash;
  std::string source_revision;
  std::string file_name;
  std::string format;
  std::uint64_t byte_size = 0;
  std::uint64_t modified_ms = 0;
  std::optional<std::string> markdown;
  PropertyDocument document;
  std::vector<PropertyField> fields;
  std::vector<TypeProfile> profiles;
  std::string scope;

  // Compact, keys in the record's order.
  std::string to_json_text() const;
};

struct SnapshotFacts {
  std::string_view stable_id;
  std::string_view file_name;
  std::string_view source_hash;
  std::string_view source_revision;
  std::uint64_t byte_size = 0;
  std::uint64_t modified_ms = 0;
  std::optional<std::string> markdown;
};

PropertySnapshot snapshot(const PropertyManifest& manifest, SnapshotFacts facts);

// The text after the name's last "." (the whole name without one),
// lower-cased.
std::string format_of(std::string_view file_name);

// "{modified ms}:{bytes}" read back; a half that is no unsigned decimal
// is 0.
struct RevisionToken {
  std::uint64_t modified_ms = 0;
  std::uint64_t byte_size = 0;
};
RevisionToken read_revision_token(std::string_view token);

// A JSON array of snapshots.
std::string snapshots_json_text(const std::vector<PropertySnapshot>& snapshots);
// The manifest in its written form (as retained local properties answer).
std::string manifest_json_text(const PropertyManifest& manifest);

}  // namespace ostrel::kb::properties
