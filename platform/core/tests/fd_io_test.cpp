/*
 * Feeds write_vector_with lambdas in place of the real write call, so that short writes, EINTR,
 * errors and zero returns come on demand, and runs write_vector against real pipes. A Pieces
 * object supplies the iovec list, and where a write should succeed, the bytes that arrived are
 * compared with its concatenation. The lambdas ignore the descriptor, so 9 need not be open.
 */
#include "platform/core/fd_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::core {
namespace {

// Pieces of varied lengths, empty ones among them, and their concatenation.
struct Pieces {
  std::vector<std::string> texts;
  std::vector<iovec> vec;
  std::string whole;

  explicit Pieces(int count) {
    for (int i = 0; i < count; ++i) {
      // Piece 0 is empty, piece 1 is "bb", and piece 14 is two letters 'o' (14 % 13 + 1 = 2).
      texts.push_back(i % 5 == 0 ? std::string() : std::string(i % 13 + 1, char('a' + i % 26)));
      whole += texts.back();
    }
    // Pointers are taken only once texts has stopped growing: a reallocation moves the strings,
    // and short ones may keep their characters inside the string object.
    for (auto& text : texts) vec.push_back(iovec{text.data(), text.size()});
  }
};

TEST(WriteVector, WritesCutShortAnywhereResumeInsideTheirPiece) {
  // A descriptor that takes at most `limit` bytes and `most` pieces a call.
  for (std::size_t limit : {1u, 3u, 7u, 64u, 100000u}) {
    Pieces pieces(200);
    std::string written;
    int calls = 0;
    auto fake = [&](int, const iovec* vec, int count) -> ssize_t {
      ++calls;
      EXPECT_LE(count, 4);
      EXPECT_GT(vec[0].iov_len, 0u) << "an empty piece is skipped, not written";
      std::size_t room = limit;
      for (int i = 0; i < count && room > 0; ++i) {
        const std::size_t n = std::min(room, vec[i].iov_len);
        written.append(static_cast<const char*>(vec[i].iov_base), n);
        room -= n;
      }
      // With limit 3, a call offered "bb" and "ccc" takes "bb" and one 'c' and returns 3; the next
      // call must then start at the second 'c'.
      return static_cast<ssize_t>(limit - room);
    };
    ASSERT_TRUE(write_vector_with(fake, 9, pieces.vec, 4)) << limit;
    EXPECT_EQ(written, pieces.whole) << limit;
    EXPECT_GE(calls, static_cast<int>(pieces.whole.size() / limit)) << limit;
  }
}

TEST(WriteVector, InterruptedCallsAreRetriedAndFailuresAreTheirErrno) {
  Pieces pieces(10);
  std::string written;
  int calls = 0;
  auto interrupted_once = [&](int, const iovec* vec, int count) -> ssize_t {
    if (calls++ == 0) {
      errno = EINTR;
      return -1;
    }
    std::size_t n = 0;
    for (int i = 0; i < count; ++i) {
      written.append(static_cast<const char*>(vec[i].iov_base), vec[i].iov_len);
      n += vec[i].iov_len;
    }
    return static_cast<ssize_t>(n);
  };
  ASSERT_TRUE(write_vector_with(interrupted_once, 9, pieces.vec, 64));
  EXPECT_EQ(written, pieces.whole);

  Pieces more(10);
  auto refused = [](int, const iovec*, int) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  auto failed = write_vector_with(refused, 9, more.vec, 64);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ENOSPC);
  // Zero bytes written sets no errno and makes no progress, so it must end as EIO rather than
  // loop.
  auto nothing = [](int, const iovec*, int) -> ssize_t { return 0; };
  auto stuck = write_vector_with(nothing, 9, more.vec, 64);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(), EIO);
}

TEST(WriteVector, MorePiecesThanOneCallTakesArriveWholeThroughAPipe) {
  // Past the system's pieces per call and past what the pipe holds at once.
  Pieces pieces(5000);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  std::string read_back;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0) read_back.append(buffer, got);
  });
  const auto status = write_vector(ends[1], pieces.vec);
  ::close(ends[1]);
  // The write end is closed before the join, because read returns 0 only when no writer is left.
  // The status is asserted after it, since leaving with a joinable thread would terminate the
  // program.
  reader.join();
  ::close(ends[0]);
  ASSERT_TRUE(status);
  EXPECT_EQ(read_back, pieces.whole);
}

TEST(WriteVector, AReaderThatHasGoneIsEpipe) {
  struct sigaction ignore {
  }, before{};
  // By default SIGPIPE would kill the test process before write could return EPIPE.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  Pieces pieces(20);
  const auto status = write_vector(ends[1], pieces.vec);
  ::close(ends[1]);
  ::sigaction(SIGPIPE, &before, nullptr);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), EPIPE);
}

}  // namespace
}  // namespace ostrel::core
