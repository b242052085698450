// Managed state looked up by type, and values announced before they exist:
// a lookup made too early waits for the value instead of being refused.
#include "platform/webview/managed_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace ostrel::webview {
namespace {

using namespace std::chrono_literals;

struct Host {
  int generation = 0;
};

TEST(ManagedState, AnUnannouncedMissingTypeIsRefusedAtOnce) {
  StateRegistry state;
  auto missing = state.get<Host>("Host", "agent_rpc");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "state `Host` is not managed (needed by command `agent_rpc`)");
  EXPECT_TRUE(state.manage(std::make_shared<Host>(Host{1})));
  EXPECT_FALSE(state.manage(std::make_shared<Host>(Host{2}))) << "a type is managed once";
  EXPECT_EQ(state.get<Host>("Host", "agent_rpc").value()->generation, 1);
}

TEST(ManagedState, AnAnnouncedValueIsWaitedForAndThenAnswered) {
  StateRegistry state;
  state.expect<Host>();
  EXPECT_EQ(state.try_get<Host>(), nullptr) << "try_get never waits";
  auto asked = std::async(std::launch::async, [&] { return state.get<Host>("Host", "agent_rpc"); });
  EXPECT_EQ(asked.wait_for(100ms), std::future_status::timeout)
      << "the lookup answered before the value existed";
  ASSERT_TRUE(state.manage(std::make_shared<Host>(Host{7})));
  ASSERT_EQ(asked.wait_for(60s), std::future_status::ready);
  auto answer = asked.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)->generation, 7);
  // Announcing a value that exists already changes nothing.
  state.expect<Host>();
  EXPECT_EQ(state.get<Host>("Host", "agent_rpc").value()->generation, 7);
}

TEST(ManagedState, AWithdrawnValueAnswersItsReasonToWaitingAndLaterCallers) {
  StateRegistry state;
  state.expect<Host>();
  auto asked = std::async(std::launch::async, [&] { return state.get<Host>("Host", "agent_rpc"); });
  EXPECT_EQ(asked.wait_for(100ms), std::future_status::timeout);
  state.withdraw<Host>("bundle_integrity");
  ASSERT_EQ(asked.wait_for(60s), std::future_status::ready);
  auto answer = asked.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "bundle_integrity");
  auto later = state.get<Host>("Host", "agent_rpc");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "bundle_integrity");
  // Without a reason the plain answer stands.
  state.expect<double>();
  auto plain = std::async(std::launch::async, [&] { return state.get<double>("double", "c"); });
  EXPECT_EQ(plain.wait_for(100ms), std::future_status::timeout);
  state.withdraw<double>();
  ASSERT_EQ(plain.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(plain.get().error(), "state `double` is not managed (needed by command `c`)");
  // Withdrawing what was never announced leaves the plain answer.
  state.withdraw<int>("ignored");
  EXPECT_EQ(state.get<int>("int", "c").error(),
            "state `int` is not managed (needed by command `c`)");
}

// A lookup about to wait calls the wait hook first, outside the lock: the
// hook may make the value itself. A value already there is no wait.
TEST(ManagedState, ALookupAboutToWaitCallsTheWaitHookWhichMayMakeTheValue) {
  StateRegistry state;
  int calls = 0;
  state.set_wait_hook([&] {
    ++calls;
    state.manage(std::make_shared<Host>(Host{9}));
  });
  state.expect<Host>();
  auto asked = std::async(std::launch::async, [&] { return state.get<Host>("Host", "agent_rpc"); });
  ASSERT_EQ(asked.wait_for(60s), std::future_status::ready) << "the hook never made the value";
  auto answer = asked.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)->generation, 9);
  EXPECT_EQ(state.get<Host>("Host", "agent_rpc").value()->generation, 9);
  EXPECT_FALSE(state.get<int>("int", "c"));
  EXPECT_EQ(calls, 1) << "the hook ran for a lookup that had nothing to wait for";
}

}  // namespace
}  // namespace ostrel::webview
