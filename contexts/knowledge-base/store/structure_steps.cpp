#include "contexts/knowledge-base/store/structure_steps.hpp"

#include <atomic>

namespace ostrel::kb {
namespace {
std::atomic<const StructureStepHook*> step_hook{nullptr};
}  // namespace

void structure_step(StructureStep step) {
  const StructureStepHook* hook = step_hook.load(std::memory_order_acquire);
  if (hook && *hook) (*hook)(step);
}

ScopedStructureStepHook::ScopedStructureStepHook(StructureStepHook hook)
    : hook_(std::move(hook)), previous_(step_hook.exchange(&hook_, std::memory_order_acq_rel)) {}

ScopedStructureStepHook::~ScopedStructureStepHook() {
  step_hook.store(previous_, std::memory_order_release);
}

}  // namespace ostrel::kb
