#pragma once
// The file operations of a cross-vault move in one vault. A file is known by
// its Material (exact bytes, their hash, the inode that held them); every
// mutation is flushed before it is reported, publishing renames never
// replace, and a file is removed only while it is exactly what the move
// recorded. None of these consult the move fence: they are how the move
// itself reaches its fenced vaults.
//
// Errors that leave a move undetermined are write-failed with a message
// beginning "MOVE_RECOVERY_REQUIRED: " and no path; file-layer errors pass
// through unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"
#include "contexts/knowledge-base/vault_fs/self_write_suppressor.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb::cross_vault_move {

inline constexpr std::uint64_t kMaterialBudget = 64ull * 1024 * 1024;
// The exclusive creator reads every new file back within this budget, so no
// after-image may be larger.
inline constexpr std::uint64_t kStagingBudget = 16ull * 1024 * 1024;
inline constexpr std::string_view kRecoveryPrefix = "MOVE_RECOVERY_REQUIRED: ";

// write-failed, no path, "MOVE_RECOVERY_REQUIRED: {what}".
StoreError recovery(std::string_view what);

// Hash and inode of a file: what the journal keeps of a staged or applied
// file, whose bytes the change's after-image already holds.
struct FileStamp {
  std::string hash;
  InodeId inode;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

struct Material {
  std::string bytes;  // Base64, standard alphabet, padded
  std::string hash;
  InodeId inode;

  FileStamp stamp() const { return {hash, inode}; }
  // The raw content, checked against `hash`.
  StoreResult<std::string> decode() const;

  friend bool operator==(const Material&, const Material&) = default;
};

Material material_of(std::string_view content, InodeId inode);

core::OrderedJson to_json(const Material& material);
core::OrderedJson to_json(const FileStamp& stamp);
template <class J>
core::Result<Material> decode_material(const J& value);
template <class J>
core::Result<FileStamp> decode_stamp(const J& value);

// One vault as the move's file operations see it.
struct VaultAccess {
  const VaultScope& scope;
  SelfWriteSuppressor& suppressor;
};

namespace io {

StoreResult<std::optional<Material>> read(const VaultScope& scope, std::string_view path);
inline StoreResult<std::optional<Material>> read(const VaultAccess& vault, std::string_view path) {
  return read(vault.scope, path);
}
// Passes when the file is exactly `expected` (absent when none).
StoreStatus verify(const VaultAccess& vault, std::string_view path,
                   const std::optional<Material>& expected);
// The same by hash and inode.
StoreStatus verify_stamp(const VaultAccess& vault, std::string_view path,
                         const std::optional<FileStamp>& expected);
// Exclusive create (missing parents made), flushed, read back; gives the
// created file's Material.
StoreResult<Material> create(const VaultAccess& vault, std::string_view path,
                             std::string_view content);
// The only replacing write, for the move's own records.
StoreStatus atomic_record(const VaultAccess& vault, std::string_view path,
                          std::string_view content);
// Moves the file aside (same inode), once: an aside file equal to
// `expected` means an earlier attempt did it.
StoreStatus isolate(const VaultAccess& vault, std::string_view path, std::string_view aside,
                    const Material& expected);
StoreStatus remove_owned(const VaultAccess& vault, std::string_view path, const Material& expected);
// Flushes the vault root and every ancestor directory of `path`, outermost
// first.
StoreStatus sync_ancestors(const VaultAccess& vault, std::string_view path);

}  // namespace io

}  // namespace ostrel::kb::cross_vault_move
