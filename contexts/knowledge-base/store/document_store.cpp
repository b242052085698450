// The store as a handle: opening, the flags and identities it answers
// without touching documents, and the listeners told after a change.
#include "contexts/knowledge-base/store/document_store.hpp"

#include <exception>
#include <future>
#include <system_error>
#include <utility>

#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/store/store_state.hpp"
#include "contexts/knowledge-base/vault_fs/temporary_sweep.hpp"
#include "contexts/knowledge-base/vault_fs/text.hpp"
#include "platform/core/invariant.hpp"
#include "platform/core/text.hpp"

namespace ostrel::kb {

DocumentStore::DocumentStore(std::unique_ptr<StoreState> state)
    : owned_(std::move(state)), state_(owned_.get()) {
  owned_->owner = this;
}

DocumentStore::DocumentStore(StoreState& state, std::unique_ptr<StoreHold> held)
    : state_(&state), held_(std::move(held)) {}

DocumentStore::~DocumentStore() {
  if (!owned_) return;
  owned_->fold.stop();
  // What the log holds and the fingerprint changes held back by the last
  // flushes: the vault is left with its live file complete.
  (void)with_held(*owned_, nullptr, [](Held& held) { return fold_registry(held); });
}

StoreResult<std::unique_ptr<DocumentStore>> DocumentStore::open(std::string_view root,
                                                                StoreListeners listeners) {
  auto scope = OSTREL_TRY(VaultScope::bind(root));
  // What a crashed writer left would otherwise stay beside its note for good.
  // The sweep reads every folder and the load only the registry's own files,
  // none of which a sweep removes: on a large vault they take about as long
  // as each other, so they run together. What the sweep read of each folder
  // spares the first listing of it reading the folder again.
  SweptListings listings;
  std::future<std::size_t> swept;
  try {
    swept = std::async(std::launch::async, [&scope, &listings] {
      return sweep_dead_temporaries(scope, kSweepFolderLimit, &listings);
    });
  } catch (const std::system_error&) {
    (void)sweep_dead_temporaries(scope, kSweepFolderLimit, &listings);
  }
  auto identity = identity::IdentityRegistry::load(scope);
  if (swept.valid()) (void)swept.get();
  if (!identity) return core::fail(std::move(identity).error());
  auto state = std::make_unique<StoreState>(std::move(scope), std::string(root),
                                            std::move(*identity), std::move(listeners));
  (void)state->swept.with([&](SweptListings& kept) { kept = std::move(listings); });
  return std::unique_ptr<DocumentStore>(new DocumentStore(std::move(state)));
}

DocumentStore::Hold::Hold(StoreState& state, std::unique_ptr<StoreHold> hold)
    : held_(new DocumentStore(state, std::move(hold))), store_(held_.get()) {}

DocumentStore::Hold::Hold(Hold&& other) noexcept = default;

// The held handle's lock, released as the handle goes, poisons the store
// when the hold unwinds. What the hold's operations changed is posted
// while the lock is still held, so change sets queue in commit order, and
// delivered after it; a hold that unwinds leaves its set queued for the
// next delivery.
DocumentStore::Hold::~Hold() {
  if (!held_) return;
  // A hold that is not nested owns a held handle with its lock.
  OSTREL_ASSERT(held_->held_ != nullptr);
  StoreState& state = *held_->state_;
  const bool changed = !held_->held_->changes.empty();
  if (changed) state.outbox.post(std::move(held_->held_->changes));
  held_.reset();
  if (changed && std::uncaught_exceptions() == 0)
    state.outbox.deliver(state.listeners, *state.owner);
}

StoreNotices DocumentStore::notices() const { return StoreNotices(*state_, held_lock()); }

void DocumentStore::deliver_changes() {
  if (held_) return;
  state_->outbox.deliver(state_->listeners, *state_->owner);
}

void DocumentStore::after_changes(std::function<void(DocumentStore&)> work) {
  StoreChange change;
  change.kind = StoreChange::Kind::Work;
  change.work = std::move(work);
  notices().post(std::move(change));
}

StoreResult<DocumentStore::Hold> DocumentStore::hold() {
  if (held_) {
    if (held_->unwound) return core::fail(poisoned_store());
    return Hold(*this);
  }
  WaitingForData waiting(*state_);
  auto lock = state_->data.lock();
  waiting.arrived();
  if (!lock) return core::fail(poisoned_store());
  return Hold(*state_, std::make_unique<StoreHold>(StoreHold{std::move(*lock)}));
}

StoreResult<std::optional<DocumentStore::Hold>> DocumentStore::try_hold() {
  if (held_) return std::optional<Hold>(OSTREL_TRY(hold()));
  auto lock = state_->data.try_lock();
  if (!lock) return core::fail(poisoned_store());
  if (!*lock) return std::optional<Hold>();
  return std::optional<Hold>(
      Hold(*state_, std::make_unique<StoreHold>(StoreHold{std::move(**lock)})));
}

StoreResult<bool> DocumentStore::is_bound_to(std::string_view root) const {
  return state_->scope.is_same_root(root);
}

bool DocumentStore::holds(std::string_view stable_id) {
  auto held = with_held(
      *state_, held_lock(),
      [&](Held& h) -> StoreResult<bool> {
        return h.data.identity.require_rel(stable_id).has_value();
      },
      false);
  return held && *held;
}

bool DocumentStore::run_if_issued(std::string_view stable_id,
                                  const std::function<void(DocumentStore&)>& work) {
  // work's calls go through a held handle, which takes no lock of its own.
  if (!held_) {
    auto held = hold();
    return held && held->store().run_if_issued(stable_id, work);
  }
  auto ran = with_held(
      *state_, held_lock(),
      [&](Held& h) -> StoreResult<bool> {
        if (!h.data.identity.require_rel(stable_id)) return false;
        work(*this);
        return true;
      },
      false);
  return ran && *ran;
}

bool DocumentStore::wait_registry_quiet(std::chrono::milliseconds timeout) {
  return state_->fold.wait_settled(timeout);
}

bool DocumentStore::set_show_hidden(bool flag) {
  state_->show_hidden.store(flag, std::memory_order_relaxed);
  return flag;
}

bool DocumentStore::show_hidden() const {
  return state_->show_hidden.load(std::memory_order_relaxed);
}

const std::string& DocumentStore::root() const { return state_->root; }

const VaultScope& DocumentStore::scope() const { return state_->scope; }

std::string DocumentStore::vault_instance_id() {
  auto id = with_data(state_->data, held_lock(),
                      [](StoreData& data) { return data.identity.vault_instance_id(); });
  return id ? std::move(*id) : std::string();
}

StoreSaves DocumentStore::saves() const { return StoreSaves(*state_, held_lock()); }

StoreCreation DocumentStore::creation() const { return StoreCreation(*state_, held_lock()); }

StoreDrafts DocumentStore::drafts() const { return StoreDrafts(*state_, held_lock()); }

StoreStructure DocumentStore::structure() const { return StoreStructure(*state_, held_lock()); }

StoreTrash DocumentStore::trash() const { return StoreTrash(*state_, held_lock()); }

}  // namespace ostrel::kb
