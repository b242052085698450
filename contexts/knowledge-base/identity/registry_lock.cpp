// The registry's cross-process lock, shared by the threads of this process
// through one table of held lock folders.
#include "contexts/knowledge-base/identity/registry_lock.hpp"

#include <sys/file.h>
#include <sys/stat.h>

#include <pthread.h>

#include <atomic>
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
// flock sits on (its own, or a caller's kept one) and its holder.
struct Held {
  DirFd fd;
  KeptLockFolder* kept = nullptr;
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

// Counts the forks this process came out of: a kept descriptor opened
// before a fork shares its open file, and so its flock, with the parent's.
std::atomic<std::uint64_t> fork_generation{0};
std::uint64_t current_fork_generation() {
  static const bool counting = [] {
    ::pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); });
    return true;
  }();
  (void)counting;
  return fork_generation.load(std::memory_order_relaxed);
}

StoreResult<DirFd> open_lock_folder(const VaultScope& scope, bool create) {
  const std::string segments[] = {std::string(kRegistryLockPath)};
  return VaultScope::descend(scope.root(), segments, kRegistryLockPath, create);
}

}  // namespace

StoreResult<RegistryLock> RegistryLock::acquire(const VaultScope& scope, bool create) {
  auto opened = open_lock_folder(scope, create);
  if (!opened) {
    if (!create && opened.error().code() == StoreErrorCode::NotFound) return RegistryLock();
    return core::fail(opened.error());
  }
  struct stat st {};
  if (retried_fstat(opened->get(), &st) != 0) return RegistryLock();
  return hold({st.st_dev, st.st_ino}, std::move(*opened), nullptr);
}

StoreResult<RegistryLock> RegistryLock::acquire(const VaultScope& scope, bool create,
                                                KeptLockFolder& kept) {
  const std::uint64_t generation = current_fork_generation();
  struct stat st {};
  const std::string name(kRegistryLockPath);
  const bool named =
      retried_fstatat(scope.root().get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  const bool missing = !named && errno == ENOENT;
  // The name still gives the kept folder: an open descriptor's inode is
  // never another folder's.
  if (named && S_ISDIR(st.st_mode) && kept.fd_.valid() && kept.dev_ == st.st_dev &&
      kept.ino_ == st.st_ino && kept.fork_generation_ == generation) {
    return hold({st.st_dev, st.st_ino}, DirFd(), &kept);
  }
  kept.fd_ = DirFd();
  if (missing && !create) return RegistryLock();
  auto opened = open_lock_folder(scope, create);
  if (!opened) {
    if (!create && opened.error().code() == StoreErrorCode::NotFound) return RegistryLock();
    return core::fail(opened.error());
  }
  if (retried_fstat(opened->get(), &st) != 0) return RegistryLock();
  kept.fd_ = std::move(*opened);
  kept.dev_ = st.st_dev;
  kept.ino_ = st.st_ino;
  kept.fork_generation_ = generation;
  return hold({st.st_dev, st.st_ino}, DirFd(), &kept);
}

StoreResult<RegistryLock> RegistryLock::hold(Key key, DirFd own, KeptLockFolder* kept) {
  const auto me = std::this_thread::get_id();
  Table& t = table();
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
  slot.fd = std::move(own);
  slot.kept = kept;
  const DirFd* folder = kept ? &kept->fd_ : &slot.fd;
  const int locked_fd = folder->get();
  const std::uint64_t serial = slot.serial;
  lock.unlock();
  // Other threads of this process wait on the table; only other processes
  // are met here. A refused flock still keeps this process's turns.
  const bool flocked = retry_eintr([&] { return ::flock(locked_fd, LOCK_EX); }) == 0;
  {
    const std::lock_guard again(t.mutex);
    slot.flocked = flocked;
  }
  return RegistryLock(key, serial, flocked, folder);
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
  std::unique_lock lock(t.mutex);
  auto it = t.held.find(key_);
  // A held lock has its slot until it is released.
  OSTREL_ASSERT(it != t.held.end());
  if (it == t.held.end()) return;
  if (KeptLockFolder* kept = it->second.kept) {
    // The kept descriptor stays open: its flock is let go here, before the
    // slot, so no thread of this process takes its turn while this one
    // still excludes other processes. An unlock that fails closes it.
    const bool flocked = it->second.flocked;
    const int fd = kept->fd_.get();
    lock.unlock();
    if (flocked && retry_eintr([&] { return ::flock(fd, LOCK_UN); }) != 0) kept->fd_ = DirFd();
    lock.lock();
    it = t.held.find(key_);
  }
  // Closing an own descriptor drops the flock.
  t.held.erase(it);
  t.freed.notify_all();
}

}  // namespace ostrel::kb::identity
