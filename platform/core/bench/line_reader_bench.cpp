// One long line through a pipe, as a headless peer sends a large save: the
// line reader beside the floor of reading the same bytes into storage that
// is already in place, in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "platform/core/line_reader.hpp"

namespace ostrel::core {
namespace {

// Writes `line` to a fresh pipe from another thread; gives the read end to
// `read`, which returns how many bytes it took.
template <class Read>
std::size_t through_pipe(const std::string& line, Read&& read) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  std::thread writer([&] {
    for (std::size_t off = 0; off < line.size();) {
      const ssize_t put = ::write(fds[1], line.data() + off, line.size() - off);
      if (put <= 0) break;
      off += static_cast<std::size_t>(put);
    }
    ::close(fds[1]);
  });
  const std::size_t got = read(fds[0]);
  writer.join();
  ::close(fds[0]);
  return got;
}

void BM_LongLineThroughReader(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string line = std::string(size, 'x') + "\n";
  for (auto _ : state) {
    const std::size_t got = through_pipe(line, [&](int fd) {
      LineReader reader(fd, 128U << 20U);
      auto next = reader.next();
      return next && *next ? (*next)->text.size() : 0;
    });
    if (got != size) state.SkipWithError("the line did not arrive whole");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_LongLineThroughReader)
    ->Arg(16 << 20)
    ->Arg(100'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The floor: the same bytes read into a buffer already touched.
void BM_PipeReadIntoPlaceBaseline(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string line = std::string(size, 'x') + "\n";
  std::string into(line.size(), '\0');
  for (auto _ : state) {
    const std::size_t got = through_pipe(line, [&](int fd) {
      std::size_t at = 0;
      for (ssize_t n = 1; n > 0 && at < into.size(); at += static_cast<std::size_t>(n)) {
        n = ::read(fd, into.data() + at, std::min<std::size_t>(into.size() - at, 64U << 10U));
        if (n <= 0) break;
      }
      return at;
    });
    if (got != line.size()) state.SkipWithError("the line did not arrive whole");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_PipeReadIntoPlaceBaseline)
    ->Arg(16 << 20)
    ->Arg(100'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace ostrel::core
