/*
 * Takes an invocation from its command name to its one reply. Dispatch finds the row, then runs it
 * on the calling thread or posts it to an executor, and both routes end in the same run function,
 * which turns an exception into a failure reply. A per-thread scope can claim the next pool-bound
 * row for the calling thread.
 */
#include "platform/webview/dispatcher.hpp"

#include <utility>

#include <fmt/format.h>

namespace ostrel::webview {
namespace {

std::string unexpected_failure(const CommandSpec& spec) {
  return fmt::format("command {} failed unexpectedly", spec.name);
}

// The innermost live scope on this thread, null outside any.
thread_local RunNextHere* t_run_here = nullptr;

}  // namespace

// Scopes nest as a stack linked through outer_, so each must end on the thread that began it, in
// reverse order.
RunNextHere::RunNextHere(std::function<bool()> hand_on)
    : hand_on_(std::move(hand_on)), outer_(std::exchange(t_run_here, this)) {}

RunNextHere::~RunNextHere() { t_run_here = outer_; }

void run_command(const CommandSpec& spec, Invocation& invocation) {
  if (spec.deferred_body) {
    ReplyHandle reply(std::move(invocation.resolver));
    try {
      CallContext ctx(invocation);
      // The body gets a copy of the handle; the one kept here lets the catch block still answer.
      spec.deferred_body(ctx, reply);
    } catch (...) {
      // Lost only when the body answered before it threw.
      reply.reply(core::fail(unexpected_failure(spec)));
    }
    return;
  }
  InvokeReply reply = core::fail(std::string());
  try {
    CallContext ctx(invocation);
    reply = spec.body(ctx);
  } catch (...) {
    reply = core::fail(unexpected_failure(spec));
  }
  invocation.resolver.reply(std::move(reply));
}

Dispatcher::Dispatcher(std::shared_ptr<const CommandTable> table,
                       std::shared_ptr<Executor> executor)
    : table_(std::move(table)), executor_(std::move(executor)) {}

bool Dispatcher::dispatch(Invocation& invocation) const {
  const CommandSpec* spec = table_ ? table_->find(invocation.command) : nullptr;
  // The invocation is still untouched here and the scope unspent, so the framework can answer the
  // unknown name itself.
  if (spec == nullptr) return false;
  // Spent on this row before any body runs, so what a body dispatches in
  // turn goes where it would without the scope.
  RunNextHere* here = t_run_here;
  std::function<bool()> hand_on = here ? std::exchange(here->hand_on_, nullptr) : nullptr;
  if (spec->mode == CommandMode::sync) {
    run_command(*spec, invocation);
    return true;
  }
  // hand_on() has effects, so it is tested last, once the row is known to be bound for the
  // dispatcher's own executor.
  if (hand_on && !spec->executor && executor_ && hand_on()) {
    here->ran_ = true;
    run_command(*spec, invocation);
    return true;
  }
  // The task may run after this call has returned, so the invocation moves to shared ownership.
  // The reference kept here still reaches the resolver when the post is refused.
  auto owned = std::make_shared<Invocation>(std::move(invocation));
  const auto& executor = spec->executor ? spec->executor : executor_;
  // The task keeps the table alive; spec points into it.
  bool queued =
      executor && executor->post([table = table_, spec, owned] { run_command(*spec, *owned); });
  if (!queued) owned->resolver.reject(std::string(kExecutorStoppedText));
  return true;
}

InvokeHandler Dispatcher::handler() const {
  return [self = Dispatcher(table_, executor_)](Invocation& invocation) {
    return self.dispatch(invocation);
  };
}

}  // namespace ostrel::webview
