#include "contexts/retrieval/walk_memo.hpp"

#include <time.h>

namespace ostrel::retrieval {

std::int64_t wall_clock_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool settled(const EntryStamp& stamp, std::int64_t taken_ns) {
  return stamp.modified_ns < taken_ns - kStampSettleNs &&
         stamp.changed_ns < taken_ns - kStampSettleNs;
}

}  // namespace ostrel::retrieval
