#pragma once
// The document store's error as the vault commands send it. Kept apart from
// the bridge header: the registry half of the bridge builds against the
// registry's own error type.
#include <string>

#include "apps/desktop/knowledge/knowledge_vault_bridge.hpp"
#include "contexts/knowledge-base/error.hpp"

namespace ostrel::desktop::knowledge {

inline VaultFailure from_store(const kb::StoreError& error) {
  return VaultFailure{std::string(kb::code_text(error.code())), error.message(), error.path()};
}

}  // namespace ostrel::desktop::knowledge
