/*
 * Carries the shared steps that store operations run on the held data: merging the registry at the
 * start, flushing it to its log or its whole file, and finding and reading documents. with_held
 * calls begin_registry_work before the outermost operation, and every registry write here goes
 * through in_registry_hold to work in that same lock. Flushes meet in flush_through_group, which
 * shares log syncs through state.log_sync and falls back to writing the whole file when a sync
 * fails. A deferred flush hands back a ticket, and wait_registry_durable must accept it before the
 * record's contents are shown. fold_quietly takes the store itself and yields to waiting
 * operations.
 */
#include "contexts/knowledge-base/store/store_state.hpp"

#include <fcntl.h>

#include "contexts/knowledge-base/store/store_paths.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"

namespace ostrel::kb {

using Code = StoreErrorCode;

// The error with_held gives in place of a result when the data's lock reports that an earlier
// holder unwound.
StoreError poisoned_store() {
  return StoreError::make(Code::Internal, "the document store is poisoned");
}

StoreStatus refuse_private(std::string_view rel) {
  // Tested first, so a path that matches both checks is reported as identity-reserved.
  if (is_identity_reserved(rel))
    return core::fail(rejected(Code::Protected, kIdentityReserved, rel));
  if (is_app_private(rel)) return core::fail(rejected(Code::Protected, kAppPrivate, rel));
  return {};
}

namespace {

// Every flush of the store's registry. After a failed log sync the whole
// file is written. `defer` leaves a log append's sync to the caller; any
// other flush that wrote made all earlier appends durable with it.
StoreResult<std::optional<LogTicket>> flush_through_group(Held& held, identity::FlushPolicy policy,
                                                          bool wait_for_fingerprints, bool defer) {
  auto& registry = held.data.identity;
  auto& group = held.state.log_sync;
  auto& pending = held.data.fingerprints_pending_since;
  // Counted before the flush, so all_durable below speaks only for failures this write came after;
  // one that arrives meanwhile is not covered by it.
  const std::uint64_t failures = group.failures();
  if (group.failed()) registry.log_sync_failed();
  if (wait_for_fingerprints && registry.only_fingerprints_pending()) {
    // The clock starts at the first flush that finds fingerprints alone and later ones do not
    // restart it: first seen at 0 s, a flush at 12 s writes nothing, and one at 30 s goes on to
    // write.
    const auto now = std::chrono::steady_clock::now();
    if (!pending) pending = now;
    if (now - *pending < kFingerprintWriteDelay) return std::optional<LogTicket>{};
  }
  auto flushed = OSTREL_TRY(in_registry_hold(held, [&](identity::RegistryLock& lock) {
    return registry.flush_appending_deferred(held.scope(), policy, lock);
  }));
  // Reached only when the flush succeeded, since OSTREL_TRY returns on failure; after an error the
  // old start time stays and the next flush does not wait anew.
  pending.reset();
  // The live file lacks what the log now holds until the quiet period's
  // fold.
  if (flushed.wrote && registry.journal_pending()) held.state.fold.changed();
  if (!flushed.unsynced) {
    if (flushed.wrote) group.all_durable(failures);
    return std::optional<LogTicket>{};
  }
  // The ticket is numbered while the store is still held, and it shares ownership of the log file,
  // so the descriptor outlives the hold for a later sync.
  LogTicket ticket{group.appended(), std::move(flushed.unsynced)};
  if (defer) return std::optional<LogTicket>(std::move(ticket));
  if (group.wait_durable(ticket.ticket, *ticket.log)) return std::optional<LogTicket>{};
  // A failed sync: the whole file stands in, as it does for a failed append.
  registry.log_sync_failed();
  // Read again because the count from the top predates the sync that has just failed, which the
  // whole-file write below makes good.
  const std::uint64_t seen = group.failures();
  OSTREL_TRY_VOID(in_registry_hold(held, [&](identity::RegistryLock& lock) {
    return registry.flush_appending(held.scope(), policy, lock);
  }));
  group.all_durable(seen);
  return std::optional<LogTicket>{};
}

}  // namespace

// The ticket can be dropped: with defer false, each successful return is an empty one.
StoreStatus flush_registry(Held& held, identity::FlushPolicy policy) {
  OSTREL_TRY(flush_through_group(held, policy, true, false));
  return {};
}

// Passes false for the fingerprint wait, so changes still inside their delay are written too.
StoreStatus flush_registry_now(Held& held) {
  OSTREL_TRY(flush_through_group(held, identity::FlushPolicy::Observation, false, false));
  return {};
}

StoreStatus fold_registry(Held& held, const identity::IdentityRegistry::GiveWay& give_way) {
  auto& group = held.state.log_sync;
  const std::uint64_t failures = group.failures();
  if (group.failed()) held.data.identity.log_sync_failed();
  const bool folded = OSTREL_TRY(in_registry_hold(held, [&](identity::RegistryLock& lock) {
    return held.data.identity.fold(held.scope(), lock, give_way);
  }));
  // False is a success that leaves the fingerprint clock and the sync group as they were.
  if (folded) {
    held.data.fingerprints_pending_since.reset();
    group.all_durable(failures);
  }
  return {};
}

void fold_quietly(StoreState& state) {
  // A failure leaves the log, which still loads; the next fold or the
  // store's close tries again. An operation that waits for the store
  // meanwhile goes first: the whole-file write stops and is tried again
  // after another quiet period.
  bool gave_way = false;
  (void)with_held(
      state, nullptr,
      [&](Held& held) {
        // with_held has already taken this fold out of the count on getting the lock, so a value
        // above zero means some other operation is waiting.
        auto folded = fold_registry(
            held, [&state] { return state.waiting.load(std::memory_order_relaxed) > 0; });
        // Giving way arrives as an error told apart by its message; other failures do not ask for
        // another quiet period here.
        gave_way = !folded && folded.error().message() == identity::kFoldGaveWay;
        return folded;
      },
      false);
  if (gave_way) state.fold.changed();
}

// The caller keeps the returned lock for the whole outer operation and points registry_lock at it.
// A failed merge does not stop the operation, as both refresh results are dropped.
identity::RegistryLock begin_registry_work(StoreState& state, StoreData& data) {
  auto lock = identity::RegistryLock::acquire(state.scope, false, data.lock_folder);
  // Without the lock the operation still runs: its writes take the lock
  // themselves and merge then.
  if (!lock) {
    (void)data.identity.refresh(state.scope);
    return identity::RegistryLock();
  }
  (void)data.identity.refresh_under(state.scope, *lock);
  // The move is needed: *lock is not a plain local name, so returning it would otherwise ask for a
  // copy.
  return std::move(*lock);
}

// An empty result means the caller has no sync to wait for: nothing was written, the fingerprints
// were held back, or the write was already durable.
StoreResult<std::optional<LogTicket>> flush_registry_deferred(Held& held,
                                                              identity::FlushPolicy policy) {
  return flush_through_group(held, policy, true, true);
}

StoreStatus wait_registry_durable(StoreState& state, StoreHold* hold, const LogTicket& ticket) {
  if (state.log_sync.wait_durable(ticket.ticket, *ticket.log)) return {};
  // Takes the store again, or uses the caller's hold because the mutex is not recursive. If the
  // group still counts as failed, the flush first tells the registry, which then writes the whole
  // file.
  return with_held(state, hold, [](Held& held) { return flush_registry_now(held); });
}

StoreResult<bool> ScopeProbe::present(std::string_view rel) {
  auto parent = scope_.descend_to_parent(rel, false);
  auto stat = parent ? stat_leaf(parent->dir, parent->leaf, rel)
                     : StoreResult<LeafStat>(core::fail(parent.error()));
  if (stat) return true;
  // A missing parent folder and a missing leaf both count as absent. Other errors are passed up,
  // so a path that could not be examined is not mistaken for a deleted one.
  if (stat.error().code() == Code::NotFound) return false;
  return core::fail(stat.error());
}

StoreResult<Located> locate(Held& held, std::string_view stable_id) {
  return locate_rel(held, OSTREL_TRY(held.data.identity.require_rel(stable_id)));
}

StoreResult<Located> locate_rel(Held& held, std::string_view rel) {
  auto parent = OSTREL_TRY(held.scope().descend_to_parent(rel, false));
  auto stat = OSTREL_TRY(assert_regular_document(parent.dir, parent.leaf, rel));
  // The path is copied, so the result does not depend on the registry's text or the caller's view.
  return Located{std::string(rel), std::move(parent), stat};
}

StoreResult<std::vector<std::uint8_t>> read_bounded(const DirFd& dir, std::string_view leaf,
                                                    std::string_view rel, std::uint64_t budget,
                                                    std::string_view over_message) {
  // O_NONBLOCK keeps the open from hanging if the name turns out to be a FIFO with no writer.
  auto file = OSTREL_TRY(open_leaf_read_flags(dir, leaf, rel, O_NONBLOCK));
  std::vector<std::uint8_t> bytes;
  if (!read_fd_bounded(file.get(), budget, bytes)) {
    return core::fail(StoreError::with_path(Code::ReadFailed, "cannot read the document", rel));
  }
  // Judged by the bytes actually read, not an earlier status, so growth in between counts. With a
  // budget of 10, 10 bytes pass and 11 are refused.
  if (bytes.size() > budget)
    return core::fail(StoreError::with_path(Code::ReadFailed, over_message, rel));
  return bytes;
}

// A failed status is not an error: the reference comes back without a hint, and size and modified
// keep whatever the caller had in them.
VaultDocumentObjectRefV1 stat_ref(const DirFd& dir, std::string_view leaf, std::string_view rel,
                                  std::string_view stable_id, std::optional<std::uint64_t>* size,
                                  std::optional<std::uint64_t>* modified) {
  std::optional<std::string> hint;
  if (auto stat = stat_leaf(dir, leaf, rel)) {
    if (size) *size = stat->byte_size;
    if (modified) *modified = stat->modified_ms;
    if (stat->byte_size && stat->modified_ms) hint = hint_of(*stat->modified_ms, *stat->byte_size);
  }
  return VaultDocumentObjectRefV1{std::string(stable_id), std::move(hint)};
}

}  // namespace ostrel::kb
