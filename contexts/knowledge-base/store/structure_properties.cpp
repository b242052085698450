#include "contexts/knowledge-base/store/structure_properties.hpp"

#include "contexts/knowledge-base/moves/cross_vault_move.hpp"
#include "contexts/knowledge-base/properties/property_manifest.hpp"
#include "platform/core/clock.hpp"

namespace ostrel::kb {
namespace {

StoreResult<properties::LoadedManifest> load(Held& held) {
  return properties::manifest_at(held.scope(), properties::kManifestFile,
                                 properties::kVaultScopeName);
}

StoreStatus save(Held& held, const properties::LoadedManifest& loaded) {
  auto encoded = OSTREL_TRY(loaded.manifest.encoded());
  return properties::commit_manifest(held.scope(), properties::kManifestFile, loaded.bytes,
                                     encoded);
}

}  // namespace

StoreStatus structure_preflight(Held& held) {
  OSTREL_TRY_VOID(cross_vault_move::assert_available(held.scope()));
  return recover_properties(held);
}

StoreStatus validate_property_manifest(Held& held) {
  OSTREL_TRY(load(held));
  return {};
}

StoreStatus touch_property_audit(Held& held, std::string_view stable_id) {
  auto loaded = OSTREL_TRY(load(held));
  properties::touch_entry(loaded.manifest, stable_id, core::unix_millis_unsigned());
  return save(held, loaded);
}

StoreStatus copy_properties(Held& held, std::string_view from_id, std::string_view to_id) {
  auto loaded = OSTREL_TRY(load(held));
  auto& docs = loaded.manifest.value["documents"];
  const std::string from(from_id);
  if (!docs.is_object() || !docs.contains(from)) return {};
  auto copy = docs[from];
  docs[std::string(to_id)] = std::move(copy);
  properties::touch_entry(loaded.manifest, to_id, core::unix_millis_unsigned());
  return save(held, loaded);
}

}  // namespace ostrel::kb
