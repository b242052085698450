#pragma once
// First-save copies that earlier builds of the store kept under another
// name, "{ms}-{seq}.baseline", in ".ostrel/versions/by-id/{stableId}/" (or
// beside the snapshots). Each becomes a "baseline" snapshot named after its
// own time and sequence, so adopting it again after a crash finds the same
// name and only removes the old copy: nothing recorded is lost or doubled.
#include <string_view>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"

namespace ostrel::kb::versions {

inline constexpr std::string_view kLegacyRoot = ".ostrel/versions/by-id";
inline constexpr std::string_view kInterimSuffix = ".baseline";

// "{digits}-{digits}.baseline".
bool is_interim_name(std::string_view name);

// Adopts the copies of the legacy folder of `stable_id` into `dir_rel`,
// then removes them (and the folder once empty). No legacy folder: nothing.
StoreStatus adopt_legacy_folder(const VaultScope& scope, std::string_view stable_id,
                                std::string_view dir_rel);

// Adopts the copies lying in the snapshot folder itself.
StoreStatus adopt_in_place(const DirFd& dir, std::string_view dir_rel);

}  // namespace ostrel::kb::versions
