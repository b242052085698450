/*
 * Dispatches feed commands through a method table and refreshes feeds: claim a feed, commit a
 * marker, fetch and parse inside a slot, then commit the rows or record a failure. A single
 * refresh does this on the caller's thread, while a many-feed refresh spreads the fetching over
 * worker threads and commits results in batches on the caller's. Two pieces of state span
 * concurrent calls, each under its own mutex: the set of ids being refreshed, which turns away a
 * second refresh of the same feed, and the count of fetch slots. Whoever claims a feed must end
 * its refresh on each path out, or later refreshes of that id are refused.
 */
#include "contexts/feed/application/service.hpp"

#include <condition_variable>
#include <deque>
#include <random>
#include <thread>

#include "contexts/feed/application/feed_methods.hpp"
#include "contexts/feed/domain/error.hpp"
#include "contexts/feed/domain/fetch_policy.hpp"
#include "contexts/feed/infrastructure/http.hpp"
#include "contexts/feed/infrastructure/parser.hpp"
#include "contexts/feed/infrastructure/repository.hpp"
#include "platform/core/utc_time.hpp"

namespace ostrel::feed {
namespace {

// The pause between two tries for a fetch slot, and so also how long a waiting refresh may take to
// notice that its permit has gone.
constexpr auto kSlotPoll = std::chrono::milliseconds(25);
// Entries one store transaction of a refresh takes at most (a feed with
// more goes alone), and how many may wait for the store before the
// fetching waits too. Each transaction rewrites most pages of the indexes
// keyed by random ids, whatever its size, so the fewer the transactions of
// a refresh, the less it grows with the store.
constexpr std::size_t kBatchEntries = 8000;
constexpr std::size_t kQueuedEntries = 2 * kBatchEntries;
// Entries that wait before a store transaction of a refresh begins, unless
// no more can come: the store is slower than the fetching, so a round would
// otherwise begin with transactions of a feed or two, each rewriting those
// pages and syncing as a full one does.
constexpr std::size_t kGroupEntries = kBatchEntries / 2;
// Feeds a many-feed refresh keeps claimed ahead of its workers, so that
// they find the next one ready while a store transaction runs (and a
// transaction finds a batch's worth fetched). A process that ends inside
// the refresh counts each of them as one failed try.
constexpr std::size_t kClaimAhead = 8 * kMaxWorkers;

// Called for statuses of 400 and above. The codes steer create_subscription: "feed_gone" takes a
// new subscription back out, "auth_required" keeps it but marks it not retryable, and the others,
// such as 500 giving "degraded", leave it retryable.
std::string status_code(std::uint16_t status) {
  if (status == 401 || status == 403) return "auth_required";
  if (status == 404 || status == 410) return "feed_gone";
  if (status == 429) return "http_429";
  return "degraded";
}

// A key that is absent or holds something other than a string becomes null, so a commit built from
// the cursor has the field either way.
Json string_or_null(const Json& cursor, const char* key) {
  auto it = cursor.find(key);
  return it != cursor.end() && it->is_string() ? *it : Json(nullptr);
}

}  // namespace

namespace refresh {
// Callers pass 0 failures after a success and the stored count plus one after a failure, so the
// policy sees the failure being recorded now.
std::string next_fetch(std::string_view frequency, std::uint64_t failures,
                       std::optional<std::uint64_t> retry_after) {
  // One generator per thread, because workers compute due times at the same moment and the engine
  // is not safe to share without a lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto delay = fetch_policy::refresh_delay(frequency, failures, retry_after, rng());
  // The delay is in seconds and the clock in milliseconds: a delay of 3600 adds 3,600,000.
  return core::utc_text(now_millis() + static_cast<std::uint64_t>(delay) * 1000);
}
}  // namespace refresh

FeedService::FeedService(std::shared_ptr<FeedRepository> repository,
                         std::shared_ptr<FeedTransport> transport,
                         std::shared_ptr<FeedParser> parser)
    : repository_(std::move(repository)),
      transport_(std::move(transport)),
      parser_(std::move(parser)) {}

std::size_t FeedService::fetches_in_progress() {
  std::lock_guard lock(slots_mutex_);
  return slots_;
}
// The highest number of slots held at once since the service was made; take_slot raises it and
// nothing lowers it.
std::size_t FeedService::peak_fetches() {
  std::lock_guard lock(slots_mutex_);
  return peak_slots_;
}

// The permit is checked again after the read, so a result that arrives once the permit has lapsed
// is dropped instead of handed to the caller.
JsonResult FeedService::read(std::string_view method, const Json& input,
                             const EffectPermit& permit) {
  OSTREL_TRY_VOID(permit.current());
  auto value = OSTREL_TRY(repository_->read(method, input));
  OSTREL_TRY_VOID(permit.current());
  return value;
}

// An unknown method counts as not mutating.
bool is_mutating_command(std::string_view method) {
  const FeedMethod* row = find_method(method);
  return row && row->mutating;
}

// The table row decides where a method goes: a checked read, a plain repository commit, or a
// member function of this class called through the row's pointer. A row marked none gives the same
// error as a method with no row, so callers can't tell the two apart.
JsonResult FeedService::command(std::string_view method, const Json& input,
                                const EffectPermit& permit) {
  const FeedMethod* row = find_method(method);
  if (!row) return core::fail("feed_method_unsupported");
  switch (row->call) {
    case Call::read: return read(method, input, permit);
    case Call::commit: return repository_->commit(method, input, permit);
    case Call::service: return (this->*row->service)(input, permit);
    case Call::none: break;
  }
  return core::fail("feed_method_unsupported");
}

// A failed refresh leaves through OSTREL_TRY as an error, which is why the answer built below can
// state one success and no failure as constants.
JsonResult FeedService::refresh_one_command(const Json& input, const EffectPermit& permit) {
  // A non-object input gets the end iterator here, and the next condition tests is_object first,
  // so the iterator is not dereferenced for it.
  auto it = input.is_object() ? input.find("subscriptionId") : input.end();
  if (!input.is_object() || it == input.end() || !it->is_string())
    return core::fail("feed_input_subscriptionId");
  auto n = OSTREL_TRY(refresh_one(it->get<std::string>(), permit));
  return Json{{"processed", 1}, {"newSignals", n}, {"succeeded", 1}, {"failed", 0}};
}

// A feed that fails only adds to the "failed" count; the command itself fails when the list can't
// be read or is malformed, or when refresh_many returns an error as a whole.
JsonResult FeedService::refresh_all_command(const Json& /*input*/, const EffectPermit& permit) {
  auto list = OSTREL_TRY(read("feed.subscription.list", Json::object(), permit));
  if (!list.is_array()) return core::fail("feed_store_invalid");
  std::vector<std::string> ids;
  for (const auto& s : list) {
    // Paused entries are passed over before their id is checked. A missing flag, or one that is
    // not exactly true, leaves the feed in the refresh.
    if (s.is_object() && s.contains("paused") && s["paused"] == true) continue;
    if (!s.is_object() || !s.contains("id") || !s["id"].is_string())
      return core::fail("feed_store_invalid");
    ids.push_back(s["id"].get<std::string>());
  }
  auto outcomes = OSTREL_TRY(refresh_many(ids, permit));
  std::int64_t fresh = 0, succeeded = 0;
  for (const auto& o : outcomes)
    if (o) fresh += *o, ++succeeded;
  // Failures are what remains: 10 outcomes of which 7 hold a count give "failed" 3.
  const auto processed = static_cast<std::int64_t>(outcomes.size());
  return Json{{"processed", processed},
              {"newSignals", fresh},
              {"succeeded", succeeded},
              {"failed", processed - succeeded}};
}

JsonResult FeedService::create_subscription(const Json& input, const EffectPermit& permit) {
  // Reads the list afresh at each call, so the answer shows the subscription as the store holds it
  // after the first fetch. An id that was just created but is not listed is treated as a broken
  // store.
  auto find_in_list = [&](const std::string& id) -> JsonResult {
    auto list = OSTREL_TRY(read("feed.subscription.list", Json::object(), permit));
    if (!list.is_array()) return core::fail("feed_store_invalid");
    for (const auto& s : list)
      if (s.is_object() && s.contains("id") && s["id"] == id) return s;
    return core::fail("feed_store_invalid");
  };
  auto created = OSTREL_TRY(repository_->commit("feed.subscription.create", input, permit));
  if (!created.is_object() || !created.contains("id") || !created["id"].is_string())
    return core::fail("feed_store_invalid");
  const std::string id = created["id"].get<std::string>();
  std::optional<std::string> feed_title;
  // The subscription is already committed at this point, so the fetch runs by id like any later
  // refresh, including its marker and its failure record.
  auto fetched = refresh_one(id, permit, &feed_title);
  if (fetched) {
    auto s = OSTREL_TRY(find_in_list(id));
    s["initialFetchStatus"] = *fetched > 0 ? "success" : "empty_success";
    if (feed_title) s["feedTitle"] = *feed_title;
    return s;
  }
  // The displayed parse error may carry detail after the code, hence the prefix test; the other
  // codes must match whole.
  const std::string c = fetched.error().display();
  if (c.starts_with("parse_failed") || c == "feed_gone" || c == "feed_url_invalid" ||
      c == "feed_private_address") {
    // If the rollback itself fails, its error is returned in place of the fetch's.
    OSTREL_TRY(repository_->commit("feed.subscription.rollback_create", Json{{"id", id}}, permit));
    return core::fail(std::move(fetched).error());
  }
  // Other failures keep the subscription, and the call succeeds with the failure described in the
  // "initialFetch" fields. Callers must look at those fields, not just at the result.
  auto s = OSTREL_TRY(find_in_list(id));
  const bool blocked = c == "content_too_large" || c == "auth_required";
  s["initialFetchStatus"] = "partial_failure";
  s["initialFetchCode"] = c;
  s["initialFetchRetryable"] = !blocked;
  s["initialFetchRetention"] = blocked ? "retained_blocked" : "retained_failed";
  return s;
}

// Maintenance is committed before the due list is read, so the list reflects what it changed. The
// result is true when a feed was due, even if its refresh failed, or when maintenance restored
// something.
core::Result<bool, FeedError> FeedService::refresh_due(const EffectPermit& permit) {
  auto maintenance = OSTREL_TRY(repository_->commit("feed.maintenance", Json::object(), permit));
  auto due = OSTREL_TRY(read("feed.fetch.due", Json::object(), permit));
  if (!due.is_array()) return core::fail("feed_store_invalid");
  std::vector<std::string> ids;
  for (const auto& d : due) {
    if (!d.is_string()) return core::fail("feed_store_invalid");
    ids.push_back(d.get<std::string>());
  }
  // Single outcomes are dropped here because failures were handled feed by feed; only an error of
  // the whole run, such as a lapsed permit, stops this call.
  OSTREL_TRY(refresh_many(ids, permit));
  const bool restored = maintenance.is_object() && maintenance.contains("restored") &&
                        maintenance["restored"].is_number_integer() &&
                        maintenance["restored"].get<std::int64_t>() > 0;
  return !ids.empty() || restored;
}

core::Result<std::vector<RefreshOutcome>, FeedError> FeedService::refresh_many(
    const std::vector<std::string>& ids, const EffectPermit& permit) {
  // This thread alone touches the store: it claims the feeds ahead of the
  // workers (their cursors, and their refresh markers a few feeds to a
  // transaction) and stores what the workers hand back, many feeds to a
  // transaction. The workers only fetch and parse, so they never wait for
  // the store's lock, and while one transaction runs the next feeds are
  // being fetched. A feed's outcome joins the list only once its rows are
  // committed.
  std::vector<RefreshOutcome> results;
  std::mutex queue_mutex;
  std::condition_variable queue_changed;
  std::deque<Claimed> claimed;     // marked, for the next free worker
  std::deque<PendingFetch> queue;  // fetched, for the store
  std::size_t queued_entries = 0;
  std::size_t running = 0;
  bool claiming = true;  // feeds are still to be claimed
  bool storing = true;
  std::size_t next = 0;  // this thread's only
  // Used by the workers and by this thread, and it takes queue_mutex itself, so it must not be
  // called with that mutex held. Outcomes are listed in the order they finish, not the order of
  // ids.
  const auto report = [&](RefreshOutcome outcome) {
    std::lock_guard lock(queue_mutex);
    results.push_back(std::move(outcome));
  };
  // Tops the claimed feeds up to kClaimAhead; once the permit has gone, or
  // every feed is claimed, claims no more.
  const auto claim_more = [&] {
    std::size_t wanted = 0;
    {
      // The lock is held just long enough to read the shortfall, since claiming reads the store
      // and workers should go on taking feeds meanwhile. With 19 feeds claimed, 40 - 19 = 21 are
      // wanted.
      std::lock_guard lock(queue_mutex);
      if (!claiming) return;
      wanted = kClaimAhead - std::min(kClaimAhead, claimed.size());
    }
    std::vector<Claimed> taken;
    bool more = true;
    while (taken.size() < wanted && next < ids.size()) {
      if (!permit.current()) {
        more = false;
        break;
      }
      // An id that is already being refreshed, including a repeat within ids whose first copy is
      // still under way, comes back as an outcome and is reported without being fetched.
      auto c = claim(ids[next++], permit);
      if (auto* outcome = std::get_if<RefreshOutcome>(&c)) report(std::move(*outcome));
      else taken.push_back(std::move(std::get<Claimed>(c)));
    }
    std::vector<BatchedCommit> begins;
    begins.reserve(taken.size());
    // The batch points into taken, so that vector must not grow or give up its elements until
    // commit_batch has returned.
    for (const auto& t : taken) begins.push_back(BatchedCommit{"feed.fetch.begin", &t.begin, {}});
    auto begun =
        begins.empty() ? std::vector<JsonResult>{} : repository_->commit_batch(begins, permit);
    // Results are matched to feeds by position. A feed whose marker was not committed is released
    // and reported, and no request is made for it.
    for (std::size_t k = 0; k < taken.size(); ++k) {
      if (begun[k]) continue;
      end_refresh(taken[k].pending.id);
      report(core::fail(std::move(begun[k]).error()));
    }
    // The new feeds and the claiming flag change under one lock, so a worker can't find the deque
    // empty and claiming over while the last feeds are still on their way to it.
    std::lock_guard lock(queue_mutex);
    for (std::size_t k = 0; k < taken.size(); ++k)
      if (begun[k]) claimed.push_back(std::move(taken[k]));
    if (!more || next >= ids.size()) claiming = false;
    queue_changed.notify_all();
  };
  // Runs before any worker exists so that they find feeds ready. With no ids it just clears
  // claiming, no worker starts, and the loop below ends at once with an empty list.
  claim_more();
  const std::size_t workers = std::min(ids.size(), kMaxWorkers);
  {
    std::vector<std::jthread> threads;
    // Should this thread unwind, the workers are let go and no feed claimed
    // or queued stays marked as refreshing.
    struct StopStoring {
      FeedService& service;
      std::mutex& m;
      std::condition_variable& changed;
      std::deque<Claimed>& claimed;
      std::deque<PendingFetch>& queue;
      bool& claiming;
      bool& storing;
      ~StopStoring() {
        std::deque<Claimed> unclaimed;
        std::deque<PendingFetch> left;
        {
          std::lock_guard lock(m);
          claiming = false;
          storing = false;
          unclaimed.swap(claimed);
          left.swap(queue);
          changed.notify_all();
        }
        for (const auto& c : unclaimed) service.end_refresh(c.pending.id);
        for (const auto& p : left) service.end_refresh(p.id);
      }
    };
    for (std::size_t w = 0; w < workers; ++w) {
      {
        std::lock_guard lock(queue_mutex);
        // Counted before the thread starts; otherwise this thread could see zero running and leave
        // the loop while a worker was still starting up.
        ++running;
      }
      try {
        threads.emplace_back([&] {
          struct Done {
            std::mutex& m;
            std::condition_variable& changed;
            std::size_t& running;
            // A destructor, so the count drops on every return from the worker, and the notify
            // lets the storing thread see that no more fetches will come.
            ~Done() {
              std::lock_guard lock(m);
              --running;
              changed.notify_all();
            }
          } done{queue_mutex, queue_changed, running};
          while (true) {
            std::unique_lock lock(queue_mutex);
            // Wakes for work or for the end of claiming. Feeds left in the deque are still taken
            // after claiming ends, because the worker returns only when it is empty.
            queue_changed.wait(lock, [&] { return !claimed.empty() || !claiming; });
            if (claimed.empty()) return;
            Claimed c = std::move(claimed.front());
            claimed.pop_front();
            queue_changed.notify_all();  // the store's thread may claim more
            lock.unlock();
            // Copied because the claimed feed is moved into fetch_claimed, while the id is needed
            // afterwards to end the refresh.
            const std::string id = c.pending.id;
            if (!permit.current()) {
              end_refresh(id);
              return;
            }
            // The slots are shared by the whole service, so a worker can wait here behind single
            // refreshes or another many-feed run.
            if (auto failed = take_slot(permit)) {
              end_refresh(id);
              report(std::move(*failed));
              continue;
            }
            auto staged = fetch_claimed(std::move(c), permit, nullptr);
            release_slot();
            // An outcome here means the request or the parse failed. fetch_claimed has already
            // tried to record that on this worker, so nothing is queued for the store.
            if (auto* outcome = std::get_if<RefreshOutcome>(&staged)) {
              end_refresh(id);
              report(std::move(*outcome));
              continue;
            }
            auto& pending = std::get<PendingFetch>(staged);
            lock.lock();
            // Bounded memory: a worker far ahead of the store waits.
            queue_changed.wait(lock, [&] { return !storing || queued_entries < kQueuedEntries; });
            if (!storing) {
              lock.unlock();
              end_refresh(id);
              continue;
            }
            // Added under the same lock as the check above, so the total passes the limit by less
            // than one feed: 15,900 waiting entries plus a feed of 500 gives 16,400, and the next
            // worker waits.
            queued_entries += pending.entries;
            queue.push_back(std::move(pending));
            queue_changed.notify_all();
          }
        });
      } catch (const std::system_error&) {
        std::lock_guard lock(queue_mutex);
        // Takes back the count made for the thread that did not start, without which the loop
        // below would wait for it forever.
        --running;
        break;  // the started workers take the remaining ids
      }
    }
    // Declared after the threads so that it is destroyed first: it clears both flags and wakes the
    // workers before the jthreads join them. It also releases feeds still claimed when the workers
    // left because the permit had gone.
    StopStoring stop{*this, queue_mutex, queue_changed, claimed, queue, claiming, storing};
    if (threads.empty() && workers > 0) return core::fail("feed_scheduler_unavailable");
    while (true) {
      std::vector<PendingFetch> batch;
      {
        std::unique_lock lock(queue_mutex);
        // With no worker left, nothing more joins the queue.
        queue_changed.wait(lock, [&] {
          return queued_entries >= kGroupEntries || running == 0 ||
                 (claiming && claimed.size() < kClaimAhead / 2);
        });
        if (queue.empty() && running == 0) break;
        std::size_t entries = 0;
        // The first feed is taken whatever its size, so one of 9,000 entries can't block the
        // queue. After that a feed must fit: with 7,900 taken, one of 200 stays for the next
        // batch.
        while (!queue.empty() && (queued_entries >= kGroupEntries || running == 0) &&
               (batch.empty() || entries + queue.front().entries <= kBatchEntries)) {
          entries += queue.front().entries;
          batch.push_back(std::move(queue.front()));
          queue.pop_front();
        }
        // Subtracted after the loop on purpose, since the loop tests this total. With 5,000
        // entries waiting in feeds of 200, all 25 feeds leave together; subtracting as they go
        // would stop the batch once fewer than 4,000 remained.
        queued_entries -= entries;
        queue_changed.notify_all();
      }
      if (!batch.empty()) {
        std::vector<BatchedCommit> commits;
        commits.reserve(batch.size());
        // The commits hold pointers to the inputs in batch, which therefore stays untouched until
        // commit_batch returns; results are then matched by position.
        for (const auto& p : batch)
          commits.push_back(BatchedCommit{"feed.fetch.commit", &p.input, p.prepared});
        auto committed = repository_->commit_batch(commits, permit);
        for (std::size_t k = 0; k < batch.size(); ++k) {
          // The refresh ends after finish_fetch, because a rejected commit still has its failure
          // to record and another refresh of the feed must not start in between.
          auto outcome = finish_fetch(batch[k], std::move(committed[k]), permit);
          end_refresh(batch[k].id);
          report(std::move(outcome));
        }
      }
      claim_more();
    }
  }
  // A permit lost on the way turns the whole result into its error, so callers don't mistake a
  // partial list for a finished run. Rows committed earlier stay committed.
  OSTREL_TRY_VOID(permit.current());
  return results;
}

// Runs wholly on the caller's thread and commits its one feed directly, without the prepared form
// that batches pass along.
RefreshOutcome FeedService::refresh_one(const std::string& id, const EffectPermit& permit,
                                        std::optional<std::string>* feed_title) {
  auto staged = refresh_staged(id, permit, feed_title);
  if (auto* outcome = std::get_if<RefreshOutcome>(&staged)) return std::move(*outcome);
  auto& pending = std::get<PendingFetch>(staged);
  auto committed = repository_->commit("feed.fetch.commit", pending.input, permit);
  auto outcome = finish_fetch(pending, std::move(committed), permit);
  end_refresh(id);
  return outcome;
}

void FeedService::end_refresh(const std::string& id) {
  std::lock_guard lock(refreshing_mutex_);
  refreshing_.erase(id);
}

// An empty optional means the slot is held and the caller must call release_slot; a value is the
// failure, with no slot held. The permit is checked only after a wait, so a free slot is granted
// without asking it.
std::optional<RefreshOutcome> FeedService::take_slot(const EffectPermit& permit) {
  while (true) {
    {
      std::lock_guard lock(slots_mutex_);
      if (slots_ < kMaxFetchSlots) {
        ++slots_;
        peak_slots_ = std::max(peak_slots_, slots_);
        return std::nullopt;
      }
    }
    std::this_thread::sleep_for(kSlotPoll);
    if (auto c = permit.current(); !c) return RefreshOutcome(core::fail(c.error()));
  }
}

// Must pair with a successful take_slot: the count is unsigned, so one release too many at zero
// would wrap to a huge number and no slot would be granted again.
void FeedService::release_slot() {
  std::lock_guard lock(slots_mutex_);
  --slots_;
}

std::variant<RefreshOutcome, FeedService::PendingFetch> FeedService::refresh_staged(
    const std::string& id, const EffectPermit& permit, std::optional<std::string>* feed_title) {
  auto claimed = claim(id, permit);
  if (auto* outcome = std::get_if<RefreshOutcome>(&claimed)) return std::move(*outcome);
  auto& c = std::get<Claimed>(claimed);
  // The slot comes before the marker here, so a permit that lapses during the wait leaves no
  // marker behind for a request that was not made.
  if (auto failed = take_slot(permit)) {
    end_refresh(id);
    return std::move(*failed);
  }
  // Committed before the request: if this refresh never ends (the process
  // crashes or hangs inside it), the next open counts it as a failure and
  // the feed waits out its back-off instead of being tried at once.
  auto begun = repository_->commit("feed.fetch.begin", c.begin, permit);
  auto result = begun ? fetch_claimed(std::move(c), permit, feed_title)
                      : std::variant<RefreshOutcome, PendingFetch>(
                            RefreshOutcome(core::fail(std::move(begun).error())));
  // Given back before the result is committed, so the store's work does not hold up another fetch.
  release_slot();
  // A pending fetch stays refreshing until its rows are stored.
  if (std::holds_alternative<RefreshOutcome>(result)) end_refresh(id);
  return result;
}

std::variant<RefreshOutcome, FeedService::Claimed> FeedService::claim(const std::string& id,
                                                                      const EffectPermit& permit) {
  {
    // The test and the insert share one lock, so of two threads claiming the same id just one gets
    // it. The store read below runs outside the lock.
    std::lock_guard lock(refreshing_mutex_);
    if (refreshing_.contains(id)) return RefreshOutcome(core::fail("feed_refresh_in_progress"));
    refreshing_.insert(id);
  }
  // A lambda so that its several failure returns meet at one place below, where the id leaves the
  // refreshing set again.
  auto body = [&]() -> std::variant<RefreshOutcome, Claimed> {
    if (auto c = permit.current(); !c) return RefreshOutcome(core::fail(c.error()));
    auto cursor = read("feed.fetch.cursor", Json{{"subscriptionId", id}}, permit);
    if (!cursor) return RefreshOutcome(core::fail(std::move(cursor).error()));
    if (!cursor->is_object() || !cursor->contains("url") || !(*cursor)["url"].is_string())
      return RefreshOutcome(core::fail("feed_store_invalid"));
    Claimed c;
    PendingFetch& pending = c.pending;
    pending.id = id;
    pending.frequency = cursor->contains("frequency") && (*cursor)["frequency"].is_string()
                            ? (*cursor)["frequency"].get<std::string>()
                            : std::string("hourly");
    // A missing, negative or non-integer count leaves failures at 0.
    if (cursor->contains("failures") && (*cursor)["failures"].is_number_integer() &&
        (*cursor)["failures"].get<std::int64_t>() >= 0)
      pending.failures = (*cursor)["failures"].get<std::uint64_t>();
    // Schedules the feed as if this try had already failed: with 2 failures stored, the due time
    // is computed for 3. A successful commit later sends a due time computed for 0.
    c.begin = Json{{"subscriptionId", id},
                   {"nextFetchAt",
                    refresh::next_fetch(pending.frequency, pending.failures + 1, std::nullopt)}};
    c.cursor = std::move(*cursor);
    return c;
  };
  auto result = body();
  if (std::holds_alternative<RefreshOutcome>(result)) end_refresh(id);
  return result;
}

std::variant<RefreshOutcome, FeedService::PendingFetch> FeedService::fetch_claimed(
    Claimed claimed, const EffectPermit& permit, std::optional<std::string>* feed_title) {
  const Json& cursor = claimed.cursor;
  PendingFetch pending = std::move(claimed.pending);
  const std::string& id = pending.id;
  // claim has already checked that the url is a string. The whole cursor goes along with the
  // request.
  auto response = transport_->get(cursor["url"].get<std::string>(), cursor, kFeedBodyCap, permit);
  FeedError error;
  if (!response) {
    error = response.error();
  } else {
    pending.retry_after = response->retry_after;
    // Unchanged feed: the stored etag and lastModified are sent back with the commit and the entry
    // list is empty. It still goes through a commit, which carries the next due time.
    if (response->status == 304) {
      pending.not_modified = true;
      pending.input = Json{{"subscriptionId", id},
                           {"notModified", true},
                           {"etag", string_or_null(cursor, "etag")},
                           {"lastModified", string_or_null(cursor, "lastModified")},
                           {"nextFetchAt", refresh::next_fetch(pending.frequency, 0, std::nullopt)},
                           {"entries", Json::array()}};
      return pending;
    }
    // Any status under 400 other than 304 has its body parsed, so an unexpected one shows up as a
    // parse error if the body is no feed.
    if (response->status < 400) {
      auto parsed = parser_->parse(response->body);
      if (!parsed) {
        error = parsed.error();
      } else {
        if (feed_title && parsed->contains("title") && (*parsed)["title"].is_string())
          *feed_title = (*parsed)["title"].get<std::string>();
        auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
        pending.input =
            Json{{"subscriptionId", id},
                 {"description", (*parsed)["description"]},
                 {"etag", opt(response->etag)},
                 {"lastModified", opt(response->last_modified)},
                 {"nextFetchAt", refresh::next_fetch(pending.frequency, 0, std::nullopt)},
                 {"entries", std::move((*parsed)["entries"])}};
        const Json& entries = pending.input["entries"];
        // This count is what refresh_many measures its queue and batches by.
        pending.entries = entries.is_array() ? entries.size() : 0;
        // Done on the fetching thread, so in a many-feed refresh this work is spread over the
        // workers and not left to the thread that runs the transactions.
        pending.prepared = repository_->prepare("feed.fetch.commit", pending.input);
        return pending;
      }
    } else {
      error = status_code(response->status);
    }
  }
  // Reached with error set by the transport, the parser or the status; the successful paths have
  // returned above.
  return record_failure(pending, std::move(error), permit);
}

// Turns the store's answer into the feed's outcome. A refused commit is recorded like a failed
// fetch, an unchanged feed counts as a success with 0 new signals, and an answer without a usable
// count also gives 0.
RefreshOutcome FeedService::finish_fetch(const PendingFetch& pending, JsonResult committed,
                                         const EffectPermit& permit) {
  if (!committed) return record_failure(pending, std::move(committed).error(), permit);
  if (pending.not_modified) return 0;
  if (committed->is_object() && committed->contains("count") &&
      (*committed)["count"].is_number_integer() && (*committed)["count"].get<std::int64_t>() >= 0)
    return (*committed)["count"].get<std::int64_t>();
  return 0;
}

// Always returns a failure: the permit's if it has lapsed, in which case nothing is written, else
// the store's if recording failed, else the original error with its detail intact.
RefreshOutcome FeedService::record_failure(const PendingFetch& pending, FeedError error,
                                           const EffectPermit& permit) {
  // The code the subscription records; a parse failure's detail stays out.
  std::string code = error.display();
  if (code.starts_with("parse_failed")) code = "parse_failed";
  if (auto c = permit.current(); !c) return core::fail(c.error());
  auto recorded = repository_->commit(
      "feed.fetch.failure",
      Json{{"subscriptionId", pending.id},
           {"code", code},
           {"nextFetchAt",
            refresh::next_fetch(pending.frequency, pending.failures + 1, pending.retry_after)}},
      permit);
  if (!recorded) return core::fail(recorded.error());
  return core::fail(std::move(error));
}

// Wires the service to its real parts: the SQLite repository in the given directory, the HTTP
// transport and the parser. Only opening the repository can return an error here.
core::Result<std::shared_ptr<FeedService>> open_feed_owner(const std::filesystem::path& directory) {
  auto repository = OSTREL_TRY(SqliteFeedRepository::open(directory));
  return std::make_shared<FeedService>(std::shared_ptr<FeedRepository>(std::move(repository)),
                                       std::make_shared<PublicFeedHttp>(),
                                       std::make_shared<SyndicationParser>());
}

}  // namespace ostrel::feed
