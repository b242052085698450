#include "platform/core/line_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrel::core {
namespace {

// While set, storage freed by this binary is searched for it first.
std::atomic<const char*> watched{nullptr};
std::atomic<int> freed_holding_watched{0};

}  // namespace
}  // namespace ostrel::core

void operator delete(void* block, std::size_t size) noexcept {
  if (const char* text = ostrel::core::watched.load(); text != nullptr && block != nullptr) {
    const std::string_view held(static_cast<const char*>(block), size);
    if (held.find(text) != std::string_view::npos) ++ostrel::core::freed_holding_watched;
  }
  std::free(block);
}

void operator delete(void* block) noexcept { std::free(block); }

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
  const std::vector<std::string> expected = {
      "line:ab",   "line:cdef", "line:", "line:", "line:" + std::string(40, 'x'),
      "last:last", "end",       "end"};
  struct Case {
    std::size_t chunk;
    std::size_t piece;
  };
  for (Case c : {Case{1, 1}, Case{3, 2}, Case{3, 64}, Case{7, 5},
                 Case{LineReader::kDefaultChunk, 1}, Case{LineReader::kDefaultChunk, 4096}}) {
    EXPECT_EQ(read_all(input, 64, c.chunk, c.piece), expected)
        << "chunk " << c.chunk << " piece " << c.piece;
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
    EXPECT_EQ(read_all("12345", 5, chunk, 7),
              (std::vector<std::string>{"last:12345", "end", "end"}));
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
  const bool answered = first.wait_for(60s) == std::future_status::ready;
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

bool holds(const LineReader& reader, std::string_view bytes) {
  const auto buffer = reader.buffer();
  return std::string_view(buffer.data(), buffer.size()).find(bytes) != std::string_view::npos;
}

TEST(LineReader, WipingZeroesEveryByteHandedOnAndNoOther) {
  // Lines that end in one read, span reads (and so grow), or run over the
  // limit; the first chunk also holds the start of the next line.
  const std::string input =
      "secret-one\nsecret-two-spans-reads\nsecret-too-long-for-the-limit\nsecret-end\n";
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  LineReader reader(fds[0], 24, 16, LineReader::Wipe::on);

  EXPECT_EQ(describe(reader.next()), "line:secret-one");
  EXPECT_FALSE(holds(reader, "secret-one"));
  EXPECT_EQ(std::string_view(reader.buffer().data(), 11), std::string(11, '\0'));
  EXPECT_TRUE(holds(reader, "secre")) << "the next line's first bytes are kept";

  EXPECT_EQ(describe(reader.next()), "line:secret-two-spans-reads");
  EXPECT_EQ(describe(reader.next()), "too_long");
  EXPECT_EQ(describe(reader.next()), "line:secret-end");
  EXPECT_EQ(describe(reader.next()), "end");
  EXPECT_EQ(std::string_view(reader.buffer().data(), reader.buffer().size()),
            std::string(16, '\0'));
  ::close(fds[0]);

  // Without wiping the same read leaves the line in the buffer.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], "secret-one\n", 11), 11);
  ::close(fds[1]);
  LineReader plain(fds[0], 24, 16);
  EXPECT_EQ(describe(plain.next()), "line:secret-one");
  EXPECT_TRUE(holds(plain, "secret-one"));
  ::close(fds[0]);
}

TEST(LineReader, AGrowingOrDroppedLineLeavesNoCopyInFreedStorageWhenWiping) {
  // Read a byte at a time, a long line outgrows its storage many times; over
  // the limit, what was gathered of it is dropped.
  const std::string secret = "sk-" + std::string(200, 'q') + "-end";
  struct Case {
    std::size_t limit;
    const char* expected;
  };
  for (Case c : {Case{4096, "line"}, Case{100, "too_long"}}) {
    for (LineReader::Wipe wipe : {LineReader::Wipe::on, LineReader::Wipe::off}) {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      const std::string input = secret + "\n";
      ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
      ::close(fds[1]);
      LineReader reader(fds[0], c.limit, 1, wipe);
      freed_holding_watched = 0;
      watched = "sk-qqqq";
      auto got = reader.next();
      watched = nullptr;
      const std::string result = describe(got);
      EXPECT_EQ(result.substr(0, result.find(':')), c.expected);
      if (wipe == LineReader::Wipe::on) {
        EXPECT_EQ(freed_holding_watched, 0) << "limit " << c.limit;
      } else {
        EXPECT_GT(freed_holding_watched, 0)
            << "limit " << c.limit << ": the search finds what is freed";
      }
      ::close(fds[0]);
    }
  }
}

}  // namespace
}  // namespace ostrel::core

namespace ostrel::core {
namespace {

// Bytes that differ from their neighbours, so a shifted, lost or doubled
// byte changes the line.
std::string varied(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  unsigned state = seed;
  for (auto& c : out) {
    state = state * 1103515245U + 12345U;
    c = static_cast<char>('!' + (state >> 16U) % 90);  // printable, never a line feed
  }
  return out;
}

// An unlinked file holding `bytes`, read from its start; -1 on failure.
int file_holding(const std::string& bytes) {
  char path[] = "/tmp/line-reader-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return -1;
  ::unlink(path);
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(LineReader, LongLinesArriveByteForByteAndTheNextLineAfterThem) {
  const std::string one = varied(1 << 20, 1);
  const std::string two = varied(300'001, 2);
  const std::string input = one + "\nshort\n" + two + "\n" + two + "tail";
  const std::vector<std::string> expected = {"line:" + one,          "line:short", "line:" + two,
                                             "last:" + two + "tail", "end",        "end"};
  struct Case {
    std::size_t chunk;
    std::size_t piece;
  };
  for (Case c : {Case{LineReader::kDefaultChunk, 1 << 20}, Case{LineReader::kDefaultChunk, 4093},
                 Case{4096, 65536}, Case{1000, 999}}) {
    EXPECT_EQ(read_all(input, 2 << 20, c.chunk, c.piece), expected)
        << "chunk " << c.chunk << " piece " << c.piece;
  }
  // From a file, a read takes the whole rest: the next lines come in the
  // same read as the end of a long one.
  const int fd = file_holding(input);
  ASSERT_GE(fd, 0);
  LineReader reader(fd, 2 << 20, 8 << 20);
  std::vector<std::string> got;
  for (int i = 0; i < 6; ++i) got.push_back(describe(reader.next()));
  EXPECT_EQ(got, expected);
  ::close(fd);
}

TEST(LineReader, TheLimitHoldsWhereALineOutgrowsTheReadBuffer) {
  // The limit falls well past the first read, at or off a read's edge.
  const std::string at_limit = varied(1000, 3);
  for (std::size_t chunk : {std::size_t{7}, std::size_t{100}, std::size_t{500}, std::size_t{999}}) {
    EXPECT_EQ(
        read_all(at_limit + "\n" + at_limit + "x\nnext\n" + at_limit + "xy", 1000, chunk, 4096),
        (std::vector<std::string>{"line:" + at_limit, "too_long", "line:next", "too_long_last",
                                  "end", "end"}))
        << "chunk " << chunk;
    // Over the limit by far, with the next line in the read that ends it.
    EXPECT_EQ(read_all(varied(5000, 4) + "\nafter\n", 1000, chunk, 1 << 16),
              (std::vector<std::string>{"too_long", "line:after", "end", "end"}))
        << "chunk " << chunk;
  }
}

TEST(LineReader, WipingClearsTheNextLineFromTheStorageOfALongOne) {
  // The long line's last read also brings the next line, a secret, which
  // goes back to the read buffer and is cleared from the line's storage.
  const std::string input = std::string(40, 'a') + "\nsecret-next\n";
  for (LineReader::Wipe wipe : {LineReader::Wipe::on, LineReader::Wipe::off}) {
    const int fd = file_holding(input);
    ASSERT_GE(fd, 0);
    LineReader reader(fd, 1024, 32, wipe);
    auto first = reader.next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->text, std::string(40, 'a'));
    const std::string_view storage((*first)->text.data(), (*first)->text.capacity());
    EXPECT_EQ(storage.find("secret"), wipe == LineReader::Wipe::on ? std::string_view::npos : 41U);
    EXPECT_EQ(describe(reader.next()), "line:secret-next");
    ::close(fd);
  }
}

}  // namespace
}  // namespace ostrel::core
