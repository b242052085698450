#pragma once
// The vault watcher: one thread per watched vault ("ostrel-vaultwch") fed
// by a recursive file-change notifier on the vault root. It settles bursts
// of notifications (watch_channel.hpp), checks each path against the disk,
// drops the store's own changes (the self-write suppressor) and hidden or
// app-private paths, and hands each surviving change to the callbacks.
//
// The thread binds a root descriptor of its own and never takes the
// store's mutexes, so a caller holding them may stop it and wait for it.
// It borrows the store's suppressor and show-hidden flag: the store stops
// its watcher before those go away.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"
#include "contexts/knowledge-base/vault_fs/self_write_suppressor.hpp"
#include "contexts/knowledge-base/watch/vault_change.hpp"
#include "contexts/knowledge-base/watch/watch_channel.hpp"

namespace ostrel::core {
struct FileChangeEvent;
}  // namespace ostrel::core

namespace ostrel::kb {

class VaultScope;

inline constexpr std::uint64_t kWatchHashLimit = 16ull * 1024 * 1024;
inline constexpr std::string_view kWatchThreadName = "ostrel-vaultwch";

// How classification looks at the disk.
class Probe {
 public:
  virtual ~Probe() = default;
  // The leaf's status, no link followed; none on any failure.
  virtual std::optional<LeafStat> stat(std::string_view rel_path) = 0;
  // Content hash of at most kWatchHashLimit bytes; none on failure or when
  // the file is longer.
  virtual std::optional<std::string> hash(std::string_view rel_path) = 0;
};

class FsProbe final : public Probe {
 public:
  explicit FsProbe(const VaultScope& scope) : scope_(scope) {}
  std::optional<LeafStat> stat(std::string_view rel_path) override;
  std::optional<std::string> hash(std::string_view rel_path) override;

 private:
  const VaultScope& scope_;
};

// The paths of one notifier event relative to `root`, each with what the
// event claims of it. Paths outside the root or not UTF-8 are skipped.
std::vector<WatchEvent> reduce_event(const core::FileChangeEvent& event, std::string_view root);

// One change checked against the disk; none when it is the store's own,
// hidden, app-private, or nothing the vault shows changed.
std::optional<VaultChangeEvent> classify(const WatchEvent& event, SelfWriteSuppressor& suppressor,
                                         Probe& probe, std::uint64_t burst_time, bool show_hidden);

// A running watcher. Dropping it stops the thread (a burst being
// classified is finished first) and waits for it. Dropped from one of its
// own callbacks it cannot wait: the thread then ends without another look
// at the burst, since what it borrowed goes with its owner.
class WatchHandle {
 public:
  struct Shared;
  WatchHandle(std::shared_ptr<Shared> shared, std::thread thread);
  ~WatchHandle();
  WatchHandle(const WatchHandle&) = delete;
  WatchHandle& operator=(const WatchHandle&) = delete;

  // True once the thread has ended (its root could not be bound).
  bool is_finished() const;

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Watches `root` (absolute, as the store holds it). Errors: internal
// "watch_unavailable:{reason}".
StoreResult<std::unique_ptr<WatchHandle>> spawn_watch(const std::string& root,
                                                      SelfWriteSuppressor& suppressor,
                                                      const std::atomic<bool>& show_hidden,
                                                      WatchCallbacks callbacks,
                                                      WatchLimits limits = {});

// The store's watch slot.
struct WatchSlot {
  std::mutex mutex;
  std::unique_ptr<WatchHandle> handle;
};

}  // namespace ostrel::kb
