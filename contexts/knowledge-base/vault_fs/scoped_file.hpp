#pragma once
// Changes to one file outside the vaults, addressed by an absolute path (a
// file open in the reader, a task's output), made only while the file is
// still exactly the one the caller saw. The parent directory is bound as a
// scope of its own, so everything below it is descriptor-relative.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"

namespace ostrel::kb {

inline constexpr std::uint64_t kScopedBudget = 6ull * 1024 * 1024;

struct FileIdentitySnapshot {
  std::string platform_key;  // "unix:{dev}:{ino}"
  std::string fingerprint;   // content hash
  std::uint64_t byte_size = 0;
  std::uint64_t modified_ms = 0;
  friend bool operator==(const FileIdentitySnapshot&, const FileIdentitySnapshot&) = default;
};

std::string platform_key(const InodeId& id);

// The refusal of every scoped operation that finds the file not as seen.
StoreError changed();

StoreStatus check_leaf(const DirFd& dir, std::string_view name,
                       const FileIdentitySnapshot& snapshot);

class ScopedFileWrite {
 public:
  static StoreResult<ScopedFileWrite> bind(std::string_view path, FileIdentitySnapshot snapshot);
  // Committed: nothing. A conflict: its committed flag. Or an error.
  StoreResult<std::optional<bool>> apply(std::span<const std::uint8_t> bytes) const;

 private:
  ScopedFileWrite(std::string parent, std::string name, FileIdentitySnapshot snapshot,
                  VaultScope scope, DirFd dir)
      : parent_(std::move(parent)),
        name_(std::move(name)),
        snapshot_(std::move(snapshot)),
        scope_(std::move(scope)),
        dir_(std::move(dir)) {}
  std::string parent_;
  std::string name_;
  FileIdentitySnapshot snapshot_;
  VaultScope scope_;
  DirFd dir_;
};

class ScopedFileRename {
 public:
  static StoreResult<ScopedFileRename> bind(std::string_view path, std::string_view new_name,
                                            FileIdentitySnapshot snapshot);
  StoreStatus apply() const;
  StoreStatus rollback() const;

 private:
  ScopedFileRename(std::string parent, std::string from, std::string to,
                   FileIdentitySnapshot snapshot, VaultScope scope, DirFd dir)
      : parent_(std::move(parent)),
        from_(std::move(from)),
        to_(std::move(to)),
        snapshot_(std::move(snapshot)),
        scope_(std::move(scope)),
        dir_(std::move(dir)) {}
  StoreStatus move(const std::string& from, const std::string& to) const;
  std::string parent_;
  std::string from_;
  std::string to_;
  FileIdentitySnapshot snapshot_;
  VaultScope scope_;
  DirFd dir_;
};

struct GeneratedCopy {
  std::vector<std::uint8_t> bytes;
  FileIdentitySnapshot snapshot;
};
StoreResult<GeneratedCopy> read_generated_copy(std::string_view path);

}  // namespace ostrel::kb
