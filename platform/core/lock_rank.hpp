#pragma once
// Lock orders, checked. A lock that belongs to a documented order carries a
// `LockRank`: the order's family and the lock's level in it. Where the
// checks are built in (debug builds, and builds configured with
// OSTREL_LOCK_RANKS, as the test builds are), taking a ranked lock while the
// same thread holds a lock of the same family at the same or a higher level
// stops the program with both names: the inversion that could deadlock is
// caught on the first run that takes the two locks that way, whether or not
// another thread is there to deadlock with. Locks of different families, and
// unranked locks, are not compared. Without the checks the calls cost one
// branch.
//
// A lock taken without waiting (`try_lock`) cannot deadlock and is not
// checked, but it counts as held for the locks taken under it.
#include <string_view>

namespace ostrel::core {

struct LockRank {
  std::string_view family;  // empty: unranked
  int level = 0;
  std::string_view name;
  bool ranked() const { return !family.empty(); }
};

namespace lock_ranks {
// Whether this build checks lock orders.
bool checked();
// Before waiting for a ranked lock: stops the program on an inversion.
void before_wait(const LockRank& rank);
// Once a ranked lock is held, and once it is given up.
void acquired(const LockRank& rank);
void released(const LockRank& rank);
}  // namespace lock_ranks

}  // namespace ostrel::core
