#pragma once
// First-run starter content: the starter vault is written once beside the
// application-data directory, registered as a preset and offered to the UI
// with its landing document on a first install. Its progress is the
// "initial-content-v1" state of the registry.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "contexts/knowledge-base/registry/registry.hpp"
#include "contexts/knowledge-base/registry/starter/starter.hpp"

namespace ostrel::kb::registry::starter {

inline constexpr std::string_view kPresetPrefix = "starter:";
inline constexpr std::string_view kStagingPrefix = ".starter-";
inline constexpr std::string_view kLibrariesSuffix = "-libraries";
inline constexpr mode_t kStarterDirMode = 0777;
inline constexpr mode_t kStarterFileMode = 0666;

// `persist-failed` with the message and no path.
StoreError failure(std::string_view message);

// The sibling of the application-data directory named "{name}-libraries";
// none when the data directory has no last name.
std::optional<std::filesystem::path> libraries_folder(const std::filesystem::path& data_dir);

// Creates the starter vault when it is still due, and answers the receipt
// while the first-install starter vault is visible and its folder exists.
StoreResult<std::optional<StarterVaultReceipt>> initial_content(VaultRegistry& registry,
                                                                const StarterSpec& spec,
                                                                std::int64_t now);

// Whether the starter vault is in the recent list with its folder there.
StoreResult<bool> is_listed(VaultRegistry& registry, const StarterSpec& spec);

// The starter vault put back in the recent list after it was removed from
// it, whatever the first-install state: a hidden one shown again, a deleted
// folder written anew (its documents as first shipped), an occupied target
// refused as on a first install. Answers the vault and its landing document.
StoreResult<StarterVaultReceipt> add_again(VaultRegistry& registry, const StarterSpec& spec,
                                           std::int64_t now);

}  // namespace ostrel::kb::registry::starter
