#pragma once
// The document store's private state and the steps its operation modules
// (reading, writing, listing, observation) share. Included only by the
// store's own sources.
//
// An operation runs as a function of `Held`: the store's data with its mutex
// held for the whole operation, or for longer by the store's owner
// (`DocumentStore::Hold`), whose held handle then passes that hold to every
// operation it runs (`StoreHold`), which takes no lock of its own. Outside
// `data`, `StoreState` is either fixed at open (scope, root, listeners) or
// guards itself (the suppressor's own mutex, the atomic flag), so it is
// read without the mutex.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/identity/registry_lock.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/store/fingerprint_cache.hpp"
#include "contexts/knowledge-base/store/log_sync_group.hpp"
#include "contexts/knowledge-base/store/registry_fold.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"
#include "contexts/knowledge-base/vault_fs/self_write_suppressor.hpp"
#include "contexts/knowledge-base/vault_fs/temporary_sweep.hpp"
#include "contexts/knowledge-base/watch/vault_watch.hpp"
#include "platform/core/guarded.hpp"
#include "platform/core/invariant.hpp"

namespace ostrel::kb {

// The data behind the store's mutex.
struct StoreData {
  identity::IdentityRegistry identity;
  std::map<std::string, std::string, std::less<>> version_warnings;
  FingerprintCache fingerprints;
  DocumentStore::FingerprintCacheStats stats;
  // Since when the registry has held fingerprint changes alone, unwritten.
  std::optional<std::chrono::steady_clock::time_point> fingerprints_pending_since;
  // What a property recovery set aside, reported once by the next answer
  // that carries a properties notice.
  std::optional<std::string> property_notice;
  // Operations that have held the data (with_held), so a step taken
  // outside the lock can tell that no store operation that may change the
  // vault's files ran since.
  std::uint64_t held_operations = 0;
  // Operations under way on this data (with_held), the outer one and those
  // made from its work through the held handle.
  int operations_under_way = 0;
  // The outer operation's hold of the registry lock, while it is under
  // way: every registry write of the operation works in it rather than
  // taking the lock again. It holds nothing while the vault has no
  // ".ostrel" folder, until a write makes one and takes it.
  identity::RegistryLock* registry_lock = nullptr;
  // The vault's ".ostrel" kept open between operations, so each one's
  // lock costs a status of the name rather than an open and a close.
  identity::KeptLockFolder lock_folder;
  // The ".ostrel" folder that lock sits on, none when it holds nothing.
  const DirFd* locked_app() const { return registry_lock ? registry_lock->folder() : nullptr; }
};

// The store's data behind its one mutex, a plain poisonable lock.
using StoreDataLock = core::Guarded<StoreData>::Lock;

// The lock a handle's owner took for a series of operations
// (DocumentStore::Hold); the held handle's calls run under it. The data was
// not poisoned when the lock was taken, so while it is held only a call
// under it that unwound can have poisoned it: `unwound` says so.
struct StoreHold {
  StoreDataLock lock;
  bool unwound = false;
  // What the hold's operations changed, posted as the hold ends.
  ChangeSet changes;
};

namespace detail {
// Poisons a held lock when fn unwinds under it, as the lock's own end does
// for a lock taken for one call.
struct PoisonOnUnwind {
  StoreHold& held;
  int exceptions = std::uncaught_exceptions();
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() <= exceptions) return;
    held.lock.poison();
    held.unwound = true;
  }
};
}  // namespace detail

// fn(data) under `held`, the lock the caller holds already, or with none
// under the mutex taken for this call alone; kPoisonedLock when an earlier
// holder unwound. A thread that holds the lock passes it: the mutex is not
// recursive.
template <class Fn>
auto with_data(core::Guarded<StoreData>& data, StoreHold* held, Fn&& fn)
    -> core::Result<decltype(fn(std::declval<StoreData&>()))> {
  if (!held) return data.with(std::forward<Fn>(fn));
  if (held->unwound) return core::fail(std::string(core::kPoisonedLock));
  const detail::PoisonOnUnwind guard{*held};
  if constexpr (std::is_void_v<decltype(fn(std::declval<StoreData&>()))>) {
    fn(*held->lock);
    return {};
  } else {
    return fn(*held->lock);
  }
}

struct StoreState;
// The quiet period's fold (store_state.cpp).
void fold_quietly(StoreState& state);

struct StoreState {
  StoreState(VaultScope bound, std::string root_text, identity::IdentityRegistry identity,
             StoreListeners told)
      : scope(std::move(bound)),
        root(std::move(root_text)),
        listeners(std::move(told)),
        data(StoreData{std::move(identity), {}, {}, {}, {}}),
        fold([this] { fold_quietly(*this); }, registry_quiet_period()) {}

  const VaultScope scope;
  const std::string root;
  // Fixed at open, shared by the owner's handle and its held ones.
  const StoreListeners listeners;
  // The owner's handle, the one listeners are told; set by it at open.
  DocumentStore* owner = nullptr;
  // Change sets between their commit and their delivery.
  ChangeOutbox outbox;
  SelfWriteSuppressor suppressor;
  std::atomic<bool> show_hidden{false};
  core::Guarded<StoreData> data;
  // Syncs of the registry log shared by listings that run together.
  LogSyncGroup log_sync;
  // Folds the registry log into the live file once identities rest.
  QuietFold fold;
  // Operations waiting for the data's lock (with_held, DocumentStore::hold):
  // a quiet fold gives way to them.
  std::atomic<int> waiting{0};
  // What the open's sweep read of each folder, for the first listing of it.
  core::Guarded<SweptListings> swept;
  // The vault watcher (store_watch.cpp). Last, so it stops before the
  // suppressor and the flag it borrows are gone.
  WatchSlot watch;
};

// The store's data, locked, for one operation.
struct Held {
  StoreState& state;
  StoreData& data;
  const VaultScope& scope() const { return state.scope; }
};

StoreError poisoned_store();

// work(RegistryLock&) in the operation's hold of the registry lock, or,
// outside an operation, in a hold of this call's own.
template <class Work>
auto in_registry_hold(Held& held, Work&& work) {
  // A Held exists only inside with_held.
  OSTREL_ASSERT(held.data.operations_under_way > 0);
  if (held.data.registry_lock) return work(*held.data.registry_lock);
  identity::RegistryLock own;
  return work(own);
}

// The start of every operation on the held data: the registry lock, when
// the vault has one, held for the whole operation, so operations of two
// processes on one vault take turns; and what the other process made
// durable, merged into the registry before this operation looks at it.
identity::RegistryLock begin_registry_work(StoreState& state, StoreData& data);

// Runs op(Held&) under `hold`, the caller's hold of the store, or with none
// under the store's mutex taken for this operation: its result, or the
// poisoned-store error when an earlier holder unwound. `counted` false is
// for an operation that changes no file of the vault (a listing's registry
// part), so that listings running together need not look at their files
// again.
// Counts its holder among StoreState::waiting until it has the lock.
class WaitingForData {
 public:
  explicit WaitingForData(StoreState& state, bool counted = true)
      : waiting_(counted ? &state.waiting : nullptr) {
    if (waiting_) waiting_->fetch_add(1, std::memory_order_relaxed);
  }
  ~WaitingForData() { arrived(); }
  WaitingForData(const WaitingForData&) = delete;
  WaitingForData& operator=(const WaitingForData&) = delete;
  void arrived() {
    if (waiting_) waiting_->fetch_sub(1, std::memory_order_relaxed);
    waiting_ = nullptr;
  }

 private:
  std::atomic<int>* waiting_;
};

template <class Op>
auto with_held(StoreState& state, StoreHold* hold, Op&& op, bool counted = true)
    -> decltype(op(std::declval<Held&>())) {
  WaitingForData waiting(state, hold == nullptr);
  auto result = with_data(state.data, hold, [&](StoreData& data) {
    waiting.arrived();
    if (counted) ++data.held_operations;
    // An operation made from another one's work runs under the registry
    // lock the outer one took, after its merge: no other process can have
    // written the registry since.
    identity::RegistryLock lock;
    if (data.operations_under_way == 0) {
      OSTREL_ASSERT(data.registry_lock == nullptr);
      lock = begin_registry_work(state, data);
      data.registry_lock = &lock;
    }
    struct UnderWay {
      StoreData& data;
      explicit UnderWay(StoreData& d) : data(d) { ++data.operations_under_way; }
      ~UnderWay() {
        OSTREL_ASSERT(data.operations_under_way > 0);
        if (--data.operations_under_way == 0) data.registry_lock = nullptr;
      }
      UnderWay(const UnderWay&) = delete;
      UnderWay& operator=(const UnderWay&) = delete;
    } under_way(data);
    // Every operation, outer or inner, works in the outer one's hold.
    OSTREL_ASSERT(data.registry_lock != nullptr);
    Held held{state, data};
    return op(held);
  });
  if (!result) return core::fail(poisoned_store());
  return std::move(*result);
}

// Paths inside ".ostrel" and the identity file are never the store's
// documents.
StoreStatus refuse_private(std::string_view rel);

// Edits flush with the ordinary policy, listings and observations with the
// observation policy (a backup holding a legacy registry stays).
// Fingerprints are a cache for recognising files moved outside the
// application: a change of them alone is written with the next identity
// change, when the store closes, or by a flush kFingerprintWriteDelay after
// it, never on its own at once.
inline constexpr std::chrono::seconds kFingerprintWriteDelay{30};
StoreStatus flush_registry(Held& held,
                           identity::FlushPolicy policy = identity::FlushPolicy::Ordinary);
// Writes what flush_registry held back; for closing the store.
StoreStatus flush_registry_now(Held& held);
// Writes the live file whole when the log holds what it lacks or anything
// waits, so the live file alone is the registry (closing the store, the
// quiet period).
StoreStatus fold_registry(Held& held, const identity::IdentityRegistry::GiveWay& give_way = {});

// A record appended to the registry log whose sync is still to come.
struct LogTicket {
  std::uint64_t ticket = 0;
  std::shared_ptr<const FileFd> log;
};
// A listing's flush: flush_registry, except that a record appended to the
// log is synced only by wait_registry_durable, after the store's lock is
// released, so that listings running together share one sync.
StoreResult<std::optional<LogTicket>> flush_registry_deferred(Held& held,
                                                              identity::FlushPolicy policy);
// Outside the store's lock (unless the caller holds the store, `hold`),
// before anything the ticket's record holds is shown: its sync, or after a
// failed one the whole file, as for a failed append.
StoreStatus wait_registry_durable(StoreState& state, StoreHold* hold, const LogTicket& ticket);

// Whether a tracked path still opens, never following a link.
class ScopeProbe final : public identity::PathProbe {
 public:
  explicit ScopeProbe(const VaultScope& scope) : scope_(scope) {}
  StoreResult<bool> present(std::string_view rel) override;

 private:
  const VaultScope& scope_;
};

// A document found by its identity: its path, open parent and status.
struct Located {
  std::string rel;
  ParentDir parent;
  LeafStat stat;
};
// The identity's path, walked without following links, checked to be a
// regular file. Runs no move fence.
StoreResult<Located> locate(Held& held, std::string_view stable_id);
// The same for a path the caller has resolved from the identity already.
StoreResult<Located> locate_rel(Held& held, std::string_view rel);

// At most `budget` bytes of the leaf; over it, read-failed `over_message`.
StoreResult<std::vector<std::uint8_t>> read_bounded(const DirFd& dir, std::string_view leaf,
                                                    std::string_view rel, std::uint64_t budget,
                                                    std::string_view over_message);

// The document's reference with the revision hint of its status now; size
// and time written when asked for.
VaultDocumentObjectRefV1 stat_ref(const DirFd& dir, std::string_view leaf, std::string_view rel,
                                  std::string_view stable_id, std::optional<std::uint64_t>* size,
                                  std::optional<std::uint64_t>* modified);

// A document's text with its hash, as DocumentStore::read answers it
// (reading): refused while a cross-vault move awaits recovery.
StoreResult<VaultDocumentContent> read_document(Held& held, std::string_view stable_id);

// Content hash of a document's current bytes (reading). Runs no move
// fence.
StoreResult<std::string> source_hash_of(Held& held, std::string_view stable_id);

// Finishes or rolls back a property commit an earlier save left half done
// (saves). The caller has checked the move fence.
StoreStatus recover_properties(Held& held);

// Content hash of a listed file (listing), through the cache when its
// inode, size and both times are unchanged since it was last hashed; none
// when it cannot be read or is over the fingerprint budget. The text is the
// cache's own, good until the cache next changes.
std::optional<std::string_view> fingerprint(Held& held, const DirFd& dir, std::string_view name,
                                            std::string_view rel);

// One folder level (listing); `observe` assigns identities to its files.
StoreResult<std::vector<VaultTreeNode>> list_level(Held& held,
                                                   std::optional<std::string_view> sub_path,
                                                   const FileFilter& filter, bool observe);

}  // namespace ostrel::kb
