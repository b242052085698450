#pragma once
// The store's error as the vault commands send it.
#include <string>

#include "apps/desktop/knowledge/knowledge_vault_bridge.hpp"
#include "contexts/knowledge-base/vault_fs/error.hpp"

namespace ostrel::desktop::knowledge {

inline VaultFailure from_store(const kb::StoreError& error) {
  return VaultFailure{std::string(kb::code_text(error.code())), error.message(), error.path()};
}

}  // namespace ostrel::desktop::knowledge
