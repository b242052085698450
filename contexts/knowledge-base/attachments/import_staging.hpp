#pragma once
// ImportStaging: an image batch written whole inside its attachment folder
// before any image takes its name, so a batch cut short (a kill, a crash)
// leaves nothing under a final name.
//
// Layout: "<folder>/.ostrel-import-<hex>/" holds the images as "0", "1", …
// and, once every image is written and flushed, "manifest": one line
// "<dev> <ino> <size>" per image. Publishing renames each image into the
// folder under a free name, never replacing one. Removing the manifest is the
// commit point; the then empty staging folder goes after it.
//
// A batch holds an exclusive flock on its staging folder for as long as it
// runs, so a staging folder whose lock can be taken belongs to a batch that
// no longer runs. The next import into the folder sweeps such folders: every
// image their manifest names that still stands in the folder as the staged
// file is removed (a batch is all or nothing), then the staging folder goes.
// The sweep is safe to cut short and run again: the manifest goes last.
//
// Staging names begin with a dot, which the vault's listings and watcher
// pass over.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"

namespace ostrel::kb::assets {

inline constexpr std::string_view kStagingPrefix = ".ostrel-import-";
inline constexpr std::string_view kStagingManifest = "manifest";
inline constexpr int kStagingNameAttempts = 8;

struct StagedImage {
  InodeId id;
  std::uint64_t size = 0;
  std::string hash;
};

class ImportStaging {
 public:
  // Makes and locks a new staging folder inside `folder`.
  static StoreResult<ImportStaging> begin(const DirFd& folder, std::string_view folder_path);

  ImportStaging(ImportStaging&&) noexcept = default;
  ImportStaging& operator=(ImportStaging&&) noexcept = default;
  ImportStaging(const ImportStaging&) = delete;
  ImportStaging& operator=(const ImportStaging&) = delete;
  // Releases the lock; a staging folder still there is left to the sweep.
  ~ImportStaging() = default;

  // Writes, flushes and reads back the next image.
  StoreStatus stage(std::span<const std::uint8_t> bytes);
  // Writes and flushes the manifest of every staged image.
  StoreStatus seal();
  // Moves staged image `index` into the folder as `leaf`; target-exists
  // when the name is taken (nothing moved).
  StoreStatus publish(std::size_t index, std::string_view leaf, std::string_view rel_path);
  // The commit point: the manifest goes, then the staging folder.
  StoreStatus commit();
  // Removes what is left of the staging folder (the images published so
  // far are the caller's to roll back first); errors ignored.
  void discard();

  const std::vector<StagedImage>& images() const { return images_; }

 private:
  ImportStaging(const DirFd& folder, std::string folder_path, std::string name, DirFd dir);
  std::string staged_path(std::string_view leaf) const;

  const DirFd* folder_;
  std::string folder_path_;
  std::string name_;
  DirFd dir_;  // holds the lock
  std::vector<StagedImage> images_;
};

// Sweeps the staging folders of batches that no longer run inside `folder`;
// gives how many went. Errors leave a folder for the next sweep.
std::size_t sweep_dead_staging(const DirFd& folder, std::string_view folder_path);

}  // namespace ostrel::kb::assets
