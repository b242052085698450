/*
 * Keeps permit ids under one mutex until take() empties the optional; from then on add() refuses
 * and remove() does nothing.
 */
#include "apps/desktop/ports/agent_host.hpp"

#include <utility>

namespace ostrel::desktop {

bool HeldPermits::add(const std::string& permit_id) {
  std::lock_guard lock(mutex_);
  if (!held_) return false;
  held_->insert(permit_id);
  return true;
}

void HeldPermits::remove(const std::string& permit_id) {
  std::lock_guard lock(mutex_);
  if (held_) held_->erase(permit_id);
}

std::set<std::string> HeldPermits::take() {
  std::lock_guard lock(mutex_);
  std::set<std::string> left = held_ ? std::move(*held_) : std::set<std::string>();
  // Moving the set out leaves the optional engaged, so only this reset makes add() refuse.
  held_.reset();
  return left;
}

}  // namespace ostrel::desktop
