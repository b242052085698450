#pragma once
// A vault registered at `root` in a fresh vault owner of the program's (its
// data in `data`, `home` as the home folder), handed to a test through the
// ports by which the areas reach the vaults.
#include <filesystem>
#include <memory>
#include <string>

#include "apps/desktop/knowledge/open_vaults.hpp"
#include "apps/desktop/ports/knowledge_capture.hpp"
#include "apps/desktop/ports/vault_documents.hpp"

namespace ostrel::desktop::testing {

struct RegisteredVault {
  std::shared_ptr<VaultDocuments> documents;
  std::shared_ptr<KnowledgeCapturePort> capture;
  std::string recent_id;
};

inline VaultResult<RegisteredVault> register_vault(const std::filesystem::path& data,
                                                   const std::filesystem::path& home,
                                                   const std::filesystem::path& root) {
  auto owner = knowledge::OpenVaults::create(data, home);
  auto entry = owner->register_vault(root);
  if (!entry) return std::unexpected(entry.error());
  return RegisteredVault{owner, owner, entry->recent_id};
}

}  // namespace ostrel::desktop::testing
