#include <malloc.h>

#include <string>
#include <vector>

#include "apps/desktop/app/run.hpp"

int main(int argc, char** argv) {
  // A few allocator arenas, set before any thread starts: the command pool
  // and the store's workers otherwise each get an arena of their own, and
  // every arena keeps the pages its freed replies and listings left behind
  // (at 100,000 notes listed folder upon folder at once, about 40 MiB more
  // at the peak), with no time gained for it.
  ::mallopt(M_ARENA_MAX, 4);
  return ostrel::desktop::run(std::vector<std::string>(argv, argv + argc));
}
