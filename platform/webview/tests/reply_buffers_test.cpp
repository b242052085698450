#include "platform/webview/reply_buffers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/core/tests/exit_hold.hpp"

namespace ostrel::webview {
namespace {

// The kept buffers are the process's: each test starts from none.
void drain() {
  while (take_reply_buffer().capacity() >= kMinKeptReplyBuffer) {
  }
}

std::string buffer_of(std::size_t capacity, char fill) {
  std::string buffer(capacity, fill);
  return buffer;
}

TEST(ReplyBuffers, AHandedBackBufferComesBackEmptyWithItsStorage) {
  drain();
  std::string used = buffer_of(kMinKeptReplyBuffer, 'a');
  const char* storage = used.data();
  const std::size_t capacity = used.capacity();
  recycle_reply_buffer(std::move(used));
  const std::string again = take_reply_buffer();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.data(), storage);
  EXPECT_EQ(again.capacity(), capacity);
  EXPECT_LT(take_reply_buffer().capacity(), kMinKeptReplyBuffer);
}

TEST(ReplyBuffers, SmallAndHugeBuffersAreNotKept) {
  drain();
  recycle_reply_buffer(buffer_of(kMinKeptReplyBuffer - 1024, 'a'));
  EXPECT_LT(take_reply_buffer().capacity(), kMinKeptReplyBuffer);
  std::string huge;
  huge.reserve(kMaxKeptReplyBuffer + 1);
  recycle_reply_buffer(std::move(huge));
  EXPECT_LT(take_reply_buffer().capacity(), kMinKeptReplyBuffer);
}

TEST(ReplyBuffers, TheLargestAreKeptAndTakenFirst) {
  drain();
  recycle_reply_buffer(buffer_of(kMinKeptReplyBuffer, 'a'));
  recycle_reply_buffer(buffer_of(3 * kMinKeptReplyBuffer, 'b'));
  recycle_reply_buffer(buffer_of(2 * kMinKeptReplyBuffer, 'c'));
  static_assert(kKeptReplyBuffers == 2);
  EXPECT_GE(take_reply_buffer().capacity(), 3 * kMinKeptReplyBuffer);
  const std::string next = take_reply_buffer();
  EXPECT_GE(next.capacity(), 2 * kMinKeptReplyBuffer);
  EXPECT_LT(next.capacity(), 3 * kMinKeptReplyBuffer);
  EXPECT_LT(take_reply_buffer().capacity(), kMinKeptReplyBuffer);
}

// The program may exit while a command body still builds its reply. The
// body is held until the exit has torn the statics down, then takes a kept
// buffer; the child must still end cleanly.
TEST(ReplyBuffersDeathTest, ABodyStillReplyingAtExitEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Armed before the kept buffers exist.
        static auto& hold = core::testing::ExitHold::arm(1);
        recycle_reply_buffer(buffer_of(kMinKeptReplyBuffer, 'a'));
        recycle_reply_buffer(buffer_of(2 * kMinKeptReplyBuffer, 'b'));
        std::thread([share = hold.share()] {
          hold.park();
          for (int i = 0; i < 2; ++i) {
            std::string reply = take_reply_buffer();
            reply.assign(kMinKeptReplyBuffer, 'c');
          }
        }).detach();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ostrel::webview
