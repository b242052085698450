#pragma once
// The vault owner as the program's state: created once at start-up
// (`KnowledgeVaultBridge::create(app_data_dir, home_dir)`) and managed for
// the program's life; the vault commands find it under this name.
#include "apps/desktop/knowledge/open_vaults.hpp"

namespace ostrel::desktop::knowledge {

using KnowledgeVaultBridge = OpenVaults;

}  // namespace ostrel::desktop::knowledge
