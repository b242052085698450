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

#include <cstdint>
#include <string_view>
#include <utility>

#include "contexts/knowledge-base/vault_fs/path_guard.hpp"

namespace ostrel::kb {
class DirFd;
class VaultScope;
}  // namespace ostrel::kb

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
      : key_(std::move(other.key_)),
        held_(std::exchange(other.held_, false)),
        nested_(other.nested_),
        excludes_others_(other.excludes_others_),
        serial_(other.serial_),
        folder_(other.folder_) {}
  RegistryLock& operator=(RegistryLock&& other) noexcept;
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

  bool held() const { return held_; }
  // Taken again by the thread that already held it.
  bool nested() const { return nested_; }
  // Whether the flock sits on the folder, so other processes wait for it.
  bool excludes_others() const { return excludes_others_; }
  // Names one hold of the lock, from its first taking to its last release:
  // nested takings share their outer one's.
  std::uint64_t hold_serial() const { return serial_; }
  // The locked ".ostrel" folder while held (nullptr otherwise), so work
  // under the lock looks at the files of the folder it locked without
  // opening it again.
  const DirFd* folder() const { return held_ ? folder_ : nullptr; }

 private:
  using Key = std::pair<dev_t, ino_t>;
  RegistryLock(Key key, std::uint64_t serial, bool nested, bool excludes_others,
               const DirFd* folder)
      : key_(key),
        held_(true),
        nested_(nested),
        excludes_others_(excludes_others),
        serial_(serial),
        folder_(folder) {}
  void release();

  Key key_{};
  bool held_ = false;
  bool nested_ = false;
  bool excludes_others_ = false;
  std::uint64_t serial_ = 0;
  const DirFd* folder_ = nullptr;
};

}  // namespace ostrel::kb::identity
