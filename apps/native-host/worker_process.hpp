#pragma once
// One run of a runner's Node worker: started with nothing in its environment
// but PATH, its input written by one thread (and zeroed, since it carries a
// secret), its output read to the end by another under a byte limit, the
// whole bounded by a time limit. Whatever happens, the worker's process group
// is killed and reaped and both threads are joined before the call returns,
// so no worker outlives its request. The worker also dies with this process
// when it is killed first (a kill of our process group misses the worker's
// own group): spawn it from a thread that lives as long as the request.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace ostrel::native_host {

struct WorkerResult {
  enum class Kind {
    output,        // bytes holds everything the worker wrote
    timed_out,     // no complete output within the time limit
    unreadable,    // the read failed or passed the limit
    write_failed,  // the input could not be written whole
    unavailable,   // the worker could not be started
  };
  Kind kind = Kind::unavailable;
  std::string bytes;
};

// `input` is overwritten with zeros once written (or once the run ends).
WorkerResult run_worker(const std::string& program, const std::vector<std::string>& args,
                        std::string& input, std::size_t output_limit,
                        std::chrono::milliseconds time_limit);

}  // namespace ostrel::native_host
