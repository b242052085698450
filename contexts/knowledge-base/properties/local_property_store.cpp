#include "contexts/knowledge-base/properties/local_property_store.hpp"

#include "contexts/knowledge-base/properties/property_manifest.hpp"
#include "contexts/knowledge-base/properties/property_validation.hpp"

namespace ostrel::kb::properties {
namespace {

StoreResult<LoadedManifest> load(const VaultScope& scope, ManifestUse use = ManifestUse::Read) {
  return manifest_at(scope, kLocalManifestFile, kLocalScopeName, use);
}

// The parse goes with the bytes, so the next load compares rather than parses.
StoreStatus commit(const VaultScope& scope, LoadedManifest loaded) {
  auto bytes = OSTREL_TRY(encoded(loaded.manifest));
  return commit_manifest(scope, kLocalManifestFile, loaded.bytes, bytes,
                         std::move(loaded.manifest));
}

}  // namespace

StoreResult<LocalPropertyStore> LocalPropertyStore::open(std::string_view directory) {
  auto scope = OSTREL_TRY(VaultScope::bind(directory));
  return LocalPropertyStore(std::move(scope));
}

StoreStatus LocalPropertyStore::initialize(std::string_view stable_id) {
  auto loaded = OSTREL_TRY(load(scope_, ManifestUse::Edit));
  if (loaded.manifest.documents.contains(std::string(stable_id))) {
    keep_unchanged(scope_, kLocalManifestFile, std::move(loaded));
    return {};
  }
  auto& audit = loaded.manifest.entry(stable_id).audit;
  const auto now = now_ms();
  audit.created_by = audit.updated_by = std::string(kImportAuthor);
  audit.created_at = audit.updated_at = now;
  ++loaded.manifest.manifest_revision;
  return commit(scope_, std::move(loaded));
}

StoreResult<PropertySnapshot> LocalPropertyStore::read(std::string_view stable_id,
                                                       const LocalFileFacts& facts) {
  auto loaded = OSTREL_TRY(load(scope_));
  return snapshot(loaded.manifest,
                  {stable_id, facts.file_name, facts.source_hash, facts.source_revision,
                   facts.byte_size, facts.modified_ms, facts.markdown});
}

StoreStatus LocalPropertyStore::patch(std::string_view stable_id, std::uint64_t expected_revision,
                                      const PropertyAction& action) {
  if (!uuid_text(stable_id)) return core::fail(invalid("invalid local identity"));
  auto loaded = OSTREL_TRY(load(scope_));
  if (loaded.manifest.manifest_revision != expected_revision)
    return core::fail(invalid("PROPERTY_CONFLICT: metadata changed"));
  OSTREL_TRY_VOID(loaded.manifest.apply(stable_id, action, false, now_ms()));
  return commit(scope_, std::move(loaded));
}

StoreResult<PropertyManifest> LocalPropertyStore::retained() {
  return OSTREL_TRY(load(scope_)).manifest;
}

}  // namespace ostrel::kb::properties
