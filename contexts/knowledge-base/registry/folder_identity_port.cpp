/*
 * Each call binds the vault root as a fresh VaultScope and hands it to the identity registry,
 * keeping no state between calls. A failed bind goes back to the caller as it stands, except in
 * peek_instance_id, which has no way to carry an error.
 */
#include "contexts/knowledge-base/registry/folder_identity_port.hpp"

#include "contexts/knowledge-base/identity/identity_persistence.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"

namespace ostrel::kb::registry {

StoreResult<identity::IdentityRegistry> FolderIdentityPort::load(
    const std::filesystem::path& root) {
  const auto scope = OSTREL_TRY(VaultScope::bind(root.string()));
  return identity::IdentityRegistry::load(scope);
}

std::optional<std::string> FolderIdentityPort::peek_instance_id(const std::filesystem::path& root) {
  const auto scope = VaultScope::bind(root.string());
  // A root that cannot be bound reads the same as one without an id at hand, so a caller needing
  // the reason goes through load.
  if (!scope) return std::nullopt;
  return identity::IdentityRegistry::peek_instance_id(*scope, identity::kInstancePeekFrom);
}

StoreResult<std::string> FolderIdentityPort::ensure_persisted(
    const std::filesystem::path& root, identity::IdentityRegistry& registry) {
  const auto scope = OSTREL_TRY(VaultScope::bind(root.string()));
  return registry.ensure_persisted(scope);
}

StoreResult<std::string> FolderIdentityPort::fork_copy(const std::filesystem::path& root,
                                                       identity::IdentityRegistry& registry) {
  const auto scope = OSTREL_TRY(VaultScope::bind(root.string()));
  return registry.fork_copy(scope);
}

}  // namespace ostrel::kb::registry
