#include "contexts/knowledge-base/store/log_sync_group.hpp"

#include <algorithm>

#include "contexts/knowledge-base/identity/identity_persistence.hpp"
#include "contexts/knowledge-base/vault_fs/sys_port.hpp"
#include "platform/core/invariant.hpp"

namespace ostrel::kb {

std::uint64_t LogSyncGroup::appended() {
  std::lock_guard lock(mutex_);
  return ++written_;
}

std::uint64_t LogSyncGroup::failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

bool LogSyncGroup::failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

void LogSyncGroup::all_durable(std::uint64_t failures_seen) {
  std::lock_guard lock(mutex_);
  if (failures_ != failures_seen) return;
  durable_ = written_;
  failed_ = false;
  changed_.notify_all();
}

bool LogSyncGroup::wait_durable(std::uint64_t ticket, const FileFd& log) {
  std::unique_lock lock(mutex_);
  // Tickets come from `appended`: none is ahead of what was written.
  OSTREL_ASSERT(ticket > 0 && ticket <= written_);
  while (durable_ < ticket) {
    if (failed_) return false;
    if (syncing_) {
      changed_.wait(lock);
      continue;
    }
    // Every record with a ticket up to `target` is written to the log
    // already, so this one sync makes them all durable.
    syncing_ = true;
    const std::uint64_t target = written_;
    lock.unlock();
    const bool synced = retry_eintr([&] { return sys().fdatasync(log.get()); }) == 0;
    if (synced) identity::at_persist_step(identity::PersistStep::JournalSynced);
    lock.lock();
    syncing_ = false;
    if (synced) {
      durable_ = std::max(durable_, target);
      OSTREL_ASSERT(durable_ <= written_);
    } else {
      failed_ = true;
      ++failures_;
    }
    changed_.notify_all();
  }
  return true;
}

}  // namespace ostrel::kb
