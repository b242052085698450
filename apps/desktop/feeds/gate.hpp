#pragma once
// The feed owner gate: the desktop may touch the feed store only while the
// extension runtime has activated the feed application and handed over a
// binding (the compact JSON text of the activation's 7-element array) with a
// lease. The gate holds that binding and lease, issues permits, and lets the
// runtime fence (end the binding for good), suspend (stop until the same
// binding is activated again) or rebind it at any moment.
//
// Every feed effect runs under a permit. A permit is tied to the gate's
// epoch and to the lease that stood when it was issued: a fence, a suspend,
// a rebinding or the end of that lease makes every earlier permit fail at
// once, and fence, suspend and rebinding first wait for the effects that are
// running. Effects hold the `effects` lock shared for their whole run; the
// owner changes take it exclusively. The lock prefers readers, so effects may
// nest (an effect may run another effect of the same or another permit);
// because an owner change flips `suspended` and `epoch` before it asks for
// the exclusive hold, effects that start meanwhile fail their checks and
// leave, and the change is not starved. An owner change must never be asked
// for from inside an effect: it would wait for itself.
//
// Every lock carries a broken mark, set when a holder unwinds through an
// exception; operations that meet one answer "feed_owner_unavailable" and
// `matches_binding` answers false. Lock order: transition, effects, then
// retired or binding (retired may be taken while binding is held).
// `Permit::current` takes no lock.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "contexts/feed/domain/ports.hpp"
#include "platform/core/guarded.hpp"

namespace ostrel::desktop::feeds {

using Json = core::Json;
using JsonResult = feed::JsonResult;

inline constexpr std::string_view kOwnerUnavailable = "feed_owner_unavailable";
inline constexpr std::string_view kGenerationUnavailable = "feed_generation_unavailable";
inline constexpr std::string_view kGenerationRetired = "feed_generation_retired";
inline constexpr std::string_view kAgentCancelled = "feed_agent_cancelled";
inline constexpr std::string_view kClockUnavailable = "feed_clock_unavailable";
inline constexpr std::string_view kAuthorizationExpired = "feed_agent_authorization_expired";

// Unix milliseconds of the wall clock; none when it reads before 1970.
using MillisClock = std::function<std::optional<std::uint64_t>()>;
std::optional<std::uint64_t> system_millis();

class Gate;

// One admission of the current owner binding. Moved, never copied;
// destroying it gives its place in `live_permits` back.
class Permit final : public feed::EffectPermit {
 public:
  Permit(Permit&& other) noexcept;
  Permit& operator=(Permit&&) = delete;
  Permit(const Permit&) = delete;
  ~Permit() override;

  core::Status<> current() const override;
  JsonResult effect(const std::function<JsonResult()>& action) const override;

  std::uint64_t expires_at() const { return expires_at_; }

 private:
  friend class Gate;
  friend class ToolPermit;
  Permit(std::shared_ptr<Gate> gate, std::uint64_t epoch, std::uint64_t expires_at);

  std::shared_ptr<Gate> gate_;
  std::uint64_t epoch_;
  std::uint64_t expires_at_;
};

// The permit of one agent tool job: the gate's permit, the job's cancel
// flag and the end of the job's authorisation.
class ToolPermit final : public feed::EffectPermit {
 public:
  ToolPermit(Permit permit, std::shared_ptr<std::atomic<bool>> cancelled, std::uint64_t expires_at);

  core::Status<> current() const override;
  JsonResult effect(const std::function<JsonResult()>& action) const override;

 private:
  Permit permit_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::uint64_t expires_at_;
};

class Gate : public std::enable_shared_from_this<Gate> {
 public:
  // Binding absent, nothing retired, counters and lease 0, suspended.
  static std::shared_ptr<Gate> create(MillisClock clock = system_millis);
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Installs or renews the binding; "feed_generation_retired" for a binding
  // fenced or replaced before.
  core::Status<> activate(const std::string& binding, std::uint64_t lease_expires_at);
  // Ends the current binding for good, once running effects have returned.
  core::Status<> fence();
  // Stops the owner until the next activate; the binding stays.
  core::Status<> suspend();
  core::Result<Permit> permit();

  bool blocked() const;
  bool matches_binding(std::string_view candidate);

  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  std::uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }
  std::uint64_t live_permits() const { return live_permits_.load(std::memory_order_acquire); }

  // Marks the binding's lock broken, as a holder that unwound would.
  void break_binding_lock_for_test();

 private:
  friend class Permit;
  friend class ToolPermit;
  explicit Gate(MillisClock clock);

  // A reader-writer lock holding no data, with a broken mark.
  class EffectsLock {
   public:
    EffectsLock();
    ~EffectsLock();
    class Hold {
     public:
      Hold(Hold&& other) noexcept;
      Hold& operator=(Hold&&) = delete;
      ~Hold();

     private:
      friend class EffectsLock;
      explicit Hold(EffectsLock* owner);
      EffectsLock* owner_;
      int exceptions_;
    };
    core::Result<Hold> shared();
    core::Result<Hold> exclusive();
    void mark_broken() { broken_.store(true, std::memory_order_release); }

   private:
    pthread_rwlock_t lock_;
    std::atomic<bool> broken_{false};
  };

  bool lease_live() const;
  core::Status<> permit_checks(std::uint64_t epoch, std::uint64_t expires_at) const;
  core::Status<> do_activate(const std::string& binding, std::uint64_t lease_expires_at);
  core::Status<> do_fence();
  core::Status<> do_suspend();
  core::Result<Permit> do_permit();

  static constexpr core::LockRank kTransitionRank{"feed gate", 1, "transition"};
  static constexpr core::LockRank kBindingRank{"feed gate", 2, "binding"};
  static constexpr core::LockRank kRetiredRank{"feed gate", 3, "retired"};
  MillisClock clock_;
  core::Guarded<std::optional<std::string>> binding_{kBindingRank};
  core::Guarded<std::set<std::string, std::less<>>> retired_{kRetiredRank};
  core::Guarded<bool> transition_{kTransitionRank};
  mutable EffectsLock effects_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<std::uint64_t> lease_expires_at_{0};
  std::atomic<std::uint64_t> live_permits_{0};
  std::atomic<bool> suspended_{true};
};

}  // namespace ostrel::desktop::feeds
