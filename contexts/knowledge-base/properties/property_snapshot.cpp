/*
 * Turns one document's manifest entry, together with file facts supplied by the caller, into a
 * self-contained value and then into JSON text. The snapshot copies what it takes from the
 * manifest and the catalog, so it stays usable after either the manifest or the viewed facts are
 * gone. Writing the JSON is a separate step that reads just the snapshot. Two further functions
 * write a list of snapshots and a whole manifest.
 */
#include "contexts/knowledge-base/properties/property_snapshot.hpp"

#include <charconv>

#include "platform/core/json.hpp"
#include "platform/core/json_sink.hpp"
#include "platform/core/text.hpp"

namespace ostrel::kb::properties {
namespace {

// The whole text must be consumed, so "12x", "+5" and a number beyond 64 bits all give 0, not a
// partial value.
std::uint64_t unsigned_or_zero(std::string_view text) {
  std::uint64_t value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && !text.empty() ? value : 0;
}

}  // namespace

// "a.tar.gz" gives "gz", "README" gives "readme", and "name." gives an empty text.
std::string format_of(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  return core::to_lower_full(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
}

RevisionToken read_revision_token(std::string_view token) {
  const auto colon = token.find(':');
  RevisionToken out;
  out.modified_ms = unsigned_or_zero(token.substr(0, colon));
  if (colon != std::string_view::npos) {
    auto rest = token.substr(colon + 1);
    // Cut at a second colon, so "1700:42:x" still reads as 1700 and 42.
    out.byte_size = unsigned_or_zero(rest.substr(0, rest.find(':')));
  }
  return out;
}

PropertySnapshot snapshot(const PropertyManifest& manifest, SnapshotFacts facts) {
  PropertySnapshot s;
  s.stable_id = std::string(facts.stable_id);
  s.manifest_revision = manifest.manifest_revision;
  s.source_hash = std::string(facts.source_hash);
  s.source_revision = std::string(facts.source_revision);
  s.file_name = std::string(facts.file_name);
  s.format = format_of(facts.file_name);
  s.byte_size = facts.byte_size;
  s.modified_ms = facts.modified_ms;
  s.markdown = std::move(facts.markdown);
  // A document without an entry keeps the default empty one; the manifest is const and gains
  // nothing here.
  if (auto it = manifest.documents.find(s.stable_id); it != manifest.documents.end())
    s.document = it->second;
  s.fields = manifest.definitions();
  s.profiles = catalog().profiles;
  for (auto& p : s.profiles) {
    // An override replaces the profile's whole field list, it does not add to it. One whose id is
    // not in the catalog has no effect here.
    if (auto o = manifest.type_profile_overrides.find(p.id);
        o != manifest.type_profile_overrides.end())
      p.fields = o->second;
  }
  s.scope = manifest.scope;
  return s;
}

std::string PropertySnapshot::to_json_text() const {
  std::string out;
  // A text that is not UTF-8 is left out of its member; the UI reads the
  // rest.
  core::JsonCheckedTextSink sink(out);
  sink.raw("{");
  core::json_key(sink, "schemaVersion", true);
  sink.uint(1);
  core::json_key(sink, "stableId");
  sink.string(stable_id);
  core::json_key(sink, "manifestRevision");
  sink.uint(manifest_revision);
  core::json_key(sink, "sourceHash");
  sink.string(source_hash);
  core::json_key(sink, "sourceRevision");
  sink.string(source_revision);
  core::json_key(sink, "fileName");
  sink.string(file_name);
  core::json_key(sink, "format");
  sink.string(format);
  core::json_key(sink, "byteSize");
  sink.uint(byte_size);
  core::json_key(sink, "modifiedMs");
  sink.uint(modified_ms);
  core::json_key(sink, "markdown");
  if (markdown) {
    sink.string(*markdown);
  } else {
    sink.null();
  }
  core::json_key(sink, "document");
  // Written straight to the string the sink also writes to, so members stay in order only while
  // the sink holds nothing back.
  append_document(out, document);
  core::json_key(sink, "fields");
  sink.raw("[");
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) sink.raw(",");
    append_field(out, fields[i]);
  }
  sink.raw("]");
  core::json_key(sink, "profiles");
  sink.raw("[");
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    if (i) sink.raw(",");
    append_profile(out, profiles[i]);
  }
  sink.raw("]");
  core::json_key(sink, "scope");
  sink.string(scope);
  sink.raw("}");
  return out;
}

std::string snapshots_json_text(const std::vector<PropertySnapshot>& snapshots) {
  std::string out = "[";
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    if (i) out += ',';
    out += snapshots[i].to_json_text();
  }
  out += ']';
  return out;
}

std::string manifest_json_text(const PropertyManifest& manifest) {
  // A manifest that cannot be encoded becomes the JSON text null, so the caller still gets valid
  // JSON.
  auto text = encode_manifest(manifest);
  return text ? std::move(*text) : std::string("null");
}

}  // namespace ostrel::kb::properties
