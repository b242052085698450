#pragma once
// The vault registry's identity port over real vault folders: each call binds
// the root as a VaultScope and goes through the identity registry's own
// loader and flushes, so the registry and the document store read and write
// the file in one way.
#include "contexts/knowledge-base/registry/registry.hpp"

namespace ostrel::kb::registry {

class FolderIdentityPort : public VaultIdentityPort {
 public:
  StoreResult<identity::IdentityRegistry> load(const std::filesystem::path& root) override;
  std::optional<std::string> peek_instance_id(const std::filesystem::path& root) override;
  StoreResult<std::string> ensure_persisted(const std::filesystem::path& root,
                                            identity::IdentityRegistry& registry) override;
  StoreResult<std::string> fork_copy(const std::filesystem::path& root,
                                     identity::IdentityRegistry& registry) override;
};

}  // namespace ostrel::kb::registry
