#pragma once
// The native account session of the process: the in-memory state behind one
// FIFO lock, the optional remembering of the session in the keychain, the
// session generation with its change event, and the parameter and token
// checks every account operation shares.
//
// Every account operation takes the lock for its whole run, network
// requests included, so account operations run one at a time. A waiter is
// a queued continuation, not a parked thread: the command that waits has
// handed back its pool thread and keeps only its reply handle, and the
// holder's release hands the lock and the continuation to the pool. The
// generation is the one value read without the lock: an operation reads it
// when it starts and checks it again after every wait.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "apps/desktop/accounts/account_config.hpp"
#include "apps/desktop/accounts/account_request.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"
#include "platform/credentials/keychain.hpp"
#include "platform/webview/executor.hpp"

namespace ostrel::desktop::accounts {

inline constexpr std::string_view kSessionServiceSuffix = ".account-session-v2";
inline constexpr std::string_view kPasswordServiceSuffix = ".remembered-password-v1";
inline constexpr std::string_view kSessionHandle = "c5c164af-ec1d-4d6b-85d8-4450487b47bb";
inline constexpr std::uint64_t kRememberWindowSeconds = 2'592'000;
inline constexpr std::size_t kTokenBytes = 47;
// The account service's token and proof prefixes.
inline constexpr std::string_view kAccessTokenPrefix = "oat_";
inline constexpr std::string_view kRefreshTokenPrefix = "ort_";
inline constexpr std::string_view kProofPrefix = "opf_";

inline constexpr std::string_view kContextChanged = "ACCOUNT_SESSION_CONTEXT_CHANGED";
inline constexpr std::string_view kEnvironmentMismatch = "account_environment_mismatch";
inline constexpr std::string_view kSessionRequired = "session_required";
inline constexpr std::string_view kCredentialUnavailable = "credential_unavailable";
inline constexpr std::string_view kAccessContextEvent = "ostrel-account-access-context";

// The two tokens of a session; wiped when released.
struct Tokens {
  std::string access_token;
  std::string refresh_token;
  Tokens() = default;
  Tokens(std::string access, std::string refresh)
      : access_token(std::move(access)), refresh_token(std::move(refresh)) {}
  Tokens(const Tokens&) = default;
  Tokens(Tokens&&) noexcept = default;
  Tokens& operator=(const Tokens&) = default;
  Tokens& operator=(Tokens&&) noexcept = default;
  ~Tokens();
  // From an object with both keys (others ignored); none otherwise.
  static std::optional<Tokens> from_json(const core::OrderedJson& value);
};

struct Flow {
  std::string proof;
  std::string kind;  // "email_update" or "password_reset"
};

struct State {
  std::optional<std::uint64_t> remember_until;
  std::optional<Tokens> tokens;
  std::map<std::string, Flow> flows;
  bool loaded = false;
};

// Overwrites every string of a JSON value with zeros (values that carried a
// secret, before they are dropped).
void wipe_json(core::OrderedJson& value);
void wipe_json(core::Json& value);

// "command refused: shutting down": a waiter the pool can no longer run.
inline constexpr std::string_view kLockRefusedText = "command refused: shutting down";

// A lock served in arrival order whose waiters hold no thread. A free lock
// runs its waiter at once on the acquiring thread; otherwise the waiter is
// queued and, when its turn comes, run on the executor with the lock
// already its own. A waiter the executor refuses (shutting down), or one
// still queued when the lock is destroyed, is run with kLockRefusedText and
// no permit.
class SessionLock {
  struct Queue;

 public:
  // The held lock; released when destroyed (or by release()).
  class Permit {
   public:
    Permit() = default;  // holds nothing
    Permit(Permit&& other) noexcept : queue_(std::move(other.queue_)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release();

   private:
    friend class SessionLock;
    explicit Permit(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<Queue> queue_;
  };
  using Waiter = std::function<void(core::Result<Permit, std::string>)>;

  explicit SessionLock(std::shared_ptr<webview::Executor> executor);
  ~SessionLock();
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

  void acquire(Waiter waiter);
  // Waiters queued behind the holder.
  std::size_t waiting() const;

 private:
  // The queue outlives the lock while a permit or a handed-over waiter
  // still refers to it.
  struct Queue {
    std::shared_ptr<webview::Executor> executor;
    mutable std::mutex mutex;
    bool held = false;
    bool closed = false;
    std::deque<Waiter> waiters;
  };
  static void hand_over(const std::shared_ptr<Queue>& queue);
  std::shared_ptr<Queue> queue_;
};

// `account_native`: the session state and generation of one process.
class AccountNative {
 public:
  // Waiters for the session lock resume on `executor` (the application's
  // pool); without one the session keeps a pool of its own. Outlives every
  // operation queued on its lock: a waiter still queued when it goes is
  // refused.
  explicit AccountNative(std::string identifier,
                         std::shared_ptr<webview::Executor> executor = nullptr);

  const std::string& identifier() const { return identifier_; }
  credentials::Keychain keychain() const;
  credentials::Keychain password_store() const;

  // Called with each new generation; set once the application runs.
  void set_announcer(std::function<void(std::uint64_t revision)> announce);

  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // Adds one to the generation and announces it; the new value.
  std::uint64_t changed();
  // "ACCOUNT_SESSION_CONTEXT_CHANGED" once the generation moved past `generation`.
  core::Status<std::string> current(std::uint64_t generation) const;

  // The state while the lock is held.
  class Locked {
   public:
    Locked(AccountNative& native, SessionLock::Permit permit)
        : native_(native), permit_(std::move(permit)) {}
    State& state() { return native_.state_; }
    void release() { permit_.release(); }

   private:
    AccountNative& native_;
    SessionLock::Permit permit_;
  };

  // Runs `next` with the state once the lock is this caller's: at once on
  // this thread when it is free, else on the pool after every earlier
  // holder; with kLockRefusedText when it can no longer be served.
  void when_locked(std::function<void(core::Result<Locked, std::string>)> next);

  // Waits on the calling thread for the lock (tools and tests that inspect
  // the state; operations use when_locked).
  Locked lock();

  // Waiters queued behind the current holder.
  std::size_t lock_waiters() const { return lock_.waiting(); }

 private:
  std::string identifier_;
  std::atomic<std::uint64_t> generation_{0};
  std::mutex announce_mutex_;
  std::function<void(std::uint64_t)> announce_;
  State state_;
  SessionLock lock_;  // last: refuses its waiters while the state still exists
};

// Where an account operation's result goes.
using JsonDone = std::function<void(core::Result<core::OrderedJson>)>;

// Runs `work` on the state under the session lock and hands its result to
// `done` once the lock is released again, so the next waiter already runs
// while the answer goes out. Anything thrown answers
// "account_service_unavailable".
template <class T>
void under_session_lock(AccountNative& native,
                        std::function<core::Result<T, std::string>(State& state)> work,
                        std::function<void(core::Result<T, std::string>)> done) {
  native.when_locked([work = std::move(work), done = std::move(done)](
                         core::Result<AccountNative::Locked, std::string> locked) {
    core::Result<T, std::string> result = core::fail(std::string(kServiceUnavailable));
    if (!locked) {
      result = core::fail(std::move(locked).error());
    } else {
      try {
        result = work(locked->state());
      } catch (...) {
        result = core::fail(std::string(kServiceUnavailable));
      }
      locked->release();
    }
    done(std::move(result));
  });
}

// Whole seconds since the epoch; 0 when the clock reads earlier.
std::uint64_t now_seconds();

// "invalid_account_response" unless both tokens have their form.
core::Status<std::string> validate_tokens(const Tokens& tokens);

// The string member `key` of an object (at most `max` bytes, else
// "invalid_account_operation"); "" for a missing or non-string member.
core::Result<std::string> field(const core::Json& params, std::string_view key, std::size_t max);

// A JSON integer from 0 to 2^64 - 1 (never a number with a fraction or an
// exponent); none for anything else.
std::optional<std::uint64_t> json_unsigned(const core::Json& value);

struct Binding {
  std::string environment;
  std::string api_base;
};

core::Status<std::string> load_bound(State& state, const credentials::Keychain& keychain,
                                     std::string_view environment, std::string_view api_base);
core::Status<std::string> load(State& state, const AccountNative& native,
                               const RuntimeConfig& configuration);
core::Status<std::string> save(State& state, const AccountNative& native,
                               const RuntimeConfig& configuration, Tokens tokens);
// The tokens that were loaded (only with a binding), after clearing state
// and keychain item.
core::Result<std::optional<Tokens>> clear_local(State& state, const credentials::Keychain& keychain,
                                                const std::optional<Binding>& binding);
// The session of the state ends: tokens none, keychain item removed (a
// failure ignored), the change announced. remember_until and flows stay.
void end_session(State& state, AccountNative& native);

}  // namespace ostrel::desktop::accounts
