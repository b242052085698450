#pragma once
// Data-parallel loops for work a caller waits on (hashing files, lowering
// texts, scanning them): the range is cut into chunks that a few threads,
// the caller's among them, take in turn, so a thread slowed by a loaded
// machine holds up no more than its own chunk. Every chunk has run when the
// call returns; the threads that helped stay, waiting, for later loops (a
// caller at the background priority has helpers at that priority).
#include <cstddef>
#include <functional>

namespace ostrel::core {

// Threads a loop uses at most, the caller's included.
inline constexpr std::size_t kParallelWorkersMax = 8;

// Twice the cores the calling thread may run on, at most kParallelWorkersMax.
std::size_t parallel_workers();

// Calls body(begin, end, worker) for consecutive chunks of at most `grain`
// indices covering [0, count), on up to `workers` threads; `worker` (below
// `workers`) tells a body which thread runs it, so each thread can keep
// its own scratch space. A thread that cannot be started leaves its chunks
// to the others. `body` must not throw.
void parallel_for(std::size_t count, std::size_t grain, std::size_t workers,
                  const std::function<void(std::size_t, std::size_t, std::size_t)>& body);

}  // namespace ostrel::core
