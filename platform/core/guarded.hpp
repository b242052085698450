#pragma once
// A mutex-protected value that marks itself poisoned when a holder unwinds
// through an exception, so "lock poisoned" failure paths are real rather
// than theoretical. Lock returns an error instead of a guard once poisoned.
// A value whose lock belongs to a documented lock order is made with its
// `LockRank` (lock_rank.hpp), and the order is checked where checks are
// built in.
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/core/invariant.hpp"
#include "platform/core/lock_rank.hpp"
#include "platform/core/result.hpp"

namespace ostrel::core {

inline constexpr std::string_view kPoisonedLock = "lock poisoned";

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      if (owner_->rank_.ranked()) lock_ranks::released(owner_->rank_);
    }
    // A moved-from guard holds nothing.
    T& operator*() const {
      OSTREL_ASSERT(owner_ != nullptr);
      return owner_->value_;
    }
    T* operator->() const {
      OSTREL_ASSERT(owner_ != nullptr);
      return &owner_->value_;
    }
    // Marks the value poisoned explicitly (a holder that found it torn).
    void poison() {
      OSTREL_ASSERT(owner_ != nullptr);
      owner_->poisoned_ = true;
    }

   private:
    friend class Guarded;
    explicit Lock(Guarded* owner)
        : owner_(owner), lock_(waited(owner)), exceptions_(std::uncaught_exceptions()) {
      if (owner_->rank_.ranked()) lock_ranks::acquired(owner_->rank_);
    }
    Lock(Guarded* owner, std::try_to_lock_t)
        : owner_(owner),
          lock_(owner->mutex_, std::try_to_lock),
          exceptions_(std::uncaught_exceptions()) {
      if (lock_.owns_lock() && owner_->rank_.ranked()) lock_ranks::acquired(owner_->rank_);
    }
    static std::unique_lock<std::mutex> waited(Guarded* owner) {
      if (owner->rank_.ranked()) lock_ranks::before_wait(owner->rank_);
      return std::unique_lock<std::mutex>(owner->mutex_);
    }
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Guarded(LockRank rank) : rank_(rank) {}
  template <class... Args>
  Guarded(LockRank rank, std::in_place_t, Args&&... args)
      : rank_(rank), value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // The guard, or kPoisonedLock if an earlier holder unwound.
  Result<Lock> lock() {
    Lock guard(this);
    if (poisoned_) return fail(std::string(kPoisonedLock));
    return guard;
  }

  // The guard without waiting: none while another thread holds it.
  Result<std::optional<Lock>> try_lock() {
    Lock guard(this, std::try_to_lock);
    if (!guard.lock_.owns_lock()) {
      guard.owner_ = nullptr;  // nothing held: nothing to give up
      return std::optional<Lock>();
    }
    if (poisoned_) return fail(std::string(kPoisonedLock));
    return std::optional<Lock>(std::move(guard));
  }

  // Runs fn under the lock; fn's result, or the poisoned error.
  template <class Fn>
  auto with(Fn&& fn) -> Result<decltype(fn(std::declval<T&>()))> {
    auto guard = lock();
    if (!guard) return fail(guard.error());
    if constexpr (std::is_void_v<decltype(fn(std::declval<T&>()))>) {
      fn(**guard);
      return {};
    } else {
      return fn(**guard);
    }
  }

  bool poisoned() const {
    std::lock_guard guard(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  const LockRank rank_{};
  bool poisoned_ = false;  // Written and read only under mutex_.
  T value_{};
};

}  // namespace ostrel::core
