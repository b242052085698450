#include "contexts/knowledge-base/properties/property_snapshot.hpp"

#include <charconv>

#include "platform/core/json.hpp"
#include "platform/core/text.hpp"

namespace ostrel::kb::properties {
namespace {

void text_member(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":";
  (void)core::append_json_string(out, value);
}

void number_member(std::string& out, std::string_view key, std::uint64_t value) {
  out += ",\"";
  out += key;
  out += "\":";
  out += std::to_string(value);
}

std::uint64_t unsigned_or_zero(std::string_view text) {
  std::uint64_t value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && !text.empty() ? value : 0;
}

}  // namespace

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
  if (auto it = manifest.documents.find(s.stable_id); it != manifest.documents.end())
    s.document = it->second;
  s.fields = manifest.definitions();
  s.profiles = catalog().profiles;
  for (auto& p : s.profiles) {
    if (auto o = manifest.type_profile_overrides.find(p.id);
        o != manifest.type_profile_overrides.end())
      p.fields = o->second;
  }
  s.scope = manifest.scope;
  return s;
}

std::string PropertySnapshot::to_json_text() const {
  std::string out = "{\"schemaVersion\":1";
  text_member(out, "stableId", stable_id);
  number_member(out, "manifestRevision", manifest_revision);
  text_member(out, "sourceHash", source_hash);
  text_member(out, "sourceRevision", source_revision);
  text_member(out, "fileName", file_name);
  text_member(out, "format", format);
  number_member(out, "byteSize", byte_size);
  number_member(out, "modifiedMs", modified_ms);
  if (markdown) {
    text_member(out, "markdown", *markdown);
  } else {
    out += ",\"markdown\":null";
  }
  out += ",\"document\":";
  append_document(out, document);
  out += ",\"fields\":[";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    append_field(out, fields[i]);
  }
  out += "],\"profiles\":[";
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    if (i) out += ',';
    append_profile(out, profiles[i]);
  }
  out += ']';
  text_member(out, "scope", scope);
  out += '}';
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
  auto text = encode_manifest(manifest);
  return text ? std::move(*text) : std::string("null");
}

}  // namespace ostrel::kb::properties
