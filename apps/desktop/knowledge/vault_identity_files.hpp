#pragma once
// The vault registry's view of a vault folder's identity file: loads
// `.ostrel/objectref-registry.json` (bounded, never through a link), makes it
// durable when missing, and re-keys a copied vault.
#include "contexts/knowledge-base/registry/registry.hpp"

namespace ostrel::desktop::knowledge {

inline constexpr std::size_t kIdentityFileBudget = 16u * 1024u * 1024u;

class VaultIdentityFiles final : public kb::registry::VaultIdentityPort {
 public:
  kb::StoreResult<kb::identity::IdentityRegistry> load(const std::filesystem::path& root) override;
  kb::StoreResult<std::string> ensure_persisted(const std::filesystem::path& root,
                                                kb::identity::IdentityRegistry& registry) override;
  kb::StoreResult<std::string> fork_copy(const std::filesystem::path& root,
                                         kb::identity::IdentityRegistry& registry) override;
};

}  // namespace ostrel::desktop::knowledge
