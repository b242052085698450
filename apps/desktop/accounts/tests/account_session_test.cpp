/*
 * Exercises the lock that serialises session work and the functions that load, save and clear the
 * session record. The lock tests drive a SessionLock with a small thread pool and note in LockLog
 * how each waiter ended. The store tests plant a record in the keychain, run one function on a
 * State, then compare the State in memory with what the keychain holds. The last two tests cover
 * the revision counter and the reading of string parameters.
 */
#include "apps/desktop/accounts/account_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "apps/desktop/accounts/tests/session_fixture.hpp"

namespace ostrel::desktop::accounts {
namespace {

using testing::json;
using testing::token_of;

using namespace std::chrono_literals;

// What a set of lock waiters saw: the order they ran in, whether two ever
// held the lock at once, and how each ended.
struct LockLog {
  // Guards the fields below: waiters may write them on a pool thread while the test thread reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> order;
  std::vector<std::string> refusals;
  // Waiters now between their grant and the end of their work; a value of 2 means the lock let two
  // in together.
  int inside = 0;
  bool overlapped = false;

  // The callback captures this log by pointer, so the log must outlive each waiter handed to a
  // lock. The permit is a by-value parameter: it lives until the callback is over, which keeps the
  // lock held through the sleep.
  SessionLock::Waiter waiter(int id) {
    return [this, id](core::Result<SessionLock::Permit, std::string> permit) {
      std::unique_lock hold(mutex);
      if (!permit) {
        refusals.push_back(permit.error());
      } else {
        if (++inside > 1) overlapped = true;
        // The mutex is dropped for the sleep so that a second waiter, were one let in too early,
        // could enter and raise inside to 2. Sleeping with it held would hide the overlap.
        hold.unlock();
        std::this_thread::sleep_for(1ms);  // a holder that does some work
        hold.lock();
        --inside;
        // Logged after the work, so this is the order of finishing. It equals the order of arrival
        // only when the waiters run one by one.
        order.push_back(id);
      }
      hold.unlock();
      changed.notify_all();
    };
  }
  // Runs and refusals both count as ended, so a test can wait without knowing which it will get.
  // False means that 60 seconds went by first.
  bool wait_for(std::size_t ended) {
    std::unique_lock hold(mutex);
    return changed.wait_for(hold, 60s, [&] { return order.size() + refusals.size() >= ended; });
  }
};

TEST(SessionLockTest, WaitersHoldNoThreadAndRunOneAtATimeInArrivalOrder) {
  // A pool of one thread: were a waiter to park it, nothing else could run.
  auto pool = webview::make_thread_pool(1, 1);
  SessionLock lock(pool);
  LockLog log;
  // Carries the permit out of the callback. Left inside, it would end with the callback and free
  // the lock before the waiters queue up.
  std::promise<SessionLock::Permit> first;
  lock.acquire([&](core::Result<SessionLock::Permit, std::string> permit) {
    ASSERT_TRUE(permit);
    first.set_value(std::move(*permit));
  });
  SessionLock::Permit held = first.get_future().get();  // granted at once, on this thread
  constexpr int kWaiters = 16;
  for (int i = 0; i < kWaiters; ++i) lock.acquire(log.waiter(i));  // returns at once
  // The permit already granted is not counted, only the 16 callbacks queued behind it.
  EXPECT_EQ(lock.waiting(), static_cast<std::size_t>(kWaiters));
  std::promise<void> ran;
  // The pool's single thread must be free to run this job while all 16 waiters are queued.
  ASSERT_TRUE(pool->post([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);
  {
    // Nobody may have run while the first permit is held. The block ends the guard early because
    // wait_for locks the same mutex on this thread.
    std::lock_guard hold(log.mutex);
    EXPECT_TRUE(log.order.empty());
  }
  // Lets the first waiter in; from then on the end of one waiter's permit admits the next.
  held.release();
  ASSERT_TRUE(log.wait_for(kWaiters));
  std::lock_guard hold(log.mutex);
  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[i] = i;
  EXPECT_EQ(log.order, expected);
  EXPECT_FALSE(log.overlapped);
  EXPECT_TRUE(log.refusals.empty());
  EXPECT_EQ(lock.waiting(), 0u);
}

TEST(SessionLockTest, WaitersThePoolCanNoLongerRunAreRefusedNotLost) {
  LockLog log;
  // Moves the permit into the caller's slot, so the lock stays held after the callback returns and
  // until the slot lets go. The slot is captured by reference and must still exist when the grant
  // comes.
  auto grant_to = [](SessionLock::Permit& slot) {
    return [&slot](core::Result<SessionLock::Permit, std::string> permit) {
      ASSERT_TRUE(permit);
      slot = std::move(*permit);
    };
  };
  {
    auto pool = webview::make_thread_pool(1, 2);
    SessionLock lock(pool);
    SessionLock::Permit held;
    lock.acquire(grant_to(held));
    lock.acquire(log.waiter(1));
    lock.acquire(log.waiter(2));
    // The shutdown has to come before the release: the release then finds no pool thread for
    // waiters 1 and 2, and both must still be told.
    pool->shutdown();
    held.release();
    ASSERT_TRUE(log.wait_for(2));
    lock.acquire(log.waiter(3));  // free again, so granted on this thread
    ASSERT_TRUE(log.wait_for(3));
  }
  {
    // Still queued when the lock goes (its holder lets go only after).
    SessionLock::Permit held;
    SessionLock lock(webview::make_thread_pool(1, 2));
    lock.acquire(grant_to(held));
    lock.acquire(log.waiter(4));
  }
  ASSERT_TRUE(log.wait_for(4));
  std::lock_guard hold(log.mutex);
  // Waiters 1, 2 and 4 were refused and only 3 ran, hence one entry here and three equal refusals.
  EXPECT_EQ(log.order, std::vector<int>{3});
  EXPECT_EQ(log.refusals, std::vector<std::string>(3, std::string(kLockRefusedText)));
}

class SessionStore : public testing::SessionTest {
 protected:
  // Binds to the fixture's own environment and API base, so a mismatch can only come from the
  // planted record.
  core::Status<std::string> load_fresh(State& state) {
    return load_bound(state, native_.keychain(), configuration_.environment,
                      configuration_.api_base_text);
  }
};

TEST_F(SessionStore, FreshProcessDropsImplausibleRecordsAndUsesAValidOne) {
  const std::uint64_t now = now_seconds();
  struct Case {
    std::optional<std::uint64_t> remember_until;
    bool used;
  };
  // One second past is expired, and 60 seconds beyond the window is further ahead than a valid
  // record can reach. The good cases keep 5 seconds from the edges because load_fresh is given no
  // time, and the clock may tick after now was read.
  const Case cases[] = {
      {now - 1, false}, {now + kRememberWindowSeconds + 60, false}, {std::nullopt, false},
      {now + 5, true},  {now + kRememberWindowSeconds - 5, true},
  };
  for (const auto& c : cases) {
    write_session(record(c.remember_until));
    // An unused State stands for a new process. Dropping a record is no error here: the load
    // succeeds, and the record leaves the keychain too.
    State state;
    ASSERT_TRUE(load_fresh(state));
    EXPECT_TRUE(state.loaded);
    EXPECT_EQ(state.tokens.has_value(), c.used);
    EXPECT_EQ(stored_session().has_value(), c.used);
    if (c.used) {
      EXPECT_EQ(state.remember_until, c.remember_until);
    }
  }
  // No record at all: signed out, loaded.
  (void)native_.keychain().remove(kSessionHandle);
  State empty;
  ASSERT_TRUE(load_fresh(empty));
  EXPECT_TRUE(empty.loaded);
  EXPECT_FALSE(empty.tokens);
}

TEST_F(SessionStore, ExpiryOfALoadedSessionClearsItAndFails) {
  write_session(record(now_seconds() + 100));
  State state;
  ASSERT_TRUE(load_fresh(state));
  ASSERT_TRUE(state.tokens);
  state.flows["x"] = Flow{"p", "email_update"};
  // The stored record still has 100 seconds left, so the failure below comes from the value in
  // memory. The moment itself already counts as expired.
  state.remember_until = now_seconds();  // the moment has come
  auto again = load_fresh(state);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "session_expired");
  EXPECT_FALSE(state.tokens);
  EXPECT_FALSE(state.remember_until);
  EXPECT_TRUE(state.flows.empty());
  EXPECT_FALSE(stored_session());

  // save finds the same.
  state.remember_until = now_seconds() - 1;
  // The first expiry deleted the record, so it is planted again to show that save removes it and
  // does not overwrite it.
  write_session(record(now_seconds() + 100));
  auto saved = save(state, native_, configuration_,
                    Tokens(token_of(kAccessTokenPrefix, 'b'), token_of(kRefreshTokenPrefix, 'c')));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "session_expired");
  EXPECT_FALSE(state.tokens);
  EXPECT_FALSE(stored_session());
}

TEST_F(SessionStore, ForeignBindingAndDamagedRecordsAreReportedAndKept) {
  auto foreign = record(now_seconds() + 100);
  foreign["environment"] = "staging";
  write_session(foreign);
  State state;
  auto mismatch = load_fresh(state);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "account_environment_mismatch");
  // Still unloaded, so the next load_fresh on this same State reads the keychain again.
  EXPECT_FALSE(state.loaded);
  EXPECT_TRUE(stored_session());

  foreign = record(now_seconds() + 100);
  foreign["api_base"] = "https://elsewhere.example/";
  write_session(foreign);
  EXPECT_EQ(load_fresh(state).error(), "account_environment_mismatch");

  ASSERT_TRUE(native_.keychain().replace(kSessionHandle, "{not json"));
  auto damaged = load_fresh(state);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), "credential_unavailable");
  EXPECT_FALSE(state.loaded);
  // Compared as raw text, because parsing it as JSON would throw.
  EXPECT_EQ(stored_session_text(), "{not json");

  // The right form is the prefix plus 43 characters, 47 bytes. The first is one short; the other
  // two have the right length but a wrong prefix or a character that is not allowed.
  for (const std::string& bad :
       {std::string(kAccessTokenPrefix) + std::string(42, 'A'),  // 46 bytes
        std::string("xyz_") + std::string(43, 'A'),              // foreign prefix
        std::string(kAccessTokenPrefix) + std::string(42, 'A') + "+"}) {
    write_session(record(now_seconds() + 100, bad));
    State fresh;
    auto refused = load_fresh(fresh);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalid_account_response");
    EXPECT_FALSE(fresh.loaded);
    EXPECT_FALSE(fresh.tokens);
  }
}

TEST_F(SessionStore, SaveWritesTheRecordOnlyWhenRemembered) {
  write_session(record(now_seconds() + 100));
  State state;
  // Loaded with no remember_until is a session that is not to be remembered.
  state.loaded = true;
  const Tokens tokens(token_of(kAccessTokenPrefix, 'x'), token_of(kRefreshTokenPrefix, 'y'));
  ASSERT_TRUE(save(state, native_, configuration_, tokens));
  EXPECT_FALSE(stored_session());  // a stale record must not outlive this session
  ASSERT_TRUE(state.tokens);
  EXPECT_EQ(state.tokens->access_token, tokens.access_token);

  const std::uint64_t until = now_seconds() + 1000;
  state.remember_until = until;
  ASSERT_TRUE(save(state, native_, configuration_, tokens));
  // Comparing text and not parsed JSON also fixes the key order and the lack of spaces.
  const std::string expected =
      R"({"environment":"production","api_base":")" + configuration_.api_base_text +
      R"(","tokens":{"access_token":")" + tokens.access_token + R"(","refresh_token":")" +
      tokens.refresh_token + R"("},"remember_until":)" + std::to_string(until) + "}";
  EXPECT_EQ(stored_session_text(), expected);

  // Tokens of the wrong form change nothing.
  auto refused = save(state, native_, configuration_, Tokens("oat_short", tokens.refresh_token));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid_account_response");
  EXPECT_EQ(state.tokens->access_token, tokens.access_token);
  EXPECT_EQ(stored_session_text(), expected);
}

TEST_F(SessionStore, ClearLocalReturnsBoundTokensOnly) {
  write_session(record(now_seconds() + 100));
  State state;
  state.flows["f"] = Flow{"p", "password_reset"};
  // This State was never loaded, so the tokens handed back come from the keychain record, whose
  // default fill is 'A'. The outer result tells whether clearing worked, the inner optional
  // whether there were tokens.
  auto taken = clear_local(state, native_.keychain(),
                           Binding{configuration_.environment, configuration_.api_base_text});
  ASSERT_TRUE(taken);
  ASSERT_TRUE(*taken);
  EXPECT_EQ((*taken)->access_token, token_of(kAccessTokenPrefix, 'A'));
  EXPECT_FALSE(state.tokens);
  EXPECT_TRUE(state.flows.empty());
  EXPECT_TRUE(state.loaded);
  EXPECT_FALSE(stored_session());

  // Without a binding: nothing comes back, the session still goes.
  state.tokens = Tokens(token_of(kAccessTokenPrefix, 'q'), token_of(kRefreshTokenPrefix, 'q'));
  write_session(record(now_seconds() + 100));
  auto unbound = clear_local(state, native_.keychain(), std::nullopt);
  ASSERT_TRUE(unbound);
  EXPECT_FALSE(*unbound);
  EXPECT_FALSE(state.tokens);
  EXPECT_FALSE(stored_session());
}

TEST_F(SessionStore, ChangedAnnouncesEachRevisionAndCurrentNoticesIt) {
  const std::uint64_t start = native_.generation();
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(native_.changed(), 1u);
  EXPECT_EQ(native_.changed(), 2u);
  EXPECT_EQ(events(), (std::vector<std::uint64_t>{1, 2}));
  // Revision 2 is now current, so work begun under revision 1 is turned away.
  auto old = native_.current(1);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), "ACCOUNT_SESSION_CONTEXT_CHANGED");
  EXPECT_TRUE(native_.current(2));
}

TEST_F(SessionStore, FieldReadsStringsUnderTheirLimit) {
  const json params = {{"code", "123456"}, {"long", "1234567"}, {"number", 5}};
  // The limit is inclusive: six characters pass a limit of 6, seven fail.
  EXPECT_EQ(field(params, "code", 6).value(), "123456");
  EXPECT_EQ(field(params, "long", 6).error(), "invalid_account_operation");
  // A wrong type, a missing key and params that are no object all read as empty text, so a caller
  // cannot tell them apart. Only excess length is an error.
  EXPECT_EQ(field(params, "number", 6).value(), "");
  EXPECT_EQ(field(params, "missing", 6).value(), "");
  EXPECT_EQ(field(json(nullptr), "code", 6).value(), "");
  EXPECT_EQ(field(json::array({"x"}), "code", 6).value(), "");
}

}  // namespace
}  // namespace ostrel::desktop::accounts
