#include "platform/webview/quiet_body.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ostrel::webview {
namespace {

using std::chrono::milliseconds;

const InputClock::time_point kStart{std::chrono::hours(1)};

// A clock that moves only when the reader waits or when a read or a key is
// said to come later; the reader's waits are kept, in ms from the start.
struct FakeTime {
  InputClock::time_point now = kStart;
  InputClock::time_point key{};
  std::vector<long> waits;

  long ms(InputClock::time_point t) const {
    return std::chrono::duration_cast<milliseconds>(t - kStart).count();
  }
};

QuietWait on(std::shared_ptr<FakeTime> time) {
  QuietWait w;
  w.now = [time] { return time->now; };
  w.last = [time] { return time->key; };
  w.wait_until = [time](InputClock::time_point due) {
    time->waits.push_back(time->ms(due));
    time->now = due;
  };
  return w;
}

TEST(QuietBody, EachPartWaitsUntilNoKeyCameForAWhile) {
  struct Case {
    const char* name;
    std::vector<long> keys;  // the last key before each read, in ms from the start
    std::vector<long> waits;
  };
  const std::vector<Case> cases = {
      {"no key: every part at once", {-5000, -5000, -5000}, {}},
      {"a key just now holds the next part", {-5000, 0, 0}, {700}},
      {"a key 500 ms ago holds it for the rest", {-500, -500, -500}, {200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto time = std::make_shared<FakeTime>();
    const std::string text(40, 'q');
    StreamBody body = quiet_body(text, on(time));
    EXPECT_EQ(body.length, text.size());
    std::string out;
    std::vector<std::uint8_t> part(16);
    for (std::size_t i = 0;; ++i) {
      if (i < c.keys.size()) time->key = kStart + milliseconds(c.keys[i]);
      auto got = body.read(part);
      ASSERT_TRUE(got);
      if (*got == 0) break;
      out.append(part.begin(), part.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    EXPECT_EQ(out, text);
    EXPECT_EQ(time->waits, c.waits);
  }
}

TEST(QuietBody, HeldForTellsHowLongTheNextPartStillWaits) {
  struct Case {
    const char* name;
    long key;  // the last key, in ms from now
    long held;
  };
  for (const Case& c : {Case{"a key just now", 0, 700}, Case{"a key 500 ms ago", -500, 200},
                        Case{"a key 700 ms ago", -700, 0}, Case{"a key long ago", -5000, 0}}) {
    SCOPED_TRACE(c.name);
    auto time = std::make_shared<FakeTime>();
    time->key = kStart + milliseconds(c.key);
    StreamBody body = quiet_body("held", on(time));
    ASSERT_TRUE(body.held_for);
    EXPECT_EQ(body.held_for().count(), c.held);
  }
}

// A key that comes while the reader waits moves its moment on.
TEST(QuietBody, AKeyWhileWaitingWaitsAgain) {
  auto time = std::make_shared<FakeTime>();
  time->key = time->now;
  QuietWait w = on(time);
  bool again = true;
  w.wait_until = [time, &again](InputClock::time_point due) {
    time->waits.push_back(time->ms(due));
    time->now = due;
    if (again) time->key = due - milliseconds(100);
    again = false;
  };
  StreamBody body = quiet_body("held", w);
  std::vector<std::uint8_t> part(16);
  auto got = body.read(part);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 4u);
  EXPECT_EQ(time->waits, (std::vector<long>{700, 1300}));
}

// A step of the background lane waits once, after a recent key, until
// that key's frame had its time; without a recent key it goes at once.
TEST(QuietBody, AStepGivesWayAfterAKeyUntilItsFrameHadItsTime) {
  struct Case {
    const char* name;
    long key;                // the last key, in ms from the start
    long key_while_waiting;  // a key that comes during the wait (0: none)
    std::vector<long> waits;
  };
  const std::vector<Case> cases = {
      {"no key", -5000, 0, {}},
      {"a key as long ago as a frame's time", -kKeyPaint.count(), 0, {}},
      {"a key just now", 0, 0, {kKeyPaint.count()}},
      {"a key 30 ms ago", -30, 0, {kKeyPaint.count() - 30}},
      {"a key while waiting does not hold the step again", 0, 40, {kKeyPaint.count()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto time = std::make_shared<FakeTime>();
    time->key = kStart + milliseconds(c.key);
    QuietWait wait = on(time);
    if (c.key_while_waiting) {
      wait.wait_until = [time, later = c.key_while_waiting](InputClock::time_point due) {
        time->waits.push_back(time->ms(due));
        time->key = kStart + milliseconds(later);
        time->now = due;
      };
    }
    give_way_to_keys(wait);
    EXPECT_EQ(time->waits, c.waits);
  }
}

// Under keys that never pause, one command's steps wait until their waits
// came to the budget, then go on without waiting.
TEST(QuietBody, ACommandsStepsGiveWayToKeysWithinABudget) {
  auto time = std::make_shared<FakeTime>();
  QuietWait wait = on(time);
  core::GiveWayPolicy policy = give_way_to_keys_within_budget(wait);
  const long budget = kGiveWayBudget.count();
  for (long step = 0; step < 2 * budget / kKeyPaint.count(); ++step) {
    time->key = time->now;  // a key just before each step
    policy();
  }
  EXPECT_EQ(static_cast<long>(time->waits.size()), budget / kKeyPaint.count());
  EXPECT_EQ(time->ms(time->now), budget);
  // Another command has a budget of its own.
  time->key = time->now;
  give_way_to_keys_within_budget(wait)();
  EXPECT_EQ(time->ms(time->now), budget + kKeyPaint.count());
}

}  // namespace
}  // namespace ostrel::webview
