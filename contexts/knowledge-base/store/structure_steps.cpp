/*
 * Keeps one process-wide pointer to the current hook. A scoped object installs its own hook and
 * puts the previous one back, so nested scopes must end in reverse order of their start.
 */
#include "contexts/knowledge-base/store/structure_steps.hpp"

#include <atomic>

namespace ostrel::kb {
namespace {
std::atomic<const StructureStepHook*> structure_step_hook{nullptr};
}  // namespace

void structure_step(StructureStep step) {
  const StructureStepHook* hook = structure_step_hook.load(std::memory_order_acquire);
  if (hook && *hook) (*hook)(step);
}

ScopedStructureStepHook::ScopedStructureStepHook(StructureStepHook hook)
    : hook_(std::move(hook)),
      previous_(structure_step_hook.exchange(&hook_, std::memory_order_acq_rel)) {}

ScopedStructureStepHook::~ScopedStructureStepHook() {
  structure_step_hook.store(previous_, std::memory_order_release);
}

}  // namespace ostrel::kb
