#pragma once
// SqliteFeedRepository: the only component that touches feed.sqlite. One
// connection behind one lock that poisons itself when a holder aborts; read
// runs the read methods as they are, commit runs any method inside one
// BEGIN IMMEDIATE transaction that commits only inside the permit's effect.
// Fetch commits that wait for the lock at the same time under the same
// permit share that transaction (when one fails, the transaction is rolled
// back and the others run again without it): each caller still returns only once
// its entries are committed and synced, and a refresh round syncs a store
// page that several feeds' entries landed on once rather than once each.
// A fetch commit's entries are made ready to store (prepare_fetch) before
// the caller waits for the lock, so the lock covers only the store's work,
// and the member counts of the duplicate groups it joins are kept for the
// next one (dropped after any other write and when another connection has
// written). commit_batch runs a whole batch in one transaction; one commit
// that fails is taken out and the others run again without it.
//
// The log is checkpointed by a thread of the repository's own once the store
// has had no commit for a moment, not inside the commit that crosses the
// threshold: a refresh's commits then only append to the log, and the
// pages they keep rewriting reach the file once when it is over. A log that
// grows past the cap all the same (a store that never goes quiet) is
// checkpointed inside the commit, as SQLite's own policy would.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "contexts/feed/domain/ports.hpp"
#include "contexts/feed/infrastructure/dedup.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::feed {

struct PreparedFetch;

// When the log is checkpointed: past `frames` once no commit came for
// `quiet`, and past `cap` at once.
struct CheckpointPolicy {
  int frames = 16384;  // 64 MiB of 4 KiB pages
  int cap = 65536;
  std::chrono::milliseconds quiet{500};
};

class SqliteFeedRepository final : public FeedRepository {
 public:
  static core::Result<std::unique_ptr<SqliteFeedRepository>> open(
      const std::filesystem::path& directory, CheckpointPolicy policy = {});

  JsonResult read(std::string_view method, const Json& input) override;
  JsonResult commit(std::string_view method, const Json& input,
                    const EffectPermit& permit) override;
  std::shared_ptr<const PreparedCommit> prepare(std::string_view method,
                                                const Json& input) override;
  std::vector<JsonResult> commit_batch(std::span<const BatchedCommit> commits,
                                       const EffectPermit& permit) override;

  // Runs fn on the connection under the lock (tests and benchmarks inspect
  // the file through it); "feed_store_unavailable" once poisoned.
  template <class Fn>
  auto with_connection(Fn&& fn) -> core::Result<decltype(fn(std::declval<core::Database&>()))> {
    std::unique_lock lock(mutex_);
    if (poisoned_) return core::fail("feed_store_unavailable");
    kept_counts_.clear();  // fn may change the groups
    if constexpr (std::is_void_v<decltype(fn(std::declval<core::Database&>()))>) {
      fn(db_);
      return {};
    } else {
      return fn(db_);
    }
  }

  explicit SqliteFeedRepository(core::Database db, CheckpointPolicy policy = {});
  ~SqliteFeedRepository() override;
  SqliteFeedRepository(const SqliteFeedRepository&) = delete;
  SqliteFeedRepository& operator=(const SqliteFeedRepository&) = delete;

  // Runs now the checkpoint the quiet store would run soon (a benchmark
  // times it apart from the refresh before it); nothing when none is owed.
  void checkpoint_owed();
  // Checkpoints run so far, on the thread or inside a commit.
  int checkpoints();
  // Pages the connection has read from the file so far, its cache having
  // missed them (a benchmark tells how much of a refresh's work the cache
  // held).
  std::int64_t cache_misses();

 private:
  static int on_wal(void* self, sqlite3* db, const char* name, int frames);
  void checkpoint_loop(std::stop_token stop);
  // The lock is held.
  void checkpoint_locked();
  // The store body of `method`, or of the fetch commit `prepared` was made
  // for; the lock is held.
  JsonResult run_locked(std::string_view method, const Json& input, const PreparedFetch* prepared);
  // One transaction of `method`, committed as the permit's effect; the lock is held.
  JsonResult commit_locked(std::string_view method, const Json& input, const EffectPermit& permit,
                           const PreparedFetch* prepared);
  // A fetch commit waiting for its turn, and its result once the group it
  // ran in is settled. The leader writes `result` without the queue's lock;
  // the waiter reads it only after `settled`, which is set under that lock.
  struct Waiting {
    std::string_view method;
    const Json* input;
    const EffectPermit* permit;
    const PreparedFetch* prepared;
    std::optional<JsonResult> result;
    bool settled = false;
  };
  JsonResult commit_grouped(std::string_view method, const Json& input, const EffectPermit& permit,
                            const PreparedFetch* prepared);
  // Runs the group in one transaction and gives every member its result.
  void run_group(const std::vector<Waiting*>& group);
  // Marks the group's members settled (a failure for any left without a
  // result) and empties it; the queue's lock is held.
  void settle(std::vector<Waiting*>& group);
  // Marks the lock poisoned when its holder unwinds.
  struct PoisonGuard {
    SqliteFeedRepository& owner;
    int exceptions;
    ~PoisonGuard() {
      if (std::uncaught_exceptions() > exceptions) owner.poisoned_ = true;
    }
  };
  std::mutex mutex_;
  bool poisoned_ = false;
  core::Database db_;
  // Duplicate group counts kept from one fetch commit to the next.
  KeptDuplicateCounts kept_counts_;
  // Fetch commits not yet taken into a group, and whether one of their
  // callers is running groups (the others wait for their results).
  std::mutex queue_mutex_;
  std::condition_variable queue_settled_;
  std::deque<Waiting*> queue_;
  bool leading_ = false;
  // The log as the last commit left it, under mutex_ (the hook runs inside
  // COMMIT, whose caller holds it).
  CheckpointPolicy policy_;
  int wal_frames_ = 0;
  int checkpoints_ = 0;
  std::chrono::steady_clock::time_point last_commit_{};
  std::condition_variable_any wal_grown_;
  // Declared last: stopped and joined before anything it uses goes.
  std::jthread checkpointer_;
};

}  // namespace ostrel::feed
