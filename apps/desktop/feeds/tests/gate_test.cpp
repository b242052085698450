// The owner gate on a clock of the test's own: leases, renewals, rebinding
// and retired bindings, suspend and resume, fences that wait for running
// effects, tool permits, broken marks and the live permit count.
#include "apps/desktop/feeds/gate.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace ostrel::desktop::feeds {
namespace {

// Leases and expiries in these tests are absolute times on this scale, not durations: kNow +
// 60'000 is the moment 60,000 ms after the start.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// A clock that moves only when a test stores a new time, so lease ends can be hit to the
// millisecond without sleeping.
struct Clock {
  std::shared_ptr<std::atomic<std::uint64_t>> now =
      std::make_shared<std::atomic<std::uint64_t>>(kNow);
  std::shared_ptr<std::atomic<bool>> broken = std::make_shared<std::atomic<bool>>(false);
  MillisClock fn() const {
    // The lambda copies the shared pointers, not the values, so a later store to now or broken is
    // seen by a gate that already holds this function.
    return [now = now, broken = broken]() -> std::optional<std::uint64_t> {
      if (broken->load()) return std::nullopt;
      return now->load();
    };
  }
};

// The returned "ran" shows that the effect was really entered and that its own result came back
// through the permit.
JsonResult ok_effect() { return Json("ran"); }

class GateTest : public ::testing::Test {
 protected:
  Clock clock;
  // Must stay declared after clock: members are initialized in declaration order, and this
  // initializer calls clock.fn().
  std::shared_ptr<Gate> gate = Gate::create(clock.fn());
};

TEST_F(GateTest, ANewGateIsBlockedAndIssuesNothing) {
  EXPECT_TRUE(gate->blocked());
  EXPECT_EQ(gate->permit().error(), "feed_generation_unavailable");
  EXPECT_FALSE(gate->matches_binding("[]"));
  // An unbound gate must not treat the empty string as equal to its missing binding.
  EXPECT_FALSE(gate->matches_binding(""));
  EXPECT_EQ(gate->generation(), 0u);
  EXPECT_EQ(gate->epoch(), 0u);
}

TEST_F(GateTest, APermitLivesUntilTheLeaseItWasIssuedUnderEvenWhenRenewed) {
  ASSERT_TRUE(gate->activate("B", kNow + 60'000));
  EXPECT_TRUE(gate->matches_binding("B"));
  // Bindings are compared exactly; one trailing space makes a different binding.
  EXPECT_FALSE(gate->matches_binding("B "));
  auto permit = gate->permit();
  ASSERT_TRUE(permit) << permit.error();
  EXPECT_TRUE(permit->current());
  EXPECT_EQ(permit->effect(ok_effect).value(), "ran");
  // Renewal while active changes nothing but the lease.
  ASSERT_TRUE(gate->activate("B", kNow + 600'000));
  EXPECT_EQ(gate->generation(), 1u);
  EXPECT_EQ(gate->epoch(), 1u);
  EXPECT_TRUE(permit->current());
  // The lease end is exclusive: the permit is good at kNow + 59,999 and refused at kNow + 60,000,
  // although the gate itself is now leased until kNow + 600,000.
  clock.now->store(kNow + 59'999);
  EXPECT_TRUE(permit->current());
  clock.now->store(kNow + 60'000);
  EXPECT_EQ(permit->current().error(), "feed_generation_unavailable");
  // An effect refuses with the same code as current(), but carried in a FeedError.
  EXPECT_EQ(permit->effect(ok_effect).error(),
            feed::FeedError::code("feed_generation_unavailable"));
  // A permit issued after the renewal carries the new lease.
  auto later = gate->permit();
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->current());
  // A failing clock stops everything.
  clock.broken->store(true);
  // The last time read was well inside the renewed lease, so the missing time alone causes these
  // refusals.
  EXPECT_TRUE(gate->blocked());
  EXPECT_EQ(later->current().error(), "feed_generation_unavailable");
  EXPECT_EQ(gate->permit().error(), "feed_generation_unavailable");
}

TEST_F(GateTest, RebindingRetiresTheOldBindingAndKillsItsPermits) {
  ASSERT_TRUE(gate->activate("B1", kNow + 60'000));
  auto first = gate->permit();
  ASSERT_TRUE(first);
  ASSERT_TRUE(gate->activate("B2", kNow + 60'000));
  EXPECT_EQ(gate->generation(), 2u);
  // The first permit's lease has not run out, as the clock still stands at kNow; the change of
  // binding is what ended it.
  EXPECT_EQ(first->current().error(), "feed_generation_unavailable");
  EXPECT_TRUE(gate->matches_binding("B2"));
  EXPECT_EQ(gate->activate("B1", kNow + 60'000).error(), "feed_generation_retired");
  // The refused activation left the current binding in place.
  EXPECT_TRUE(gate->matches_binding("B2"));
  // A fence retires the current binding and moves the generation on, here from 2 to 3, so B2 joins
  // B1 as unusable and only a new name can activate the gate.
  ASSERT_TRUE(gate->fence());
  EXPECT_EQ(gate->generation(), 3u);
  EXPECT_TRUE(gate->blocked());
  EXPECT_EQ(gate->activate("B2", kNow + 60'000).error(), "feed_generation_retired");
  // A fence without a binding still counts.
  ASSERT_TRUE(gate->fence());
  EXPECT_EQ(gate->generation(), 4u);
  ASSERT_TRUE(gate->activate("B3", kNow + 60'000));
  EXPECT_TRUE(gate->permit());
}

TEST_F(GateTest, SuspendKeepsTheGenerationButEndsEarlierPermits) {
  ASSERT_TRUE(gate->activate("B", kNow + 60'000));
  auto before = gate->permit();
  ASSERT_TRUE(before);
  const auto generation = gate->generation();
  ASSERT_TRUE(gate->suspend());
  EXPECT_TRUE(gate->blocked());
  EXPECT_FALSE(gate->matches_binding("B"));
  EXPECT_EQ(gate->permit().error(), "feed_generation_unavailable");
  // Unlike a fence, a suspend does not retire the binding, so B may return under the same
  // generation. The earlier permit still fails, though its lease time and generation both match.
  ASSERT_TRUE(gate->activate("B", kNow + 60'000));
  EXPECT_EQ(gate->generation(), generation);
  EXPECT_EQ(before->current().error(), "feed_generation_unavailable");
  EXPECT_TRUE(gate->permit());
  // A lapsed lease is renewed by the same binding too.
  clock.now->store(kNow + 60'000);
  EXPECT_TRUE(gate->blocked());
  ASSERT_TRUE(gate->activate("B", kNow + 120'000));
  EXPECT_EQ(gate->generation(), generation);
  EXPECT_TRUE(gate->permit());
}

TEST_F(GateTest, AFenceWaitsForTheRunningEffectAndLaterEffectsFail) {
  ASSERT_TRUE(gate->activate("B", kNow + 60'000));
  auto permit = gate->permit();
  ASSERT_TRUE(permit);
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> effect_done{false};
  std::thread effect([&] {
    auto result = permit->effect([&]() -> JsonResult {
      entered.set_value();
      release.get_future().wait();
      effect_done = true;
      return Json(1);
    });
    EXPECT_TRUE(result);
  });
  // Wait until the effect is inside before starting the fence; otherwise the fence could win the
  // race and the effect would be refused instead of waited for.
  entered.get_future().wait();
  std::atomic<bool> fenced{false};
  std::thread fencer([&] {
    EXPECT_TRUE(gate->fence());
    fenced = true;
  });
  // The fence flips the epoch before it waits: an effect begun now fails,
  // nested or not, and the running one is still inside.
  while (gate->epoch() == 1) std::this_thread::yield();
  // This call must return at once with an error. If it queued behind the fence, the test would
  // hang, because the first effect is released only further down.
  auto second = permit->effect(ok_effect);
  EXPECT_EQ(second.error(), feed::FeedError::code("feed_generation_unavailable"));
  EXPECT_FALSE(fenced.load());
  // The release has to come before both joins: the fencer waits for the effect, and the effect
  // waits for this promise.
  release.set_value();
  fencer.join();
  effect.join();
  EXPECT_TRUE(effect_done.load());
  EXPECT_TRUE(fenced.load());
}

TEST_F(GateTest, EffectsMayNest) {
  ASSERT_TRUE(gate->activate("B", kNow + 60'000));
  auto permit = gate->permit();
  ASSERT_TRUE(permit);
  // The inner effect starts while the outer one is still running on the same thread, so entering
  // must not wait for effects already inside.
  auto outer = permit->effect([&]() -> JsonResult { return permit->effect(ok_effect); });
  EXPECT_EQ(outer.value(), "ran");
}

TEST_F(GateTest, ToolPermitChecksCancelThenGateThenItsOwnExpiry) {
  ASSERT_TRUE(gate->activate("B", kNow + 60'000));
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // The tool's own expiry, kNow + 10,000, falls well before the gate's lease end, so passing it
  // leaves the underlying permit good and isolates the tool's error.
  ToolPermit tool(*gate->permit(), cancelled, kNow + 10'000);
  EXPECT_TRUE(tool.current());
  EXPECT_EQ(tool.effect(ok_effect).value(), "ran");
  clock.now->store(kNow + 10'000);
  EXPECT_EQ(tool.current().error(), "feed_agent_authorization_expired");
  EXPECT_EQ(tool.effect(ok_effect).error(),
            feed::FeedError::code("feed_agent_authorization_expired"));
  cancelled->store(true);
  // Both cancelled and expired at this point; the cancel is the one reported.
  EXPECT_EQ(tool.current().error(), "feed_agent_cancelled");
  // Turning the clock back removes the expiry, leaving the cancel and the suspended gate to
  // compete; clearing the cancel then uncovers the gate's refusal.
  clock.now->store(kNow);
  ASSERT_TRUE(gate->suspend());
  EXPECT_EQ(tool.current().error(), "feed_agent_cancelled");
  cancelled->store(false);
  EXPECT_EQ(tool.current().error(), "feed_generation_unavailable");
}

TEST_F(GateTest, LivePermitsCountsPermitsThatExist) {
  ASSERT_TRUE(gate->activate("B", kNow + 60'000));
  EXPECT_EQ(gate->live_permits(), 0u);
  {
    auto a = gate->permit();
    auto b = gate->permit();
    EXPECT_EQ(gate->live_permits(), 2u);
    // Moving hands over the counted place: the emptied permit no longer counts and the new one
    // adds nothing, so two stays two.
    Permit moved(std::move(*a));
    EXPECT_EQ(gate->live_permits(), 2u);
    // A holder that failed still gives its place back.
    auto failing = b->effect([]() -> JsonResult { return core::fail("boom"); });
    EXPECT_EQ(failing.error(), feed::FeedError::code("boom"));
  }
  // Three permit objects were destroyed but only two places were given back, so the moved-from one
  // did not subtract a second time.
  EXPECT_EQ(gate->live_permits(), 0u);
}

TEST_F(GateTest, BrokenMarksAnswerOwnerUnavailable) {
  ASSERT_TRUE(gate->activate("B", kNow + 60'000));
  auto permit = gate->permit();
  ASSERT_TRUE(permit);
  // An effect that throws breaks the effects lock for good.
  auto thrown = permit->effect([]() -> JsonResult { throw std::runtime_error("x"); });
  // The exception does not leave effect(); the caller gets it as an error value.
  EXPECT_EQ(thrown.error(), feed::FeedError::code("feed_owner_unavailable"));
  EXPECT_EQ(permit->effect(ok_effect).error(), feed::FeedError::code("feed_owner_unavailable"));
  EXPECT_EQ(gate->permit().error(), "feed_owner_unavailable");
  // The fence reports failure yet still blocks the gate, so an error from it does not mean that
  // nothing changed.
  EXPECT_EQ(gate->fence().error(), "feed_owner_unavailable");
  // The fence got as far as stopping the owner.
  EXPECT_TRUE(gate->blocked());

  // A fresh gate is needed because the first one stays broken, and this part breaks the binding
  // lock instead of the effects lock.
  auto other = Gate::create(clock.fn());
  ASSERT_TRUE(other->activate("B", kNow + 60'000));
  other->break_binding_lock_for_test();
  // This call returns a plain bool, so a broken lock can only show as no match, even for the
  // binding just activated.
  EXPECT_FALSE(other->matches_binding("B"));
  EXPECT_EQ(other->permit().error(), "feed_owner_unavailable");
  // With a working lock this would be an ordinary renewal, the same binding with a later lease
  // end.
  EXPECT_EQ(other->activate("B", kNow + 90'000).error(), "feed_owner_unavailable");
}

}  // namespace
}  // namespace ostrel::desktop::feeds
