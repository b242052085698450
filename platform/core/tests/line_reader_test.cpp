#include "platform/core/line_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::core {
namespace {

using namespace std::chrono_literals;

// One result of next(), as text: "line:<text>", "last:<text>" (no line feed),
// "too_long", "too_long_last", "end" or "failed:<errno>".
std::string describe(const Result<std::optional<Line>, LineError>& got) {
  if (!got) {
    if (got.error().kind == LineError::Kind::read_failed) {
      return "failed:" + std::to_string(got.error().error_number);
    }
    return got.error().terminated ? "too_long" : "too_long_last";
  }
  if (!*got) return "end";
  return ((*got)->terminated ? "line:" : "last:") + (*got)->text;
}

// Every result up to and including the first end, fed through a pipe in
// writes of `piece` bytes.
std::vector<std::string> read_all(const std::string& input, std::size_t limit, std::size_t chunk,
                                  std::size_t piece) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&] {
    for (std::size_t off = 0; off < input.size();) {
      const std::size_t n = std::min(piece, input.size() - off);
      const ssize_t put = ::write(fds[1], input.data() + off, n);
      if (put <= 0) break;
      off += static_cast<std::size_t>(put);
    }
    ::close(fds[1]);
  });
  LineReader reader(fds[0], limit, chunk);
  std::vector<std::string> out;
  for (int guard = 0; guard < 1000; ++guard) {
    out.push_back(describe(reader.next()));
    if (out.back() == "end") break;
  }
  out.push_back(describe(reader.next()));  // the end stays the end
  writer.join();
  ::close(fds[0]);
  return out;
}

TEST(LineReader, SplitsLinesWhateverTheReadSizes) {
  const std::string input = "ab\ncdef\n\n\n" + std::string(40, 'x') + "\nlast";
  const std::vector<std::string> expected = {"line:ab", "line:cdef", "line:", "line:",
                                             "line:" + std::string(40, 'x'), "last:last", "end", "end"};
  struct Case {
    std::size_t chunk;
    std::size_t piece;
  };
  for (Case c : {Case{1, 1}, Case{3, 2}, Case{3, 64}, Case{7, 5}, Case{LineReader::kDefaultChunk, 1},
                 Case{LineReader::kDefaultChunk, 4096}}) {
    EXPECT_EQ(read_all(input, 64, c.chunk, c.piece), expected) << "chunk " << c.chunk << " piece " << c.piece;
  }
  EXPECT_EQ(read_all("", 64, 4, 4), (std::vector<std::string>{"end", "end"}));
  EXPECT_EQ(read_all("\n", 64, 4, 4), (std::vector<std::string>{"line:", "end", "end"}));
  EXPECT_EQ(read_all("tail\n", 64, 4, 4), (std::vector<std::string>{"line:tail", "end", "end"}));
}

TEST(LineReader, ALineOverTheLimitIsSkippedWholeAndReported) {
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
    // Exactly the limit is a line; one byte more is not, and the next line
    // after it is read intact.
    EXPECT_EQ(read_all("12345\n123456\nok\n", 5, chunk, 2),
              (std::vector<std::string>{"line:12345", "too_long", "line:ok", "end", "end"}))
        << "chunk " << chunk;
    EXPECT_EQ(read_all("ok\n" + std::string(100, 'y'), 5, chunk, 7),
              (std::vector<std::string>{"line:ok", "too_long_last", "end", "end"}))
        << "chunk " << chunk;
    EXPECT_EQ(read_all("12345", 5, chunk, 7), (std::vector<std::string>{"last:12345", "end", "end"}));
  }
}

TEST(LineReader, AnswersALineWhileInputStaysOpen) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  LineReader reader(fds[0], 1024);
  ASSERT_EQ(::write(fds[1], "one\ntw", 6), 6);
  auto first = std::async(std::launch::async, [&] { return describe(reader.next()); });
  // A generous bound, only so that a reader waiting for more input fails
  // the test instead of hanging it.
  const bool answered = first.wait_for(10s) == std::future_status::ready;
  if (!answered) ::close(fds[1]);
  ASSERT_TRUE(answered);
  EXPECT_EQ(first.get(), "line:one");
  ASSERT_EQ(::write(fds[1], "o\n", 2), 2);
  EXPECT_EQ(describe(reader.next()), "line:two");
  ::close(fds[1]);
  EXPECT_EQ(describe(reader.next()), "end");
  ::close(fds[0]);
}

TEST(LineReader, AFailedReadIsAValueAndStays) {
  // A write-only descriptor cannot be read: EBADF.
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  LineReader reader(fd, 16);
  EXPECT_EQ(describe(reader.next()), "failed:" + std::to_string(EBADF));
  EXPECT_EQ(describe(reader.next()), "failed:" + std::to_string(EBADF));
  ::close(fd);
}

}  // namespace
}  // namespace ostrel::core
