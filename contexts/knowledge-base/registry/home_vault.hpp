#pragma once
// The Home vault: the one vault opened by default. Operations on the vault
// registry that keep its `home` flag (at most one row) and the "home-setup"
// state. The caller serialises them with every other registry call.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "contexts/knowledge-base/registry/registry.hpp"

namespace ostrel::kb::registry {

inline constexpr int kFreshHomeCandidates = 100;

StoreResult<std::optional<VaultEntry>> home_entry(VaultRegistry& registry);
// Always "ready" on success.
StoreResult<HomeVaultState> ensure_home(VaultRegistry& registry,
                                        const std::filesystem::path& home_dir, std::int64_t now);
StoreResult<HomeVaultReceipt> confirm_home(VaultRegistry& registry,
                                           const std::filesystem::path& home_dir,
                                           const std::optional<std::filesystem::path>& root,
                                           std::int64_t now);
StoreResult<HomeVaultReceipt> create_fresh_home(VaultRegistry& registry,
                                                const std::filesystem::path& home_dir,
                                                std::int64_t now);
StoreResult<HomeVaultState> ensure_fallback_home(VaultRegistry& registry,
                                                 const std::filesystem::path& home_dir,
                                                 std::int64_t now);

}  // namespace ostrel::kb::registry
