#pragma once
// Checked invariants. `OSTREL_ASSERT(condition)` states something the code
// relies on and never tests for at run time: an index a caller guaranteed, a
// state a call may only be made in, a lock the caller holds, a size already
// checked. Where the checks are built in (debug builds, and builds
// configured with OSTREL_INVARIANTS, as the test builds are), a condition
// that does not hold stops the program with the condition's text and its
// place, so a broken promise is caught where it is broken rather than as
// corrupted data later. Without the checks the condition is not evaluated
// and the statement costs one branch.
//
// Never for input a person or a peer supplies: that gets an error value.

namespace ostrel::core::invariants {
// Whether this build checks invariants: a flag rather than a call, so an
// unchecked build pays one load and one branch.
extern const bool kChecked;
bool checked();
// Reports the failed condition on standard error and stops the program.
[[noreturn]] void fail(const char* condition, const char* file, int line);
}  // namespace ostrel::core::invariants

#define OSTREL_ASSERT(condition) \
  ((::ostrel::core::invariants::kChecked && !static_cast<bool>(condition)) \
       ? ::ostrel::core::invariants::fail(#condition, __FILE__, __LINE__) \
       : static_cast<void>(0))
