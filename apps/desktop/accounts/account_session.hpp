#pragma once
// The native account session of the process: the in-memory state behind one
// FIFO lock, the optional remembering of the session in the keychain, the
// session generation with its change event, and the parameter and token
// checks every account operation shares.
//
// Every account operation takes the lock for its whole run, network
// requests included, so account operations run one at a time. Command
// bodies already run on pool threads that the dispatcher waits on, so a
// waiter parks its own pool thread (the pool grows) and never the main
// loop. The generation is the one value read without the lock: an
// operation reads it when it starts and checks it again after every wait.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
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

// A lock served in arrival order.
class FifoLock {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// `account_native`: the session state and generation of one process.
class AccountNative {
 public:
  explicit AccountNative(std::string identifier);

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
    explicit Locked(AccountNative& native) : native_(native), hold_(native.lock_) {}
    State& state() { return native_.state_; }

   private:
    AccountNative& native_;
    std::unique_lock<FifoLock> hold_;
  };
  Locked lock() { return Locked(*this); }

 private:
  std::string identifier_;
  std::atomic<std::uint64_t> generation_{0};
  std::mutex announce_mutex_;
  std::function<void(std::uint64_t)> announce_;
  FifoLock lock_;
  State state_;
};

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
