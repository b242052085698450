// The registry's cross-process lock, made re-entrant per thread inside the
// process by one table of held lock files.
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

// One lock file held by a thread of this process: the descriptor the flock
// sits on, its owner and how often the owner took it.
struct Held {
  DirFd fd;
  std::thread::id owner;
  int depth = 0;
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

bool holds_any(const Table& t, std::thread::id me) {
  for (const auto& [key, slot] : t.held) {
    if (slot.owner == me) return true;
  }
  return false;
}

}  // namespace

StoreResult<RegistryLock> RegistryLock::acquire(const VaultScope& scope, bool create) {
  const auto me = std::this_thread::get_id();
  Table& t = table();
  bool holding = false;
  {
    const std::lock_guard lock(t.mutex);
    holding = holds_any(t, me);
  }
  if (holding) {
    // A taking inside a hold: the folder's status names it, without an
    // open and a close of it. A folder that is not the one held (replaced
    // meanwhile, or another vault's) is opened and locked below.
    struct stat st {};
    const std::string name(kRegistryLockPath);
    if (retried_fstatat(scope.root().get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      const std::lock_guard lock(t.mutex);
      if (auto it = t.held.find(Key{st.st_dev, st.st_ino});
          it != t.held.end() && it->second.owner == me) {
        ++it->second.depth;
        return RegistryLock(it->first, it->second.serial, true, it->second.flocked, &it->second.fd);
      }
    }
  }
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
    ++it->second.depth;
    return RegistryLock(key, it->second.serial, true, it->second.flocked, &it->second.fd);
  }
  t.freed.wait(lock, [&] { return !held.contains(key); });
  Held& slot = held[key];
  slot.owner = me;
  slot.depth = 1;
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
  return RegistryLock(key, serial, false, flocked, &slot.fd);
}

RegistryLock::~RegistryLock() { release(); }

RegistryLock& RegistryLock::operator=(RegistryLock&& other) noexcept {
  if (this != &other) {
    release();
    key_ = other.key_;
    held_ = std::exchange(other.held_, false);
    nested_ = other.nested_;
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
  // A held lock has its slot until its last release.
  OSTREL_ASSERT(it != t.held.end() && it->second.depth > 0);
  if (it == t.held.end() || --it->second.depth > 0) return;
  // Closing the descriptor drops the flock.
  t.held.erase(it);
  t.freed.notify_all();
}

}  // namespace ostrel::kb::identity
