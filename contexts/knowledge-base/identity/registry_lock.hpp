#pragma once
// The advisory lock that serialises writers of one vault's identity
// registry across processes: an exclusive flock on the vault's ".ostrel"
// folder, the folder that holds the live file, its backup and its log,
// held while a writer reads the registry files, merges what others wrote
// and writes its own changes. Locking the folder itself adds no file to a
// vault.
//
// Inside one process the lock is re-entrant per thread and shared by every
// registry of the vault (the store's, one the vault registry loads, a
// move's): the file is recognised by device and inode, so a second holder
// on another thread waits here rather than on the flock, and a holder that
// takes it again (a flush inside a locked store operation) passes at once.
#include <sys/types.h>

#include <string_view>
#include <utility>

#include "contexts/knowledge-base/vault_fs/path_guard.hpp"

namespace ostrel::kb {
class VaultScope;
}

namespace ostrel::kb::identity {

inline constexpr std::string_view kRegistryLockPath = ".ostrel";

class RegistryLock {
 public:
  // Blocks until this thread holds the vault's lock. With `create` the
  // folder is made when missing; without it a vault that has no ".ostrel"
  // yet gives a lock that holds nothing (no registry has been written).
  // A file system that refuses the flock also gives one that holds
  // nothing: writers then still merge, only without taking turns. Fails
  // only as the walk to the folder does.
  static StoreResult<RegistryLock> acquire(const VaultScope& scope, bool create);

  RegistryLock() = default;
  ~RegistryLock();
  RegistryLock(RegistryLock&& other) noexcept
      : key_(std::move(other.key_)), held_(std::exchange(other.held_, false)) {}
  RegistryLock& operator=(RegistryLock&& other) noexcept;
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

  bool held() const { return held_; }

 private:
  using Key = std::pair<dev_t, ino_t>;
  explicit RegistryLock(Key key) : key_(key), held_(true) {}
  void release();

  Key key_{};
  bool held_ = false;
};

}  // namespace ostrel::kb::identity
