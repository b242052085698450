#pragma once
// The clean-up run when a vault is opened: temporary files that writers no
// longer running left anywhere in the vault (a crash between create and
// rename), its private area included, are removed, so none of them lingers beside a note or the
// registry. Files of live processes, this one included, are left alone.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "contexts/knowledge-base/vault_fs/status_stamp.hpp"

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

// What the sweep read of the folders it removed nothing from, so that the
// first listing of each lists the names the sweep read instead of reading
// the folder again: the folder's status before the read, and its names,
// each ending in a NUL.
struct SweptFolder {
  StatusStamp stamp;
  std::string names;
};
struct SweptListings {
  // When the sweep began.
  std::int64_t taken_ns = 0;
  // By the folder's path in the vault ("" for the root).
  std::unordered_map<std::string, SweptFolder> folders;
};

// How long before the sweep a folder must have last changed for its names
// to be taken: file times tick coarsely, so a change in the same tick as
// the sweep's status could leave the status as it was.
inline constexpr std::int64_t kSweptSettleNs = 2'000'000'000;

// Number of files removed. Folders that cannot be read are passed over.
// With `kept`, the names of each folder read are kept there.
std::size_t sweep_dead_temporaries(const VaultScope& scope,
                                   std::size_t folder_limit = kSweepFolderLimit,
                                   SweptListings* kept = nullptr);

// The names kept for `rel`, now open as `dir`, taken out of `kept` (each is
// taken once): none unless the folder has the status it had before the
// sweep read it, and had last changed more than kSweptSettleNs before the
// sweep began.
std::optional<std::string> take_swept_names(SweptListings& kept, std::string_view rel,
                                            const DirFd& dir);

}  // namespace ostrel::kb
