#pragma once
// Test support for exit tests: a death test's child whose threads are still
// at work when it exits. `arm` registers an exit handler; made before the
// state under test exists, the handler runs after that state's destructors.
// The handler lets the parked threads go and waits (bounded) until the last
// share the threads keep is dropped, then runs the test's last step (a check
// that ends the child with another code, or a clean-up). The hold is never
// destroyed, so late threads may still use it. One hold a child: run the
// test in the "threadsafe" death-test style, so the child is a fresh process.
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <semaphore>
#include <tuple>
#include <utility>

namespace ostrel::core::testing {

class ExitHold {
 public:
  static ExitHold& arm(std::ptrdiff_t holders, std::function<void()> after = {}) {
    static ExitHold* const hold = new ExitHold(holders, std::move(after));
    std::atexit([] {
      hold->go_.release(hold->holders_);
      hold->shares_.reset();
      std::ignore = hold->done_.try_acquire_for(kBound);
      if (hold->after_) hold->after_();
    });
    return *hold;
  }

  // Kept by each held thread; the last share dropped lets the exit go on.
  std::shared_ptr<void> share() const { return shares_; }

  // In a held thread: tells the child it is parked, then waits for the exit.
  void park() {
    parked_.release();
    go_.acquire();
  }

  // In the child: waits until every holder is parked, then exits with 0
  // (with 2 when one never comes).
  [[noreturn]] void exit_once_parked() {
    for (std::ptrdiff_t i = 0; i < holders_; ++i)
      if (!parked_.try_acquire_for(kBound)) std::exit(2);
    std::exit(0);
  }

 private:
  static constexpr std::chrono::seconds kBound{60};

  ExitHold(std::ptrdiff_t holders, std::function<void()> after)
      : holders_(holders),
        after_(std::move(after)),
        shares_(this, [](ExitHold* hold) { hold->done_.release(); }) {}

  const std::ptrdiff_t holders_;
  const std::function<void()> after_;
  std::counting_semaphore<> go_{0};
  std::counting_semaphore<> parked_{0};
  std::binary_semaphore done_{0};
  std::shared_ptr<void> shares_;
};

}  // namespace ostrel::core::testing
