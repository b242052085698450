/*
 * Fixes at build time whether invariants are checked, and ends a broken one with abort() after
 * flushing its message.
 */
#include "platform/core/invariant.hpp"

#include <cstdio>
#include <cstdlib>

namespace ostrel::core::invariants {

#if defined(OSTREL_INVARIANTS) || !defined(NDEBUG)
extern const bool kChecked = true;
#else
extern const bool kChecked = false;
#endif

bool checked() { return kChecked; }

void fail(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "invariant broken at %s:%d: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace ostrel::core::invariants
