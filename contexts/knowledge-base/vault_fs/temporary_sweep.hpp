#pragma once
// The clean-up run when a vault is opened: temporary files that writers no
// longer running left anywhere in the vault (a crash between create and
// rename) are removed, so none of them lingers beside a note or the
// registry. Files of live processes, this one included, are left alone.
#include <cstddef>

#include "contexts/knowledge-base/vault_fs/fd.hpp"

namespace ostrel::kb {

// Past this many folders the sweep stops; what it has not reached is still
// never listed and is swept on a later open.
inline constexpr std::size_t kSweepFolderLimit = 100'000;

// Number of files removed. Folders that cannot be read are passed over.
std::size_t sweep_dead_temporaries(const VaultScope& scope,
                                   std::size_t folder_limit = kSweepFolderLimit);

}  // namespace ostrel::kb
