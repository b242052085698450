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
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "contexts/feed/domain/ports.hpp"
#include "contexts/feed/infrastructure/dedup.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::feed {

struct PreparedFetch;

class SqliteFeedRepository final : public FeedRepository {
 public:
  static core::Result<std::unique_ptr<SqliteFeedRepository>> open(
      const std::filesystem::path& directory);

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

  explicit SqliteFeedRepository(core::Database db) : db_(std::move(db)) {}

 private:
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
};

}  // namespace ostrel::feed
