/*
 * Admits feed effects and shuts them out again when the owner changes. A permit copies the epoch
 * and lease at issue, and each effect compares them with the gate's atomics while holding the
 * effects lock shared. Fence and suspend first flip those atomics and then wait for the exclusive
 * hold, so running effects finish and later ones are refused. The public operations turn
 * exceptions into error replies around their do_ counterparts, which take the transition lock
 * first when they change the owner.
 */
#include "apps/desktop/feeds/gate.hpp"

#include <exception>
#include <utility>

#include "platform/core/clock.hpp"

namespace ostrel::desktop::feeds {
namespace {

std::unexpected<std::string> owner_unavailable() {
  return core::fail(std::string(kOwnerUnavailable));
}
std::unexpected<std::string> generation_unavailable() {
  return core::fail(std::string(kGenerationUnavailable));
}

}  // namespace

std::optional<std::uint64_t> system_millis() {
  const std::int64_t ms = core::unix_millis();
  // A negative time would wrap to a huge unsigned number in the cast below.
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

// ---- effects lock -----------------------------------------------------------

Gate::EffectsLock::EffectsLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // Readers first: nested effects never wait behind a queued owner change.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_READER_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

Gate::EffectsLock::~EffectsLock() { pthread_rwlock_destroy(&lock_); }

// Remembers how many exceptions are in flight now, so that a hold taken during unwinding and
// released normally (1 then, 1 later) does not count as broken.
Gate::EffectsLock::Hold::Hold(EffectsLock* owner)
    : owner_(owner), exceptions_(std::uncaught_exceptions()) {}

// The source loses its owner, so the lock is released once, by the last holder.
Gate::EffectsLock::Hold::Hold(Hold&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}

Gate::EffectsLock::Hold::~Hold() {
  if (!owner_) return;
  // Marked before the unlock, so the next holder already finds the mark. Nothing clears it: from
  // then on shared() and exclusive() both fail.
  if (std::uncaught_exceptions() > exceptions_) owner_->mark_broken();
  pthread_rwlock_unlock(&owner_->lock_);
}

core::Result<Gate::EffectsLock::Hold> Gate::EffectsLock::shared() {
  if (pthread_rwlock_rdlock(&lock_) != 0) return owner_unavailable();
  // Built before the broken check, so the early return releases the lock as well.
  Hold hold(this);
  if (broken_.load(std::memory_order_acquire)) return owner_unavailable();
  return hold;
}

core::Result<Gate::EffectsLock::Hold> Gate::EffectsLock::exclusive() {
  if (pthread_rwlock_wrlock(&lock_) != 0) return owner_unavailable();
  Hold hold(this);
  if (broken_.load(std::memory_order_acquire)) return owner_unavailable();
  return hold;
}

// ---- permits ----------------------------------------------------------------

Permit::Permit(std::shared_ptr<Gate> gate, std::uint64_t epoch, std::uint64_t expires_at)
    : gate_(std::move(gate)), epoch_(epoch), expires_at_(expires_at) {}

Permit::Permit(Permit&& other) noexcept
    : gate_(std::move(other.gate_)), epoch_(other.epoch_), expires_at_(other.expires_at_) {}

Permit::~Permit() {
  // A moved-from permit has no gate and subtracts nothing, which keeps the count at one per live
  // permit.
  if (gate_) gate_->live_permits_.fetch_sub(1, std::memory_order_acq_rel);
}

core::Status<> Permit::current() const {
  if (!gate_) return generation_unavailable();
  return gate_->permit_checks(epoch_, expires_at_);
}

JsonResult Permit::effect(const std::function<JsonResult()>& action) const {
  if (!gate_) return generation_unavailable();
  try {
    auto hold = gate_->effects_.shared();
    if (!hold) return owner_unavailable();
    // Checked under the shared hold: an owner change either shows here already or has to wait
    // until the action returns. A check made before the hold could be out of date by the time the
    // action runs.
    OSTREL_TRY_VOID(current());
    return action();
  } catch (...) {
    // The hold marked the lock broken while it unwound.
    return owner_unavailable();
  }
}

ToolPermit::ToolPermit(Permit permit, std::shared_ptr<std::atomic<bool>> cancelled,
                       std::uint64_t expires_at)
    : permit_(std::move(permit)), cancelled_(std::move(cancelled)), expires_at_(expires_at) {}

core::Status<> ToolPermit::current() const {
  // Cancellation is asked first, so a cancelled job reports that even when the gate is closed too.
  // A null flag means the job cannot be cancelled this way.
  if (cancelled_ && cancelled_->load(std::memory_order_acquire))
    return core::fail(std::string(kAgentCancelled));
  OSTREL_TRY_VOID(permit_.current());
  const auto now = permit_.gate_->clock_();
  if (!now) return core::fail(std::string(kClockUnavailable));
  if (*now >= expires_at_) return core::fail(std::string(kAuthorizationExpired));
  return {};
}

JsonResult ToolPermit::effect(const std::function<JsonResult()>& action) const {
  // The outer effect takes the hold and checks the gate's permit; the inner check adds the cancel
  // flag and the job's own end, also under the hold.
  return permit_.effect([&]() -> JsonResult {
    OSTREL_TRY_VOID(current());
    return action();
  });
}

// ---- gate -------------------------------------------------------------------

Gate::Gate(MillisClock clock) : clock_(std::move(clock)) {}
Gate::~Gate() = default;

std::shared_ptr<Gate> Gate::create(MillisClock clock) {
  return std::shared_ptr<Gate>(new Gate(std::move(clock)));
}

bool Gate::lease_live() const {
  const auto now = clock_();
  // A clock without a reading counts as no lease. The end is exclusive: a lease until 5000 is over
  // at 5000.
  return now && lease_expires_at_.load(std::memory_order_acquire) > *now;
}

bool Gate::blocked() const { return suspended_.load(std::memory_order_acquire) || !lease_live(); }

core::Status<> Gate::permit_checks(std::uint64_t epoch, std::uint64_t expires_at) const {
  if (suspended_.load(std::memory_order_acquire)) return generation_unavailable();
  const auto now = clock_();
  if (!now || lease_expires_at_.load(std::memory_order_acquire) <= *now)
    return generation_unavailable();
  // The lease at issue binds even after a renewal: a permit issued until 1000 fails at 1500
  // although the gate's lease now runs to 2000.
  if (*now >= expires_at) return generation_unavailable();
  if (epoch != epoch_.load(std::memory_order_acquire)) return generation_unavailable();
  return {};
}

bool Gate::matches_binding(std::string_view candidate) {
  if (blocked()) return false;
  try {
    auto binding = binding_.lock();
    if (!binding) return false;
    // The inner dereferences go from the guard to the optional and then to the text, so an absent
    // binding answers false before the text is read.
    return **binding && ***binding == candidate;
  } catch (...) {
    return false;
  }
}

void Gate::break_binding_lock_for_test() {
  if (auto binding = binding_.lock()) binding->poison();
}

core::Result<Permit> Gate::permit() {
  try {
    return do_permit();
  } catch (...) {
    return owner_unavailable();
  }
}

core::Result<Permit> Gate::do_permit() {
  // The binding is replaced or removed only under the exclusive hold, so it cannot vanish while
  // the permit is being made.
  auto hold = effects_.shared();
  if (!hold) return owner_unavailable();
  if (blocked()) return generation_unavailable();
  {
    auto binding = binding_.lock();
    if (!binding) return owner_unavailable();
    if (!**binding) return generation_unavailable();
  }
  // The Permit constructor does not count, so the place is taken here and given back by the
  // destructor.
  live_permits_.fetch_add(1, std::memory_order_acq_rel);
  return Permit(shared_from_this(), epoch_.load(std::memory_order_acquire),
                lease_expires_at_.load(std::memory_order_acquire));
}

core::Status<> Gate::fence() {
  try {
    return do_fence();
  } catch (...) {
    return owner_unavailable();
  }
}

core::Status<> Gate::do_fence() {
  auto transition = transition_.lock();
  if (!transition) return owner_unavailable();
  // Closed before waiting, so new effects are refused while the running ones drain. If a later
  // step fails, the gate stays suspended.
  suspended_.store(true, std::memory_order_release);
  epoch_.fetch_add(1, std::memory_order_acq_rel);
  auto hold = effects_.exclusive();
  if (!hold) return owner_unavailable();
  {
    auto binding = binding_.lock();
    if (!binding) return owner_unavailable();
    // With no binding there is nothing to retire, yet the generation still moves on below.
    std::optional<std::string> taken = std::exchange(**binding, std::nullopt);
    if (taken) {
      auto retired = retired_.lock();
      if (!retired) return owner_unavailable();
      (*retired)->insert(std::move(*taken));
    }
  }
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

core::Status<> Gate::suspend() {
  try {
    return do_suspend();
  } catch (...) {
    return owner_unavailable();
  }
}

core::Status<> Gate::do_suspend() {
  auto transition = transition_.lock();
  if (!transition) return owner_unavailable();
  suspended_.store(true, std::memory_order_release);
  // Activating the same binding again leaves the epoch alone, so this step is what keeps older
  // permits out: one issued at epoch 4 still fails at 5 after the gate reopens.
  epoch_.fetch_add(1, std::memory_order_acq_rel);
  // Waits for the running effects, then lets go at once.
  auto hold = effects_.exclusive();
  if (!hold) return owner_unavailable();
  return {};
}

core::Status<> Gate::activate(const std::string& binding, std::uint64_t lease_expires_at) {
  try {
    return do_activate(binding, lease_expires_at);
  } catch (...) {
    return owner_unavailable();
  }
}

core::Status<> Gate::do_activate(const std::string& binding, std::uint64_t lease_expires_at) {
  auto transition = transition_.lock();
  if (!transition) return owner_unavailable();
  // Renewal of the live binding: nothing but the lease changes, and permits
  // already issued keep the lease they were issued under.
  if (!suspended_.load(std::memory_order_acquire) && lease_live()) {
    bool same = false;
    {
      auto current = binding_.lock();
      if (!current) return owner_unavailable();
      same = **current && ***current == binding;
    }
    // The binding guard is already gone here, since effects comes before binding in the lock
    // order. A shared hold is enough, so a renewal does not wait for running effects.
    if (same) {
      auto hold = effects_.shared();
      if (!hold) return owner_unavailable();
      // The lease may have run out since the first look; it is then not extended, and the caller
      // gets an error.
      if (blocked()) return generation_unavailable();
      lease_expires_at_.store(lease_expires_at, std::memory_order_release);
      return {};
    }
  }
  auto hold = effects_.exclusive();
  if (!hold) return owner_unavailable();
  // Binding, then retired: the order fence takes them in.
  auto current = binding_.lock();
  if (!current) return owner_unavailable();
  auto retired = retired_.lock();
  if (!retired) return owner_unavailable();
  // Asked before anything changes, so a refused binding leaves the current one in place.
  if ((*retired)->contains(binding)) return core::fail(std::string(kGenerationRetired));
  if (**current && ***current == binding) {
    // The same binding after a lapse or a suspend.
    lease_expires_at_.store(lease_expires_at, std::memory_order_release);
    // The epoch and generation stay as they are. After a mere lapse, older permits remain refused
    // because their own lease has passed.
    suspended_.store(false, std::memory_order_release);
    return {};
  }
  // Replacing A with B retires A, so a later activate of A answers "feed_generation_retired".
  if (**current) (*retired)->insert(***current);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  epoch_.fetch_add(1, std::memory_order_acq_rel);
  **current = binding;
  lease_expires_at_.store(lease_expires_at, std::memory_order_release);
  // Opened last: a reader that sees the gate open also sees the new epoch and lease, which are
  // stored before it.
  suspended_.store(false, std::memory_order_release);
  return {};
}

}  // namespace ostrel::desktop::feeds
