#pragma once
// Where a gesture on a vault item points: the item's absolute path after
// the path policy (the vault root without a path), the text its path copies
// as, and the vault's display label. Nothing here checks that the item
// exists or touches a document.
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/knowledge/open_vaults.hpp"

namespace ostrel::desktop::knowledge {

inline constexpr std::string_view kNoHomeVault =
    "unknown vault reference; no Home Vault is registered";

VaultResult<std::string> gesture_target(OpenVaults& vaults, std::string_view recent_id,
                                        const std::optional<std::string>& rel_path);
// Absolute: the item's path (bytes that are not UTF-8 replaced); else
// "{displayName}/{relPath}".
VaultResult<std::string> copy_path_text(OpenVaults& vaults, std::string_view recent_id,
                                        std::string_view rel_path, bool absolute);
VaultResult<std::string> display_label(OpenVaults& vaults, std::string_view recent_id);

}  // namespace ostrel::desktop::knowledge
