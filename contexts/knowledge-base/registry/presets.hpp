#pragma once
// Preset vaults: folders the program itself chooses and creates, bound to a
// caller's key so asking again gives the same vault and forgetting one only
// hides it.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "contexts/knowledge-base/registry/registry.hpp"

namespace ostrel::kb::registry {

// Whether the path or one of its ancestors is itself a symbolic link (own
// status, not following links); components whose status cannot be read are
// passed over.
bool passes_through_symlink(const std::filesystem::path& path);

// The preset vault bound to `key`, created and registered at `root` on first
// use. A known preset is returned as it is: neither shown again nor touched.
StoreResult<VaultEntry> ensure_preset(VaultRegistry& registry, std::string_view key,
                                      const std::filesystem::path& root, std::int64_t now);

}  // namespace ostrel::kb::registry
