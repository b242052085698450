/*
 * Holds the native account session: the lock that serialises operations, the tokens in memory,
 * their keychain record and the generation that tells an old session context from a new one. An
 * operation gets the lock through when_locked or lock, then reads and changes State through load,
 * save and clear_local. Those functions take no lock themselves, so they must be called while it
 * is held. Tokens reach State only after their form is checked, and token text is overwritten
 * before its memory is let go.
 */
#include "apps/desktop/accounts/account_session.hpp"

#include <chrono>
#include <future>
#include <limits>

#include "platform/core/clock.hpp"
#include "platform/core/text.hpp"
#include "platform/credentials/secret.hpp"

namespace ostrel::desktop::accounts {
namespace {

namespace cr = ostrel::credentials;

std::string code_of(cr::CredentialError error) { return std::string(cr::error_code(error)); }

void wipe_text(std::string& text) {
  cr::wipe(text.data(), text.size());
  text.clear();
}

// Walks objects and arrays down to their strings and wipes each one. Member names, numbers and
// booleans stay as they are.
template <class J>
void wipe_value(J& value) {
  if (value.is_string()) {
    wipe_text(value.template get_ref<std::string&>());
  } else if (value.is_object() || value.is_array()) {
    for (auto& child : value) wipe_value(child);
  }
}

bool url_safe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The length covers the whole token, prefix included; what follows the prefix must be letters,
// digits, '-' or '_'.
bool token_form(std::string_view token, std::string_view prefix) {
  if (token.size() != kTokenBytes || !token.starts_with(prefix)) return false;
  for (char c : token.substr(prefix.size()))
    if (!url_safe(c)) return false;
  return true;
}

// Stays at the maximum instead of wrapping: UINT64_MAX - 1 plus 5 gives UINT64_MAX. A wrapped sum
// would make a valid deadline look too far ahead.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// A keychain record once read. The environment and API base tie the tokens to the service they
// were issued for, and load_bound compares both.
struct StoredRecord {
  std::string environment;
  std::string api_base;
  Tokens tokens;
  std::optional<std::uint64_t> remember_until;
};

// All or nothing: one missing or mistyped member gives nullopt. The parsed tree is wiped on both
// outcomes, because it holds its own copies of the tokens.
std::optional<StoredRecord> parse_stored(std::string_view text) {
  if (!core::is_valid_utf8(text)) return std::nullopt;
  auto parsed = core::parse_ordered_json(text);
  if (!parsed) return std::nullopt;
  std::optional<StoredRecord> out;
  if (parsed->is_object()) {
    auto environment = parsed->find("environment");
    auto api_base = parsed->find("api_base");
    auto tokens = parsed->find("tokens");
    auto remember = parsed->find("remember_until");
    std::optional<Tokens> pair;
    if (tokens != parsed->end()) pair = Tokens::from_json(*tokens);
    // An absent or null deadline is accepted here; load_bound then treats such a record as stale.
    // A negative or non-integer one makes the record unreadable.
    const bool remember_ok = remember == parsed->end() || remember->is_null() ||
                             remember->is_number_unsigned() ||
                             (remember->is_number_integer() && remember->get<std::int64_t>() >= 0);
    if (environment != parsed->end() && environment->is_string() && api_base != parsed->end() &&
        api_base->is_string() && pair && remember_ok) {
      out.emplace();
      out->environment = environment->get<std::string>();
      out->api_base = api_base->get<std::string>();
      out->tokens = std::move(*pair);
      if (remember != parsed->end() && !remember->is_null())
        out->remember_until = remember->get<std::uint64_t>();
    }
  }
  wipe_json(*parsed);
  return out;
}

}  // namespace

Tokens::~Tokens() {
  wipe_text(access_token);
  wipe_text(refresh_token);
}

// Checks only that both members are strings; prefix and length are left to validate_tokens.
std::optional<Tokens> Tokens::from_json(const core::OrderedJson& value) {
  if (!value.is_object()) return std::nullopt;
  auto access = value.find("access_token");
  auto refresh = value.find("refresh_token");
  if (access == value.end() || refresh == value.end() || !access->is_string() ||
      !refresh->is_string())
    return std::nullopt;
  return Tokens(access->get<std::string>(), refresh->get<std::string>());
}

void wipe_json(core::OrderedJson& value) { wipe_value(value); }
void wipe_json(core::Json& value) { wipe_value(value); }

// Lets go of the lock this permit already holds before taking over the other's. The self-check
// keeps an assignment to itself from giving the lock away.
SessionLock::Permit& SessionLock::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

void SessionLock::Permit::release() {
  // Moving the pointer out first leaves the permit empty, so a second release does nothing and the
  // lock is handed over once.
  if (auto queue = std::move(queue_)) hand_over(queue);
}

// The queue is shared with the permits, so a permit released after the lock is gone still has a
// valid queue to work on.
SessionLock::SessionLock(std::shared_ptr<webview::Executor> executor)
    : queue_(std::make_shared<Queue>()) {
  queue_->executor = executor ? std::move(executor) : webview::make_thread_pool();
}

SessionLock::~SessionLock() {
  std::deque<Waiter> refused;
  {
    std::lock_guard hold(queue_->mutex);
    queue_->closed = true;
    // Waiters are taken out under the mutex but called after it, since a waiter may call back into
    // the lock. Each gets a refusal and is not silently dropped.
    refused.swap(queue_->waiters);
  }
  for (auto& waiter : refused) waiter(core::fail(std::string(kLockRefusedText)));
}

// Runs the waiter at once on the calling thread when the lock is free, otherwise queues it. The
// caller must be ready for both, and the waiter is called outside the mutex in either case.
void SessionLock::acquire(Waiter waiter) {
  bool refused = false;
  {
    std::lock_guard hold(queue_->mutex);
    if (queue_->closed) {
      refused = true;  // only while the lock is being destroyed
    } else if (queue_->held) {
      queue_->waiters.push_back(std::move(waiter));
      return;
    } else {
      queue_->held = true;
    }
  }
  if (refused) {
    waiter(core::fail(std::string(kLockRefusedText)));
    return;
  }
  waiter(Permit(queue_));
}

// Counts those in the queue, not the holder.
std::size_t SessionLock::waiting() const {
  std::lock_guard hold(queue_->mutex);
  return queue_->waiters.size();
}

// The holder let go: the lock passes straight to the next waiter (it is
// never seen free in between, so arrival order holds), whose continuation
// the executor runs.
void SessionLock::hand_over(const std::shared_ptr<Queue>& queue) {
  for (;;) {
    // Shared between the posted task and this loop, so the waiter can still be called here with a
    // refusal if the executor does not accept the task.
    auto next = std::make_shared<Waiter>();
    {
      std::lock_guard hold(queue->mutex);
      // held turns false only here, when nobody is left to take over. While waiters remain it
      // stays true, so a newcomer in acquire queues behind them.
      if (queue->waiters.empty() || queue->closed) {
        queue->held = false;
        return;
      }
      *next = std::move(queue->waiters.front());
      queue->waiters.pop_front();
    }
    // An accepted task ends the loop, as the permit it creates hands the lock on later. If the
    // task is refused, the waiter is told and the loop tries the next one, so the lock does not
    // stay held by nobody.
    if (queue->executor->post([queue, next] { (*next)(Permit(queue)); })) return;
    (*next)(core::fail(std::string(kLockRefusedText)));
  }
}

AccountNative::AccountNative(std::string identifier, std::shared_ptr<webview::Executor> executor)
    : identifier_(std::move(identifier)), lock_(std::move(executor)) {}

// this is captured as a bare pointer, so the caller must keep the session alive until next has
// run. A refusal reaches next as an error and without access to the state.
void AccountNative::when_locked(std::function<void(core::Result<Locked, std::string>)> next) {
  lock_.acquire(
      [this, next = std::move(next)](core::Result<SessionLock::Permit, std::string> permit) {
        if (!permit) {
          next(core::fail(std::move(permit).error()));
          return;
        }
        next(Locked(*this, std::move(*permit)));
      });
}

// The blocking form: the thread sleeps until its turn comes. A thread that already holds the lock
// must not call it, because it would wait for itself.
AccountNative::Locked AccountNative::lock() {
  std::promise<core::Result<SessionLock::Permit, std::string>> granted;
  auto answer = granted.get_future();
  lock_.acquire([&granted](core::Result<SessionLock::Permit, std::string> permit) {
    granted.set_value(std::move(permit));
  });
  auto permit = answer.get();
  // A refused lock (only while the session is being destroyed) has nothing to guard.
  return Locked(*this, permit ? std::move(*permit) : SessionLock::Permit());
}

// Session and password store use different service names under one identifier, so removing a
// session record does not touch a saved password.
cr::Keychain AccountNative::keychain() const {
  return cr::Keychain::system(identifier_ + std::string(kSessionServiceSuffix));
}
cr::Keychain AccountNative::password_store() const {
  return cr::Keychain::system(identifier_ + std::string(kPasswordServiceSuffix));
}

void AccountNative::set_announcer(std::function<void(std::uint64_t)> announce) {
  std::lock_guard hold(announce_mutex_);
  announce_ = std::move(announce);
}

// Marks the session context as changed and tells the announcer. Work that began under an earlier
// generation can then be recognised by current().
std::uint64_t AccountNative::changed() {
  const std::uint64_t revision = generation_.fetch_add(1, std::memory_order_seq_cst) + 1;
  std::function<void(std::uint64_t)> announce;
  {
    std::lock_guard hold(announce_mutex_);
    // Copied out so the callback runs without the mutex; it may then call set_announcer without
    // blocking itself.
    announce = announce_;
  }
  if (announce) {
    try {
      announce(revision);
    } catch (...) {  // a failure to announce changes nothing
    }
  }
  return revision;
}

// An operation passes the generation it started with. If it began at 4 and changed() has since
// moved to 5, current(4) fails with kContextChanged.
core::Status<std::string> AccountNative::current(std::uint64_t generation) const {
  if (this->generation() != generation) return core::fail(std::string(kContextChanged));
  return {};
}

std::uint64_t now_seconds() { return core::unix_seconds_unsigned(); }

core::Status<std::string> validate_tokens(const Tokens& tokens) {
  if (!token_form(tokens.access_token, kAccessTokenPrefix) ||
      !token_form(tokens.refresh_token, kRefreshTokenPrefix))
    return core::fail(std::string(kInvalidResponse));
  return {};
}

// A missing or non-string member, or params that are no object, gives an empty string and not an
// error, so callers must handle empty themselves. Only text over max bytes fails.
core::Result<std::string> field(const core::Json& params, std::string_view key, std::size_t max) {
  if (!params.is_object()) return std::string();
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::string();
  const auto& text = it->get_ref<const std::string&>();
  if (text.size() > max) return core::fail(std::string("invalid_account_operation"));
  return text;
}

// The same number may be stored as signed or unsigned, depending on how the value was made, so
// both are accepted. Negative and fractional numbers give nullopt.
std::optional<std::uint64_t> json_unsigned(const core::Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// Brings the keychain record into State at most once per session, and checks the deadline on every
// call. Success does not mean signed in: with no record, or a stale one, tokens stays empty.
core::Status<std::string> load_bound(State& state, const cr::Keychain& keychain,
                                     std::string_view environment, std::string_view api_base) {
  // Comes before the loaded shortcut, so a session held in memory expires too. The deadline second
  // itself is already too late: with 1000 stored, 999 is valid and 1000 is not.
  if (state.remember_until && *state.remember_until <= now_seconds()) {
    state.tokens.reset();
    state.remember_until.reset();
    state.flows.clear();
    // Set before the removal, so the record is not read again by this State even if the keychain
    // refuses to remove it.
    state.loaded = true;
    auto removed = keychain.remove(kSessionHandle);
    if (!removed) return core::fail(code_of(removed.error()));
    return core::fail(std::string(kSessionExpired));
  }
  if (state.loaded) return {};
  auto record = keychain.with_optional_secret(
      kSessionHandle,
      [](std::optional<std::string_view> secret) -> std::optional<std::optional<StoredRecord>> {
        if (!secret) return std::nullopt;  // no item
        return parse_stored(*secret);
      });
  if (!record) return core::fail(code_of(record.error()));
  // Two layers of optional: the outer one is empty when there is no item, the inner one when the
  // item could not be read as a record. Only the first counts as loaded.
  if (!*record) {
    state.loaded = true;
    return {};
  }
  if (!**record) return core::fail(std::string(kCredentialUnavailable));
  StoredRecord& stored = ***record;
  // The record is left in place and loaded stays false, so a later call with the matching
  // environment can still use it.
  if (stored.environment != environment || stored.api_base != api_base)
    return core::fail(std::string(kEnvironmentMismatch));
  const std::uint64_t now = now_seconds();
  // The deadline must lie ahead, but by no more than the window: at 1000 with a window of 500,
  // stored values from 1001 to 1500 pass. One beyond that does not come from a normal save, or the
  // clock has moved back.
  if (stored.remember_until && now < *stored.remember_until &&
      *stored.remember_until <= saturating_add(now, kRememberWindowSeconds)) {
    // Fails before State is touched, so badly formed tokens leave it as it was.
    OSTREL_TRY_VOID(validate_tokens(stored.tokens));
    state.remember_until = stored.remember_until;
    state.tokens = std::move(stored.tokens);
    state.loaded = true;
    return {};
  }
  // Without a usable deadline the record is removed and the call succeeds with no tokens. If the
  // removal fails, loaded stays false and the next call tries again.
  auto removed = keychain.remove(kSessionHandle);
  if (!removed) return core::fail(code_of(removed.error()));
  state.loaded = true;
  return {};
}

core::Status<std::string> load(State& state, const AccountNative& native,
                               const RuntimeConfig& configuration) {
  return load_bound(state, native.keychain(), configuration.environment,
                    configuration.api_base_text);
}

// Stores new tokens in the keychain and then in State, in that order, so a failed write leaves the
// previous tokens in memory. It does not set a deadline; remember_until must already be in State
// if the session is to be remembered.
core::Status<std::string> save(State& state, const AccountNative& native,
                               const RuntimeConfig& configuration, Tokens tokens) {
  OSTREL_TRY_VOID(validate_tokens(tokens));
  const auto keychain = native.keychain();
  // Without a deadline the session lives in memory only, and an older record is removed so it
  // cannot come back at the next start.
  if (!state.remember_until) {
    auto removed = keychain.remove(kSessionHandle);
    if (!removed) return core::fail(code_of(removed.error()));
  } else if (*state.remember_until <= now_seconds()) {
    state.tokens.reset();
    state.remember_until.reset();
    auto removed = keychain.remove(kSessionHandle);
    if (!removed) return core::fail(code_of(removed.error()));
    return core::fail(std::string(kSessionExpired));
  } else {
    core::OrderedJson record = core::OrderedJson::object();
    record["environment"] = configuration.environment;
    record["api_base"] = configuration.api_base_text;
    record["tokens"] = core::OrderedJson::object();
    record["tokens"]["access_token"] = tokens.access_token;
    record["tokens"]["refresh_token"] = tokens.refresh_token;
    record["remember_until"] = *state.remember_until;
    auto text = core::dump_compact(record);
    // The tree and, below, the text each hold a copy of both tokens, so both are wiped, also when
    // the text could not be made or written.
    wipe_json(record);
    if (!text) return core::fail(std::string(kCredentialUnavailable));
    auto written = keychain.replace(kSessionHandle, *text);
    wipe_text(*text);
    if (!written) return core::fail(code_of(written.error()));
  }
  state.loaded = true;
  state.tokens = std::move(tokens);
  return {};
}

// Forgets the session and hands back the tokens it held, if a binding was given and they could be
// loaded. A failed load does not stop the clearing. If the keychain removal fails, the caller gets
// the error and not the tokens, while the memory is already cleared.
core::Result<std::optional<Tokens>> clear_local(State& state, const cr::Keychain& keychain,
                                                const std::optional<Binding>& binding) {
  std::optional<Tokens> taken;
  if (binding && load_bound(state, keychain, binding->environment, binding->api_base))
    taken = std::move(state.tokens);
  state.tokens.reset();
  state.remember_until.reset();
  // Marks the empty state as the known one, so the next load does not read the keychain again.
  state.loaded = true;
  state.flows.clear();
  auto removed = keychain.remove(kSessionHandle);
  if (!removed) return core::fail(code_of(removed.error()));
  return taken;
}

// The tokens are dropped before changed() runs, because the announcer is called from inside it.
// The generation moves on whatever the keychain answers.
void end_session(State& state, AccountNative& native) {
  state.tokens.reset();
  (void)native.keychain().remove(kSessionHandle);
  native.changed();
}

}  // namespace ostrel::desktop::accounts
