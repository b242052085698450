#include "platform/core/thread_owner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace ostrel::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ThreadOwner, DestructorJoinsEveryThreadItStarted) {
  std::atomic<int> ended{0};
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  {
    ThreadOwner owner("test");
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(owner.start([gate, &ended] {
        gate.wait();
        ended.fetch_add(1);
      }));
    }
    EXPECT_EQ(owner.running(), 4u);
    go.set_value();
  }
  // Every body had returned before the owner was gone.
  EXPECT_EQ(ended.load(), 4);
}

TEST(ThreadOwner, EndedThreadsAreJoinedAsNewOnesStart) {
  ThreadOwner owner("test");
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(owner.start([] {}));
    ASSERT_TRUE(owner.wait_for_all(seconds(30)));
  }
  EXPECT_EQ(owner.running(), 0u);
}

TEST(ThreadOwner, BoundedOwnerGivesUpAThreadBlockedOutside) {
  // The body stands for a call into a party that does not answer: the
  // owner's end waits only its bound, and the body ends safely afterwards.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> answer = release->get_future().share();
  std::promise<void> finished;
  auto done = finished.get_future();
  {
    ThreadOwner owner("test", milliseconds(20));
    ASSERT_TRUE(owner.start([answer, &finished] {
      answer.wait();
      finished.set_value();
    }));
    EXPECT_FALSE(owner.wait_for_all(milliseconds(1)));
  }
  release->set_value();
  EXPECT_EQ(done.wait_for(seconds(30)), std::future_status::ready);
}

TEST(ThreadOwner, ThreadDroppingItsOwnOwnerDoesNotWaitForItself) {
  auto owner = std::make_shared<ThreadOwner>("test");
  std::promise<void> finished;
  auto done = finished.get_future();
  auto holder = std::make_shared<std::shared_ptr<ThreadOwner>>(owner);
  ThreadOwner* raw = owner.get();
  owner.reset();
  ASSERT_TRUE(raw->start([holder, &finished] {
    holder->reset();  // the last reference: the owner's destructor runs here
    finished.set_value();
  }));
  EXPECT_EQ(done.wait_for(seconds(30)), std::future_status::ready);
}

TEST(ThreadOwner, AdoptedThreadIsJoinedOnceItEnds) {
  std::promise<void> finished;
  auto done = finished.get_future();
  std::thread t([&finished] { finished.set_value(); });
  ThreadOwner::adopt(std::move(t));
  EXPECT_EQ(done.wait_for(seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace ostrel::core
