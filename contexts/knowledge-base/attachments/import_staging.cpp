/*
 * Makes a batch of new files appear under their final names in a way that can be undone after a
 * crash. The calls must run in order: begin makes and locks a hidden folder inside the target,
 * stage writes numbered files there, seal writes a manifest of their identities, publish renames
 * them out, and commit drops the manifest. While the manifest exists, a later sweep may delete
 * what was published; once it is gone, the files stay. The folder lock tells a running batch from
 * a dead one, because the system releases it when its holder exits.
 */
#include "contexts/knowledge-base/attachments/import_staging.hpp"

#include <sys/file.h>
#include <sys/stat.h>

#include <charconv>
#include <utility>

#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/vault_fs/self_write_suppressor.hpp"
#include "contexts/knowledge-base/vault_fs/sys_port.hpp"
#include "platform/core/ids.hpp"

namespace ostrel::kb::assets {
namespace {

using Code = StoreErrorCode;

constexpr std::size_t kStagingTokenBytes = 8;
// A manifest names at most one batch (ten images); more is not ours.
constexpr std::uint64_t kManifestBudget = 64 * 1024;

std::string join_path(std::string_view dir, std::string_view leaf) {
  std::string out(dir);
  if (!out.empty()) out += '/';
  out += leaf;
  return out;
}

// An flock belongs to the open descriptor, so two opens of the same folder exclude each other even
// within one process. Without waiting, a held lock counts as failure.
bool lock_exclusive(const DirFd& dir, bool wait) {
  const int how = LOCK_EX | (wait ? 0 : LOCK_NB);
  return retry_eintr([&] { return ::flock(dir.get(), how); }) == 0;
}

// True while `name` in `parent` is the folder open as `dir`.
bool still_named(const DirFd& parent, std::string_view name, const DirFd& dir) {
  // The lock sits on the open folder and not on its name, which may since have been removed or
  // reused. Comparing device and inode settles it.
  struct stat open_st {};
  if (retried_fstat(dir.get(), &open_st) != 0) return false;
  auto named = inode_at(parent, name, name);
  return named && *named == inode_of(open_st);
}

struct ManifestRow {
  InodeId id;
  std::uint64_t size = 0;
};

// Reads lines of the form "dev ino size": "2049 77 5120" gives id {2049, 77} and size 5120. A line
// that doesn't parse to its very end is skipped.
std::vector<ManifestRow> parse_manifest(std::string_view text) {
  std::vector<ManifestRow> rows;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The npos case needs its own branch: npos + 1 wraps to 0, and the loop would read the same
    // text forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::uint64_t values[3] = {};
    const char* at = line.data();
    const char* stop = line.data() + line.size();
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) {
      if (i > 0) ok = at < stop && *at++ == ' ';
      if (!ok) break;
      auto [next, error] = std::from_chars(at, stop, values[i]);
      ok = error == std::errc();
      at = next;
    }
    // A torn last line names no image: it was never published.
    if (ok && at == stop) rows.push_back({{values[0], values[1]}, values[2]});
  }
  return rows;
}

// Removes the images a dead batch published, while each is still the file
// it staged, then everything staged, the manifest last.
bool sweep_one(const DirFd& folder, std::string_view folder_path, std::string_view name,
               const DirFd& staging) {
  const std::string staging_path = join_path(folder_path, name);
  const std::string manifest_path = join_path(staging_path, kStagingManifest);
  // No manifest means that nothing was published yet or that the batch was committed. In both
  // cases published files are left alone and just the staging is cleared.
  auto manifest =
      read_leaf_bytes_bounded(staging, kStagingManifest, manifest_path, kManifestBudget);
  if (manifest) {
    const auto rows =
        parse_manifest({reinterpret_cast<const char*>(manifest->data()), manifest->size()});
    if (!rows.empty()) {
      auto entries = read_dir_entries(folder, folder_path);
      if (!entries) return false;
      for (const auto& entry : *entries) {
        if (!entry.stat.is_file) continue;
        for (const auto& row : rows) {
          const InodeId id{entry.stamp.dev, entry.stamp.ino};
          // Both identity and size must match, so a file that was replaced or has changed its size
          // since is kept.
          if (id == row.id && entry.stamp.size == row.size) {
            const std::string rel = join_path(folder_path, entry.name);
            if (!rollback_created_leaf(folder, entry.name, rel, id)) return false;
          }
        }
      }
      (void)sync_dir(folder, folder_path);
    }
  } else if (manifest.error().code() != Code::NotFound) {
    // A manifest that exists but can't be read may still name published files, so everything is
    // left for a later sweep.
    return false;
  }
  auto staged = read_dir_entries(staging, staging_path);
  if (!staged) return false;
  for (const auto& entry : *staged) {
    // Left for last, so that a sweep that fails partway can be repeated with the same list.
    if (entry.name == kStagingManifest) continue;
    if (!unlink_leaf(staging, entry.name, join_path(staging_path, entry.name))) return false;
  }
  auto gone = unlink_leaf(staging, kStagingManifest, manifest_path);
  if (!gone && gone.error().code() != Code::NotFound) return false;
  if (!remove_dir_empty(folder, name, staging_path)) return false;
  (void)sync_dir(folder, folder_path);
  return true;
}

}  // namespace

// Keeps a pointer to the caller's folder, which must outlive this object. The lock taken in begin
// travels with the moved descriptor and holds as long as that stays open.
ImportStaging::ImportStaging(const DirFd& folder, std::string folder_path, std::string name,
                             DirFd dir)
    : folder_(&folder),
      folder_path_(std::move(folder_path)),
      name_(std::move(name)),
      dir_(std::move(dir)) {}

std::string ImportStaging::staged_path(std::string_view leaf) const {
  return join_path(join_path(folder_path_, name_), leaf);
}

StoreResult<ImportStaging> ImportStaging::begin(const DirFd& folder, std::string_view folder_path) {
  for (int attempt = 0; attempt < kStagingNameAttempts; ++attempt) {
    auto token = core::random_hex(kStagingTokenBytes);
    if (!token) {
      return core::fail(StoreError::with_path(
          Code::WriteFailed, "cannot name the import staging folder", folder_path));
    }
    std::string name = std::string(kStagingPrefix) + *token;
    const std::string path = join_path(folder_path, name);
    auto made = make_dir(folder, name, path);
    if (!made) {
      // A name already in use just costs an attempt; another error would recur and is returned at
      // once.
      if (made.error().code() == Code::TargetExists) continue;
      return core::fail(std::move(made).error());
    }
    auto dir = OSTREL_TRY(open_dir_at(folder, name, path));
    // A sweep may have taken the folder for a dead batch's before the lock
    // was ours; then it is gone, and another name is tried.
    if (!lock_exclusive(dir, true)) {
      return core::fail(
          StoreError::with_path(Code::WriteFailed, "cannot lock the import staging folder", path));
    }
    if (!still_named(folder, name, dir)) continue;
    return ImportStaging(folder, std::string(folder_path), std::move(name), std::move(dir));
  }
  return core::fail(StoreError::with_path(Code::WriteFailed,
                                          "cannot make the import staging folder", folder_path));
}

StoreStatus ImportStaging::stage(std::span<const std::uint8_t> bytes) {
  // The count before the append is the file's name, so the first image is "0" and publish can find
  // it by index.
  const std::string leaf = std::to_string(images_.size());
  // Staged names are never reported by the watcher: nothing to suppress.
  SelfWriteSuppressor unreported;
  auto made = OSTREL_TRY(create_in_dir_bound(dir_, leaf, bytes, staged_path(leaf), unreported));
  images_.push_back({made.id, bytes.size(), std::move(made.hash)});
  return {};
}

StoreStatus ImportStaging::seal() {
  std::string text;
  for (const auto& image : images_) {
    // This is the format parse_manifest reads back. Device and inode are recorded because the
    // final name isn't known yet, and the inode survives the rename.
    text += std::to_string(image.id.dev) + ' ' + std::to_string(image.id.ino) + ' ' +
            std::to_string(image.size) + '\n';
  }
  SelfWriteSuppressor unreported;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  OSTREL_TRY(create_in_dir_bound(dir_, kStagingManifest, bytes, staged_path(kStagingManifest),
                                 unreported));
  return {};
}

StoreStatus ImportStaging::publish(std::size_t index, std::string_view leaf,
                                   std::string_view rel_path) {
  // A rename moves the finished file in one step, so a half-written image never shows under a
  // final name. An occupied name is reported to the caller, which tries another.
  return rename_exclusive(dir_, std::to_string(index), *folder_, leaf, rel_path);
}

StoreStatus ImportStaging::commit() {
  // The published names are durable before the batch stops being undoable.
  OSTREL_TRY_VOID(sync_dir(*folder_, folder_path_));
  // This is the point of no return. Unlinking before the sync above could leave names that a power
  // loss takes away with no manifest to account for them.
  OSTREL_TRY_VOID(unlink_leaf(dir_, kStagingManifest, staged_path(kStagingManifest)));
  (void)sync_dir(dir_, join_path(folder_path_, name_));
  // A failure here is harmless to the batch: the leftover folder has no manifest, so a later sweep
  // removes it without touching the images.
  if (remove_dir_empty(*folder_, name_, join_path(folder_path_, name_))) {
    (void)sync_dir(*folder_, folder_path_);
  }
  return {};
}

void ImportStaging::discard() {
  // Images already published are no longer here, so their unlink fails and is ignored. Files under
  // final names aren't touched; the caller rolls those back first.
  for (std::size_t i = 0; i < images_.size(); ++i) {
    const std::string leaf = std::to_string(i);
    (void)unlink_leaf(dir_, leaf, staged_path(leaf));
  }
  (void)unlink_leaf(dir_, kStagingManifest, staged_path(kStagingManifest));
  if (remove_dir_empty(*folder_, name_, join_path(folder_path_, name_))) {
    (void)sync_dir(*folder_, folder_path_);
  }
}

std::size_t sweep_dead_staging(const DirFd& folder, std::string_view folder_path) {
  auto entries = read_dir_entries(folder, folder_path);
  // Sweeping is best effort: if the folder can't be listed, nothing is swept and the import may
  // still go on.
  if (!entries) return 0;
  std::size_t swept = 0;
  for (const auto& entry : *entries) {
    if (!entry.stat.is_dir || !entry.name.starts_with(kStagingPrefix)) continue;
    auto staging = open_dir_at(folder, entry.name, join_path(folder_path, entry.name));
    if (!staging) continue;
    // Held by a batch that runs.
    if (!lock_exclusive(*staging, false)) continue;
    // Another sweep may have removed the folder between the open and the lock.
    if (!still_named(folder, entry.name, *staging)) continue;
    // The descriptor, and with it the lock, is held until this round of the loop ends, so no other
    // sweep works on the same folder meanwhile.
    if (sweep_one(folder, folder_path, entry.name, *staging)) ++swept;
  }
  return swept;
}

}  // namespace ostrel::kb::assets
