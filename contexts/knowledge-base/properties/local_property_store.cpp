/*
 * Keeps the properties of standalone files in one manifest, loading it anew for each call and
 * writing it back only if the file still holds the bytes that were loaded. Changes are made to the
 * loaded copy, so a refused one leaves the file alone. Adding a file takes a faster path than
 * patching: it reuses the encoded text of the other entries while that text still matches the
 * file.
 */
#include "contexts/knowledge-base/properties/local_property_store.hpp"

#include <map>

#include "contexts/knowledge-base/properties/property_manifest.hpp"
#include "contexts/knowledge-base/properties/property_validation.hpp"

namespace ostrel::kb::properties {
namespace {

StoreResult<LoadedManifest> load(const VaultScope& scope, ManifestUse use = ManifestUse::Read) {
  return manifest_at(scope, kLocalManifestFile, kLocalScopeName, use);
}

// The parse goes with the bytes, so the next load compares rather than parses.
StoreStatus commit(const VaultScope& scope, LoadedManifest loaded) {
  // Encoding has to come before the manifest is moved away. The bytes from loading go along as the
  // expected old content.
  auto bytes = OSTREL_TRY(encoded(loaded.manifest));
  return commit_manifest(scope, kLocalManifestFile, loaded.bytes, bytes,
                         std::move(loaded.manifest));
}

}  // namespace

// The entries are valid only together with these exact bytes; a file with any other content makes
// them useless. Sorting by id gives the order in which they are joined.
struct LocalPropertyStore::KeptEntries {
  std::string bytes;  // the manifest text the entries join into
  std::map<std::string, std::string, std::less<>> entries;  // "id":{…} by id
};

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
  auto& document = loaded.manifest.entry(stable_id);
  auto& audit = document.audit;
  const auto now = now_ms();
  audit.created_by = audit.updated_by = std::string(kImportAuthor);
  audit.created_at = audit.updated_at = now;
  ++loaded.manifest.manifest_revision;
  // Every other entry is as it was read (and checked) or as this store
  // wrote it: only the new one is checked and encoded.
  OSTREL_TRY_VOID(loaded.manifest.validate_entry(stable_id));
  // Taken out of the member so that a failure below leaves no kept entries behind, and the next
  // call encodes them again instead of trusting a half-updated set.
  auto kept = std::move(kept_);
  if (!kept || !loaded.bytes || kept->bytes != *loaded.bytes) {
    // Another writer's file, or none kept yet: encoded whole, once.
    kept = std::make_shared<KeptEntries>();
    for (const auto& [id, doc] : loaded.manifest.documents) {
      // The new entry is encoded once, after the loop, on both paths.
      if (id == stable_id) continue;
      std::string entry;
      if (!append_document_entry(entry, id, doc))
        return core::fail(invalid("invalid property manifest"));
      kept->entries.emplace(id, std::move(entry));
    }
  }
  std::string entry;
  if (!append_document_entry(entry, stable_id, document))
    return core::fail(invalid("invalid property manifest"));
  kept->entries.insert_or_assign(std::string(stable_id), std::move(entry));
  auto head = encode_manifest_head(loaded.manifest);
  if (!head) return core::fail(invalid("invalid property manifest"));
  // The head, the entries with a comma between each two, the tail.
  std::size_t size = head->size() + kManifestTail.size() + kept->entries.size() - 1;
  // The sum is exact: three entries need two commas, and the new entry guarantees at least one, so
  // the subtraction above can't wrap. The budget is thus checked before any joining.
  for (const auto& [id, text] : kept->entries) size += text.size();
  if (size > kManifestBudget) return core::fail(invalid("property manifest exceeds size budget"));
  std::string bytes = std::move(*head);
  bytes.reserve(size);
  bool first = true;
  for (const auto& [id, text] : kept->entries) {
    if (!first) bytes += ',';
    first = false;
    bytes += text;
  }
  bytes += kManifestTail;
  OSTREL_TRY_VOID(
      commit_manifest(scope_, kLocalManifestFile, loaded.bytes, bytes, std::move(loaded.manifest)));
  // Recorded only after the commit succeeded, so the kept bytes always describe a text that was
  // written.
  kept->bytes = std::move(bytes);
  kept_ = std::move(kept);
  return {};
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
  // A caller that read revision 7 is refused once another change has raised it, and must read
  // again.
  if (loaded.manifest.manifest_revision != expected_revision)
    return core::fail(invalid("PROPERTY_CONFLICT: metadata changed"));
  // These files pass false for markdown, so values are stored in the manifest itself. A successful
  // change raises the revision, so the kept entries no longer match the file and the next
  // initialize encodes them all once more.
  OSTREL_TRY_VOID(loaded.manifest.apply(stable_id, action, false, now_ms()));
  return commit(scope_, std::move(loaded));
}

StoreResult<PropertyManifest> LocalPropertyStore::retained() {
  return OSTREL_TRY(load(scope_)).manifest;
}

}  // namespace ostrel::kb::properties
