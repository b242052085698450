#pragma once
// The advisory lock that serialises writers of one vault's identity
// registry across processes: an exclusive flock on the vault's ".ostrel"
// folder, the folder that holds the live file, its backup and its log,
// held while a writer reads the registry files, merges what others wrote
// and writes its own changes. Locking the folder itself adds no file to a
// vault.
//
// Inside one process the lock is shared by every registry of the vault (the
// store's, one the vault registry loads, a move's): the folder is
// recognised by device and inode, so a second holder on another thread
// waits here rather than on the flock.
//
// A value of this class is the hold itself. Work done inside a hold takes
// the holder's value (the IdentityRegistry overloads with a RegistryLock&)
// and never takes the lock again: a second taking of one folder by the
// thread that holds it is refused with an internal error, where it would
// otherwise wait for itself.
//
// A caller that takes the lock again and again (a store, before each
// operation) keeps the folder open between its holds in a KeptLockFolder:
// taking the lock then costs a status of the name ".ostrel", which must
// still give the kept folder, instead of an open, a status and a close;
// letting go unlocks the kept descriptor instead of closing it.
#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"

namespace ostrel::kb {
class VaultScope;
}  // namespace ostrel::kb

namespace ostrel::kb::identity {

inline constexpr std::string_view kRegistryLockPath = ".ostrel";
inline constexpr std::string_view kTakenTwice =
    "the identity registry lock is already held by this thread";

// The ".ostrel" folder one caller keeps open between its holds of the
// lock. Used by one thread at a time (a store's, under its data mutex). A
// folder put in the kept one's place, or a process forked since it was
// opened (whose copy shares the parent's flock), opens the folder anew.
class KeptLockFolder {
 public:
  KeptLockFolder() = default;
  // Moved only while no hold sits on it.
  KeptLockFolder(KeptLockFolder&&) = default;
  KeptLockFolder& operator=(KeptLockFolder&&) = default;
  bool open() const { return fd_.valid(); }

 private:
  friend class RegistryLock;
  DirFd fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::uint64_t fork_generation_ = 0;
};

class RegistryLock {
 public:
  // Blocks until this thread holds the vault's lock. With `create` the
  // folder is made when missing; without it a vault that has no ".ostrel"
  // yet gives a lock that holds nothing (no registry has been written).
  // A file system that refuses the flock also gives one that holds
  // nothing: writers then still merge, only without taking turns. Fails
  // as the walk to the folder does, and with kTakenTwice when this thread
  // already holds the lock of that folder.
  static StoreResult<RegistryLock> acquire(const VaultScope& scope, bool create);
  // The same through `kept`, which is opened when it holds no folder, the
  // vault's ".ostrel" is another folder now, or the process forked since;
  // the hold must end before `kept` does.
  static StoreResult<RegistryLock> acquire(const VaultScope& scope, bool create,
                                           KeptLockFolder& kept);
  // `held`, when it holds the lock of the vault's ".ostrel" as it stands,
  // stays as it is; otherwise it becomes the lock acquire(scope, true)
  // gives (a folder put in the held one's place is locked on its own). For
  // work that runs either inside its caller's hold or on its own.
  static StoreStatus take_unless_held(RegistryLock& held, const VaultScope& scope);

  RegistryLock() = default;
  ~RegistryLock();
  RegistryLock(RegistryLock&& other) noexcept
      : key_(std::move(other.key_)),
        held_(std::exchange(other.held_, false)),
        excludes_others_(other.excludes_others_),
        serial_(other.serial_),
        folder_(other.folder_) {}
  RegistryLock& operator=(RegistryLock&& other) noexcept;
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

  bool held() const { return held_; }
  // Whether the flock sits on the folder, so other processes wait for it.
  bool excludes_others() const { return excludes_others_; }
  // Names one hold of the lock, from its taking to its release: a
  // registry's work later in one hold can tell that hold from another.
  std::uint64_t hold_serial() const { return serial_; }
  // The locked ".ostrel" folder while held (nullptr otherwise), so work
  // under the lock looks at the files of the folder it locked without
  // opening it again.
  const DirFd* folder() const { return held_ ? folder_ : nullptr; }

 private:
  using Key = std::pair<dev_t, ino_t>;
  RegistryLock(Key key, std::uint64_t serial, bool excludes_others, const DirFd* folder)
      : key_(key),
        held_(true),
        excludes_others_(excludes_others),
        serial_(serial),
        folder_(folder) {}
  // Waits for this process's turn on `key`, then takes the flock on `own`,
  // or on `kept`'s descriptor when given.
  static StoreResult<RegistryLock> hold(Key key, DirFd own, KeptLockFolder* kept);
  void release();

  Key key_{};
  bool held_ = false;
  bool excludes_others_ = false;
  std::uint64_t serial_ = 0;
  const DirFd* folder_ = nullptr;
};

}  // namespace ostrel::kb::identity
