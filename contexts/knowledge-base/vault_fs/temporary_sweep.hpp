#pragma once
// The clean-up run when a vault is opened: temporary files that writers no
// longer running left anywhere in the vault (a crash between create and
// rename), its private area included, are removed, so none of them lingers beside a note or the
// registry. Files of live processes, this one included, are left alone.
#include <cstddef>
#include <optional>
#include <string_view>

#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"

namespace ostrel::kb {

// Past this many folders the sweep stops; what it has not reached is still
// never listed and is swept on a later open.
inline constexpr std::size_t kSweepFolderLimit = 100'000;

// The writer of a temporary name in the vault folder `folder_rel`: the
// forms of `temporary_writer` anywhere, and inside the private area
// (".ostrel" and below) those of its own writers as well,
// ".{leaf}.revision-{pid}-{seq}" (revision drafts), ".{leaf}.tmp-{pid}-{seq}"
// (versions), ".{leaf}.layout-{pid}-{seq}" (table layouts) and
// ".recovery-{pid}-{seq}" (file-editor recovery). Outside it such names may
// be another program's and are never taken for ours. Every one of these
// writers names its files from `next_write_sequence`, so
// `temporary_writer_gone` holds for them all.
std::optional<TemporaryWriter> temporary_writer_in(std::string_view folder_rel,
                                                   std::string_view name);

// Number of files removed. Folders that cannot be read are passed over.
std::size_t sweep_dead_temporaries(const VaultScope& scope,
                                   std::size_t folder_limit = kSweepFolderLimit);

}  // namespace ostrel::kb
