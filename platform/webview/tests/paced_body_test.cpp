#include "platform/webview/paced_body.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ostrel::webview {
namespace {

using Clock = Pacing::Clock;

// A clock that moves only when the reader waits, or when the test says a
// read came late; the reader's waits are recorded from its first read.
struct FakeTime {
  Clock::time_point now{};
  std::vector<double> waits;  // seconds after the start
};

Pacing pacing_on(std::shared_ptr<FakeTime> time, std::size_t rate) {
  Pacing p;
  p.rate = rate;
  p.now = [time] { return time->now; };
  p.wait_until = [time](Clock::time_point due) {
    time->waits.push_back(std::chrono::duration<double>(due - Clock::time_point{}).count());
    time->now = due;
  };
  return p;
}

std::string read_all(StreamBody& body, std::size_t buffer, FakeTime& time,
                     Clock::duration late = {}) {
  std::string out;
  std::vector<std::uint8_t> part(buffer);
  for (;;) {
    auto got = body.read(part);
    EXPECT_TRUE(got);
    if (!got || *got == 0) return out;
    out.append(part.begin(), part.begin() + static_cast<std::ptrdiff_t>(*got));
    time.now += late;
  }
}

TEST(PacedBody, HandsOutTheWholeTextNoSoonerThanItsRate) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t buffer;
    Clock::duration late;  // how long the receiver takes between reads
    std::vector<double> waits;
  };
  const std::vector<Case> cases = {
      {"the first part at once, each next one when due", 40, 16, {}, {1.0, 2.0}},
      {"a receiver slower than the rate is never held", 40, 16, std::chrono::seconds(2), {}},
      {"a receiver a little slow waits only the rest",
       40,
       16,
       std::chrono::milliseconds(600),
       {1.0, 2.0}},
      {"a text of one part goes at once", 10, 16, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto time = std::make_shared<FakeTime>();
    std::string text;
    for (std::size_t i = 0; i < c.size; ++i) text.push_back(static_cast<char>('a' + i % 26));
    StreamBody body = paced_body(text, pacing_on(time, 16));
    EXPECT_EQ(body.length, c.size);
    EXPECT_EQ(read_all(body, c.buffer, *time, c.late), text);
    EXPECT_EQ(time->waits, c.waits);
  }
}

}  // namespace
}  // namespace ostrel::webview
