// The registry's cross-process lock, shared by the threads of this process
// through one table of held lock folders.
#include "contexts/knowledge-base/identity/registry_lock.hpp"

#include <sys/file.h>
#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "contexts/knowledge-base/vault_fs/sys_port.hpp"
#include "contexts/knowledge-base/vault_fs/vault_files.hpp"
#include "platform/core/invariant.hpp"

namespace ostrel::kb::identity {
namespace {

// One lock folder held by a thread of this process: the descriptor the
// flock sits on and its holder.
struct Held {
  DirFd fd;
  std::thread::id owner;
  std::uint64_t serial = 0;
  bool flocked = false;
};

struct Table {
  std::mutex mutex;
  std::condition_variable freed;
  std::map<std::pair<dev_t, ino_t>, Held> held;
  std::uint64_t holds = 0;
};
// Never destroyed: a pool thread may still hold a lock, and let go of it,
// while the program's statics are torn down at exit.
Table& table() {
  static auto* instance = new Table();
  return *instance;
}

}  // namespace

StoreResult<RegistryLock> RegistryLock::acquire(const VaultScope& scope, bool create) {
  const auto me = std::this_thread::get_id();
  Table& t = table();
  const std::string segments[] = {std::string(kRegistryLockPath)};
  auto opened = VaultScope::descend(scope.root(), segments, kRegistryLockPath, create);
  if (!opened) {
    if (!create && opened.error().code() == StoreErrorCode::NotFound) return RegistryLock();
    return core::fail(opened.error());
  }
  DirFd dir = std::move(*opened);
  struct stat st {};
  if (retried_fstat(dir.get(), &st) != 0) return RegistryLock();
  const Key key{st.st_dev, st.st_ino};
  std::unique_lock lock(t.mutex);
  auto& held = t.held;
  if (auto it = held.find(key); it != held.end() && it->second.owner == me) {
    // Waiting would wait for this very thread.
    return core::fail(StoreError::make(StoreErrorCode::Internal, std::string(kTakenTwice)));
  }
  t.freed.wait(lock, [&] { return !held.contains(key); });
  Held& slot = held[key];
  slot.owner = me;
  slot.serial = ++t.holds;
  slot.fd = std::move(dir);
  const int locked_fd = slot.fd.get();
  const std::uint64_t serial = slot.serial;
  lock.unlock();
  // Other threads of this process wait on the table; only other processes
  // are met here. A refused flock still keeps this process's turns.
  const bool flocked = retry_eintr([&] { return ::flock(locked_fd, LOCK_EX); }) == 0;
  {
    const std::lock_guard again(t.mutex);
    slot.flocked = flocked;
  }
  return RegistryLock(key, serial, flocked, &slot.fd);
}

StoreStatus RegistryLock::take_unless_held(RegistryLock& held, const VaultScope& scope) {
  if (held.held()) {
    // The folder's status tells whether the hold is still on the vault's
    // ".ostrel", without an open and a close of it.
    struct stat st {};
    const std::string name(kRegistryLockPath);
    if (retried_fstatat(scope.root().get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode) && Key{st.st_dev, st.st_ino} == held.key_) {
      return {};
    }
    // Replaced meanwhile: the folder there now is locked on its own, and
    // the hold of the old one, no longer the vault's, ends.
  }
  held = OSTREL_TRY(acquire(scope, true));
  return {};
}

RegistryLock::~RegistryLock() { release(); }

RegistryLock& RegistryLock::operator=(RegistryLock&& other) noexcept {
  if (this != &other) {
    release();
    key_ = other.key_;
    held_ = std::exchange(other.held_, false);
    excludes_others_ = other.excludes_others_;
    serial_ = other.serial_;
    folder_ = other.folder_;
  }
  return *this;
}

void RegistryLock::release() {
  if (!held_) return;
  held_ = false;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.held.find(key_);
  // A held lock has its slot until it is released.
  OSTREL_ASSERT(it != t.held.end());
  if (it == t.held.end()) return;
  // Closing the descriptor drops the flock.
  t.held.erase(it);
  t.freed.notify_all();
}

}  // namespace ostrel::kb::identity
