#pragma once
// Long background work done in short steps. Between steps the work calls
// give_way(); a thread that runs work which must not hold a processor for
// long while something more urgent needs it (the background lane, while a
// person types) installs the policy that decides whether and how long the
// step waits. Without a policy give_way() returns at once.
//
// The policy is the calling thread's own and lasts as long as its scope;
// scopes nest, the innermost one deciding.
#include <functional>

namespace ostrel::core {

using GiveWayPolicy = std::function<void()>;

// Lets the thread's policy, if any, pause the work here.
void give_way();

class GiveWayScope {
 public:
  explicit GiveWayScope(GiveWayPolicy policy);
  ~GiveWayScope();
  GiveWayScope(const GiveWayScope&) = delete;
  GiveWayScope& operator=(const GiveWayScope&) = delete;

 private:
  GiveWayPolicy policy_;
  const GiveWayPolicy* outer_;
};

}  // namespace ostrel::core
