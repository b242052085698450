#include "platform/core/parallel_for.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace ostrel::core {

std::size_t parallel_workers() {
  // Two threads for each core this process may run on: where other work
  // keeps those cores busy, each runnable thread gets its turn, so the loop
  // gets more of them than one thread a core would; on idle cores the
  // extra threads cost their start and even out the chunks' ends.
  cpu_set_t set;
  CPU_ZERO(&set);
  const std::size_t cores = ::sched_getaffinity(0, sizeof set, &set) == 0
                                ? static_cast<std::size_t>(CPU_COUNT(&set))
                                : std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(2 * cores, 1, kParallelWorkersMax);
}

void parallel_for(std::size_t count, std::size_t grain, std::size_t workers,
                  const std::function<void(std::size_t, std::size_t, std::size_t)>& body) {
  if (count == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  const std::size_t chunks = (count + grain - 1) / grain;
  workers = std::clamp<std::size_t>(workers, 1, std::min(chunks, kParallelWorkersMax));
  if (workers == 1) {
    for (std::size_t begin = 0; begin < count; begin += grain) {
      body(begin, std::min(count, begin + grain), 0);
    }
    return;
  }
  std::atomic<std::size_t> next{0};
  auto run = [&](std::size_t worker) {
    while (true) {
      const std::size_t chunk = next.fetch_add(1, std::memory_order_relaxed);
      if (chunk >= chunks) return;
      const std::size_t begin = chunk * grain;
      body(begin, std::min(count, begin + grain), worker);
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (std::size_t w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(run, w);
    } catch (const std::system_error&) {
      break;
    }
  }
  run(0);
  for (auto& t : threads) t.join();
}

}  // namespace ostrel::core
