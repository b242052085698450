// The program's standard error without the standard streams: a line goes out
// whole, in order, with its line feed, however many pieces it has; the
// stream writes what it is given as it comes.
#include "platform/core/error_output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace ostrel::core {
namespace {

// What the calls write to descriptor 2 while it is a pipe.
template <class Calls>
std::string captured(Calls calls) {
  int pipe_ends[2] = {-1, -1};
  EXPECT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const int saved = ::dup(2);
  EXPECT_GE(saved, 0);
  EXPECT_EQ(::dup2(pipe_ends[1], 2), 2);
  calls();
  EXPECT_EQ(::dup2(saved, 2), 2);
  ::close(saved);
  ::close(pipe_ends[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(got));
  ::close(pipe_ends[0]);
  return out;
}

TEST(ErrorOutput, ALineIsItsPiecesInOrderAndOneLineFeed) {
  EXPECT_EQ(captured([] {
              write_error_line({"ostrel-desktop: ", "", "start-up failed"});
            }),
            "ostrel-desktop: start-up failed\n");
  EXPECT_EQ(captured([] { write_error_line({}); }), "\n");
  // More pieces than one write takes at once.
  std::vector<std::string> pieces;
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    pieces.push_back(std::to_string(i) + ",");
    expected += pieces.back();
  }
  EXPECT_EQ(captured([&] {
              write_error_line({pieces[0],  pieces[1],  pieces[2],  pieces[3],  pieces[4],
                                pieces[5],  pieces[6],  pieces[7],  pieces[8],  pieces[9],
                                pieces[10], pieces[11], pieces[12], pieces[13], pieces[14],
                                pieces[15], pieces[16], pieces[17], pieces[18], pieces[19]});
            }),
            expected.substr(0, expected.find("20,")) + "\n");
}

TEST(ErrorOutput, TheStreamWritesWhatItIsGivenAsItComes) {
  EXPECT_EQ(captured([] {
              error_stream() << "cannot read standard input: " << 5 << '\n';
              error_stream() << 'x';
            }),
            "cannot read standard input: 5\nx");
}

}  // namespace
}  // namespace ostrel::core
