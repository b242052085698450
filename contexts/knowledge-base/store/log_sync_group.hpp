#pragma once
// Group commit for the identity registry log's appends made by listings. A
// listing appends its record under the store's lock and syncs the log after
// releasing it, so listings that run together (a window reloading every
// open folder) share one data sync instead of queueing for one each. A
// listing still answers only once a sync begun after its record was
// written has succeeded, so every identity it shows is durable.
//
// A failed sync fails its waiters and every later one until the store has
// written the whole registry file again: after a failed sync, a later one
// of the same file can succeed without the pages that were lost.
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "contexts/knowledge-base/vault_fs/fd.hpp"

namespace ostrel::kb {

class LogSyncGroup {
 public:
  // Under the store's lock, after a record was appended unsynced: the
  // ticket to wait for.
  std::uint64_t appended();
  // Failures so far; read before a flush, to pass to all_durable.
  std::uint64_t failures() const;
  bool failed() const;
  // Under the store's lock, after a flush that made everything written so
  // far durable by itself (its own sync, a whole-file write). A sync that
  // failed since `failures_seen` keeps the group failed.
  void all_durable(std::uint64_t failures_seen);
  // Outside the store's lock: returns once a sync covering `ticket` has
  // succeeded, syncing `log` itself when no sync is under way; false when
  // the sync that covered it failed (or the group had failed).
  bool wait_durable(std::uint64_t ticket, const FileFd& log);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t written_ = 0;
  std::uint64_t durable_ = 0;
  std::uint64_t failures_ = 0;
  bool syncing_ = false;
  bool failed_ = false;
};

}  // namespace ostrel::kb
