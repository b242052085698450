#include "contexts/knowledge-base/registry/folder_identity_port.hpp"

#include "contexts/knowledge-base/vault_fs/fd.hpp"

namespace ostrel::kb::registry {

StoreResult<identity::IdentityRegistry> FolderIdentityPort::load(
    const std::filesystem::path& root) {
  const auto scope = OSTREL_TRY(VaultScope::bind(root.string()));
  return identity::IdentityRegistry::load(scope);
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
