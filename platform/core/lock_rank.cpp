#include "platform/core/lock_rank.hpp"

#include "platform/core/invariant.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace ostrel::core::lock_ranks {

#if defined(OSTREL_LOCK_RANKS) || !defined(NDEBUG)
namespace {
constexpr bool kChecked = true;
// The ranked locks this thread holds, in the order they were taken.
thread_local std::vector<const LockRank*> held;
}  // namespace

bool checked() { return kChecked; }

void before_wait(const LockRank& rank) {
  for (const LockRank* h : held) {
    if (h->family != rank.family || h->level < rank.level) continue;
    std::fprintf(stderr,
                 "lock order broken in \"%.*s\": taking \"%.*s\" (level %d) while holding "
                 "\"%.*s\" (level %d)\n",
                 static_cast<int>(rank.family.size()), rank.family.data(),
                 static_cast<int>(rank.name.size()), rank.name.data(), rank.level,
                 static_cast<int>(h->name.size()), h->name.data(), h->level);
    std::abort();
  }
}

void acquired(const LockRank& rank) { held.push_back(&rank); }

void released(const LockRank& rank) {
  // Locks may be given up in any order: drop the latest hold of this one.
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (*it == &rank) {
      held.erase(std::next(it).base());
      return;
    }
  }
  // Given up without being held: the acquire and release calls are unpaired.
  OSTREL_ASSERT(!"a ranked lock released that this thread does not hold");
}
#else
bool checked() { return false; }
void before_wait(const LockRank&) {}
void acquired(const LockRank&) {}
void released(const LockRank&) {}
#endif

}  // namespace ostrel::core::lock_ranks
