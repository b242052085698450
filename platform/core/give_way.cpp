/*
 * Keeps one policy pointer per thread, which nested scopes save and restore, so they must end in
 * reverse order.
 */
#include "platform/core/give_way.hpp"

namespace ostrel::core {
namespace {

thread_local const GiveWayPolicy* current = nullptr;

}  // namespace

void give_way() {
  if (current) (*current)();
}

GiveWayScope::GiveWayScope(GiveWayPolicy policy) : policy_(std::move(policy)), outer_(current) {
  // An empty policy installs null, which switches off the outer one within this scope.
  current = policy_ ? &policy_ : nullptr;
}

GiveWayScope::~GiveWayScope() { current = outer_; }

}  // namespace ostrel::core
