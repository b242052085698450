/*
 * Keeps one process-wide pointer to the active step hook, which capture_step calls; each scoped
 * hook swaps itself in and later restores its predecessor, so nested hooks must end in reverse
 * order.
 */
#include "contexts/knowledge-base/capture/capture_steps.hpp"

#include <atomic>

namespace ostrel::kb::capture {
namespace {

std::atomic<const CaptureStepHook*> step_hook{nullptr};

}  // namespace

void capture_step(CaptureStep step, std::string_view detail) {
  const CaptureStepHook* hook = step_hook.load(std::memory_order_acquire);
  if (hook && *hook) (*hook)(step, detail);
}

ScopedCaptureStepHook::ScopedCaptureStepHook(CaptureStepHook hook)
    : hook_(std::move(hook)), previous_(step_hook.exchange(&hook_, std::memory_order_acq_rel)) {}

ScopedCaptureStepHook::~ScopedCaptureStepHook() {
  step_hook.store(previous_, std::memory_order_release);
}

}  // namespace ostrel::kb::capture
