#include "contexts/feed/infrastructure/repository.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "contexts/feed/application/feed_methods.hpp"
#include "contexts/feed/infrastructure/dedup.hpp"
#include "contexts/feed/infrastructure/ingestion.hpp"
#include "contexts/feed/infrastructure/methods.hpp"
#include "contexts/feed/infrastructure/sql.hpp"
#include "contexts/feed/infrastructure/store.hpp"
#include "platform/core/thread_name.hpp"

namespace ostrel::feed {
namespace {

const FeedMethod* readable(std::string_view method) {
  const FeedMethod* row = find_method(method);
  return row && row->readable ? row : nullptr;
}

constexpr std::string_view kFetchCommit = "feed.fetch.commit";

// Commits that leave every duplicate group as it is, so the counts kept
// between fetch commits stay true across them; any other commit drops them.
bool keeps_duplicate_groups(std::string_view method) {
  return method == kFetchCommit || method == "feed.fetch.begin" || method == "feed.fetch.failure";
}

StoreCommit commit_mode(std::string_view method) {
  const FeedMethod* row = find_method(method);
  return row ? row->commit : StoreCommit::alone;
}

}  // namespace

std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

core::Result<std::unique_ptr<SqliteFeedRepository>> SqliteFeedRepository::open(
    const std::filesystem::path& directory, CheckpointPolicy policy) {
  auto db = OSTREL_TRY(open_feed_store(directory));
  return std::make_unique<SqliteFeedRepository>(std::move(db), policy);
}

SqliteFeedRepository::SqliteFeedRepository(core::Database db, CheckpointPolicy policy)
    : db_(std::move(db)), policy_(policy) {
  // Takes the place of SQLite's own checkpoint inside the commit.
  sqlite3_wal_hook(db_.handle(), &SqliteFeedRepository::on_wal, this);
  checkpointer_ = std::jthread([this](std::stop_token stop) { checkpoint_loop(std::move(stop)); });
}

SqliteFeedRepository::~SqliteFeedRepository() {
  checkpointer_ = {};
  sqlite3_wal_hook(db_.handle(), nullptr, nullptr);
}

int SqliteFeedRepository::on_wal(void* self, sqlite3* /*db*/, const char* /*name*/, int frames) {
  auto& repo = *static_cast<SqliteFeedRepository*>(self);
  repo.wal_frames_ = frames;
  repo.last_commit_ = std::chrono::steady_clock::now();
  if (frames >= repo.policy_.cap) repo.checkpoint_locked();
  else if (frames >= repo.policy_.frames) repo.wal_grown_.notify_all();
  return SQLITE_OK;
}

void SqliteFeedRepository::checkpoint_locked() {
  // Passive: a reader of another connection is never waited for; what it
  // still holds is checkpointed the next time.
  (void)sqlite3_wal_checkpoint_v2(db_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                  nullptr);
  ++checkpoints_;
  // The next commit says how much is left.
  wal_frames_ = 0;
}

void SqliteFeedRepository::checkpoint_loop(std::stop_token stop) {
  core::set_current_thread_name("ostrel-feedckpt");
  std::unique_lock lock(mutex_);
  while (true) {
    if (!wal_grown_.wait(lock, stop, [&] { return wal_frames_ >= policy_.frames; })) return;
    const auto due = last_commit_ + policy_.quiet;
    if (std::chrono::steady_clock::now() < due) {
      // A commit in the meantime moves the time on.
      (void)wal_grown_.wait_until(lock, stop, due, [] { return false; });
      if (stop.stop_requested()) return;
      continue;
    }
    if (poisoned_) return;
    checkpoint_locked();
  }
}

void SqliteFeedRepository::checkpoint_owed() {
  std::unique_lock lock(mutex_);
  if (!poisoned_ && wal_frames_ >= policy_.frames) checkpoint_locked();
}

int SqliteFeedRepository::checkpoints() {
  std::unique_lock lock(mutex_);
  return checkpoints_;
}

std::int64_t SqliteFeedRepository::cache_misses() {
  std::unique_lock lock(mutex_);
  int current = 0;
  int highest = 0;
  (void)sqlite3_db_status(db_.handle(), SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 0);
  return current;
}

JsonResult SqliteFeedRepository::read(std::string_view method, const Json& input) {
  if (!readable(method)) return core::fail("feed_read_method_denied");
  std::unique_lock lock(mutex_);
  if (poisoned_) return core::fail("feed_store_unavailable");
  PoisonGuard guard{*this, std::uncaught_exceptions()};
  return run(db_, method, input);
}

JsonResult SqliteFeedRepository::commit(std::string_view method, const Json& input,
                                        const EffectPermit& permit) {
  if (auto c = permit.current(); !c) return core::fail(c.error());
  const StoreCommit mode = commit_mode(method);
  std::optional<PreparedFetch> prepared;
  if (method == kFetchCommit) prepared = prepare_fetch(input);
  const PreparedFetch* ready = prepared ? &*prepared : nullptr;
  if (mode == StoreCommit::grouped) return commit_grouped(method, input, permit, ready);
  std::unique_lock lock(mutex_);
  if (poisoned_) return core::fail("feed_store_unavailable");
  PoisonGuard guard{*this, std::uncaught_exceptions()};
  if (!keeps_duplicate_groups(method)) kept_counts_.clear();
  // The refresh marker only has to outlive the process, not the machine: in
  // WAL mode a commit without the sync survives a crash, and a power loss
  // costs no more than one more try of that feed.
  if (mode == StoreCommit::unsynced) {
    OSTREL_TRY(sql::exec(db_, "PRAGMA synchronous=NORMAL"));
    auto result = commit_locked(method, input, permit, ready);
    OSTREL_TRY(sql::exec(db_, "PRAGMA synchronous=FULL"));
    return result;
  }
  return commit_locked(method, input, permit, ready);
}

std::shared_ptr<const PreparedCommit> SqliteFeedRepository::prepare(std::string_view method,
                                                                    const Json& input) {
  if (method != kFetchCommit) return nullptr;
  return std::make_shared<const PreparedFetch>(prepare_fetch(input));
}

std::vector<JsonResult> SqliteFeedRepository::commit_batch(std::span<const BatchedCommit> commits,
                                                           const EffectPermit& permit) {
  std::vector<std::optional<JsonResult>> results(commits.size());
  const auto finished = [&](const FeedError& error) {
    std::vector<JsonResult> out;
    out.reserve(results.size());
    for (auto& r : results) out.push_back(r ? std::move(*r) : JsonResult(core::fail(error)));
    return out;
  };
  if (auto c = permit.current(); !c) return finished(c.error());
  // Every fetch commit made ready before the lock, as commit does.
  std::vector<std::shared_ptr<const PreparedCommit>> ready(commits.size());
  std::vector<const PreparedFetch*> fetches(commits.size(), nullptr);
  for (std::size_t i = 0; i < commits.size(); ++i) {
    if (commits[i].method != kFetchCommit) continue;
    ready[i] =
        commits[i].prepared ? commits[i].prepared : prepare(commits[i].method, *commits[i].input);
    fetches[i] = dynamic_cast<const PreparedFetch*>(ready[i].get());
  }
  std::unique_lock lock(mutex_);
  if (poisoned_) return finished("feed_store_unavailable");
  PoisonGuard guard{*this, std::uncaught_exceptions()};
  for (const auto& c : commits)
    if (!keeps_duplicate_groups(c.method)) kept_counts_.clear();
  // Markers only, as commit makes one: without the sync.
  const bool unsynced =
      !commits.empty() && std::all_of(commits.begin(), commits.end(), [](const BatchedCommit& c) {
        return commit_mode(c.method) == StoreCommit::unsynced;
      });
  struct Synced {
    core::Database& db;
    bool lowered;
    ~Synced() {
      if (lowered) (void)db.exec("PRAGMA synchronous=FULL");
    }
  } synced{db_, unsynced};
  if (unsynced)
    if (auto r = db_.exec("PRAGMA synchronous=NORMAL"); !r) {
      synced.lowered = false;
      return finished(r.error().message);
    }
  // No savepoint per commit: one held over a whole feed keeps every
  // statement journal of its entries, and reading that back as each of its
  // statements ends costs more than the rest of the feed. A commit that fails
  // has the transaction rolled back and the others run again without it, so
  // what is committed is what they would have left on their own.
  std::vector<std::size_t> pending(commits.size());
  for (std::size_t i = 0; i < commits.size(); ++i) pending[i] = i;
  while (!pending.empty()) {
    if (auto r = db_.exec("BEGIN IMMEDIATE"); !r) return finished(r.error().message);
    kept_counts_.begin(db_);
    DeferredDuplicateCounts deferred(db_, &kept_counts_);
    auto failed = pending.end();
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (!keeps_duplicate_groups(commits[*it].method)) deferred.forget_signal_counts();
      auto result = run_locked(commits[*it].method, *commits[*it].input, fetches[*it]);
      const bool ok = static_cast<bool>(result);
      results[*it] = std::move(result);
      if (!ok) {
        failed = it;
        break;
      }
    }
    if (failed != pending.end()) {
      (void)db_.exec("ROLLBACK");
      for (auto it = pending.begin(); it != failed; ++it) results[*it].reset();
      pending.erase(failed);
      continue;
    }
    const auto undo = [&](const FeedError& error) {
      (void)db_.exec("ROLLBACK");
      for (std::size_t i : pending) results[i] = JsonResult(core::fail(error));
      return finished(error);
    };
    if (auto counted = deferred.flush(); !counted) return undo(counted.error());
    auto committed = permit.effect([&]() -> JsonResult {
      if (auto c = permit.current(); !c) return core::fail(c.error());
      if (auto r = db_.exec("COMMIT"); !r) return core::fail(r.error().message);
      return Json(nullptr);
    });
    if (!committed) return undo(committed.error());
    deferred.settle();
    break;
  }
  return finished("feed_store_unavailable");
}

JsonResult SqliteFeedRepository::run_locked(std::string_view method, const Json& input,
                                            const PreparedFetch* prepared) {
  return prepared ? commit_fetch(db_, input, prepared) : run(db_, method, input);
}

JsonResult SqliteFeedRepository::commit_locked(std::string_view method, const Json& input,
                                               const EffectPermit& permit,
                                               const PreparedFetch* prepared) {
  if (auto r = db_.exec("BEGIN IMMEDIATE"); !r) return core::fail(r.error().message);
  std::optional<DeferredDuplicateCounts> deferred;
  if (prepared) {
    kept_counts_.begin(db_);
    deferred.emplace(db_, &kept_counts_);
  }
  auto result = run_locked(method, input, prepared);
  if (result && deferred)
    if (auto counted = deferred->flush(); !counted) result = core::fail(counted.error());
  if (!result) {
    (void)db_.exec("ROLLBACK");
    return result;
  }
  auto committed = permit.effect([&]() -> JsonResult {
    if (auto c = permit.current(); !c) return core::fail(c.error());
    if (auto r = db_.exec("COMMIT"); !r) return core::fail(r.error().message);
    return *result;
  });
  if (!committed) (void)db_.exec("ROLLBACK");
  else if (deferred) deferred->settle();
  return committed;
}

JsonResult SqliteFeedRepository::commit_grouped(std::string_view method, const Json& input,
                                                const EffectPermit& permit,
                                                const PreparedFetch* prepared) {
  Waiting self{method, &input, &permit, prepared, std::nullopt};
  std::unique_lock queue(queue_mutex_);
  queue_.push_back(&self);
  queue_settled_.wait(queue, [&] { return self.settled || !leading_; });
  if (self.settled) return std::move(*self.result);
  // This caller runs groups, of whatever is waiting, until its own is done.
  leading_ = true;
  std::vector<Waiting*> group;
  // A leader that unwinds settles what it took and hands the lead on, so
  // no waiter is left without a result.
  struct Handover {
    SqliteFeedRepository& owner;
    std::vector<Waiting*>& group;
    std::unique_lock<std::mutex>& queue;
    ~Handover() {
      if (!queue.owns_lock()) queue.lock();
      owner.settle(group);
      owner.leading_ = false;
      owner.queue_settled_.notify_all();
    }
  } handover{*this, group, queue};
  while (!self.settled) {
    // One permit's commits per group: the transaction commits inside one
    // effect. The others keep their place for a later group.
    group.clear();
    const EffectPermit* const shared = queue_.front()->permit;
    for (auto it = queue_.begin(); it != queue_.end();) {
      if ((*it)->permit == shared) {
        group.push_back(*it);
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
    queue.unlock();
    run_group(group);
    queue.lock();
    settle(group);
    queue_settled_.notify_all();
  }
  return std::move(*self.result);
}

void SqliteFeedRepository::settle(std::vector<Waiting*>& group) {
  for (Waiting* w : group) {
    if (!w->result) w->result = JsonResult(core::fail("feed_store_unavailable"));
    w->settled = true;
  }
  // A settled waiter may return and take its record with it.
  group.clear();
}

void SqliteFeedRepository::run_group(const std::vector<Waiting*>& group) {
  const auto settle_all = [&](const std::string& error) {
    for (Waiting* w : group)
      if (!w->result) w->result = JsonResult(core::fail(error));
  };
  std::unique_lock lock(mutex_);
  if (poisoned_) return settle_all("feed_store_unavailable");
  PoisonGuard guard{*this, std::uncaught_exceptions()};
  if (group.size() == 1) {
    const Waiting& only = *group.front();
    group.front()->result = commit_locked(only.method, *only.input, *only.permit, only.prepared);
    return;
  }
  // No savepoint per member: a member that fails has the transaction rolled
  // back and the others run again without it, so what is committed is what
  // they would have left on their own. Failures are rare (a paused or
  // deleted subscription), while a savepoint held over a whole feed keeps
  // the statement journal of all its entries until the feed ends.
  std::vector<Waiting*> pending(group.begin(), group.end());
  while (!pending.empty()) {
    if (auto r = db_.exec("BEGIN IMMEDIATE"); !r) {
      for (Waiting* w : pending) w->result = JsonResult(core::fail(r.error().message));
      return;
    }
    // A duplicate group that several members' entries join is counted once,
    // before the commit.
    kept_counts_.begin(db_);
    DeferredDuplicateCounts deferred(db_, &kept_counts_);
    std::vector<std::pair<Waiting*, Json>> done;
    auto failed = pending.end();
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      auto result = run_locked((*it)->method, *(*it)->input, (*it)->prepared);
      if (!result) {
        (*it)->result = std::move(result);
        failed = it;
        break;
      }
      done.emplace_back(*it, std::move(*result));
    }
    if (failed != pending.end()) {
      (void)db_.exec("ROLLBACK");
      pending.erase(failed);
      continue;
    }
    if (auto counted = deferred.flush(); !counted) {
      (void)db_.exec("ROLLBACK");
      for (auto& [w, result] : done) w->result = JsonResult(core::fail(counted.error()));
      return;
    }
    const EffectPermit& permit = *group.front()->permit;
    auto committed = permit.effect([&]() -> JsonResult {
      if (auto c = permit.current(); !c) return core::fail(c.error());
      if (auto r = db_.exec("COMMIT"); !r) return core::fail(r.error().message);
      return Json(nullptr);
    });
    if (!committed) {
      (void)db_.exec("ROLLBACK");
      for (auto& [w, result] : done) w->result = JsonResult(core::fail(committed.error()));
      return;
    }
    deferred.settle();
    for (auto& [w, result] : done) w->result = JsonResult(std::move(result));
    return;
  }
}

JsonResult run(Database& db, std::string_view method, const Json& input) {
  const FeedMethod* row = find_method(method);
  if (!row || !row->store) return core::fail("feed_method_unsupported");
  return row->store(db, input);
}

}  // namespace ostrel::feed
