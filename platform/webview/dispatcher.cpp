#include "platform/webview/dispatcher.hpp"

#include <exception>

#include <fmt/format.h>

namespace ostrel::webview {
namespace {

// Decodes and runs one row; a body that throws becomes a failure reply, so
// the invocation still gets its one reply.
void run_row(const CommandSpec& spec, Invocation& invocation) {
  InvokeReply reply = core::fail(std::string());
  try {
    CallContext ctx(invocation);
    reply = spec.body(ctx);
  } catch (const std::exception&) {
    reply = core::fail(fmt::format("command {} failed unexpectedly", spec.name));
  } catch (...) {
    reply = core::fail(fmt::format("command {} failed unexpectedly", spec.name));
  }
  invocation.resolver.reply(std::move(reply));
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<const CommandTable> table,
                       std::shared_ptr<Executor> executor)
    : table_(std::move(table)), executor_(std::move(executor)) {}

bool Dispatcher::dispatch(Invocation& invocation) const {
  const CommandSpec* spec = table_ ? table_->find(invocation.command) : nullptr;
  if (spec == nullptr) return false;
  if (spec->mode == CommandMode::sync) {
    run_row(*spec, invocation);
    return true;
  }
  auto owned = std::make_shared<Invocation>(std::move(invocation));
  // The task keeps the table alive; spec points into it.
  bool queued =
      executor_ && executor_->post([table = table_, spec, owned] { run_row(*spec, *owned); });
  if (!queued) owned->resolver.reject(std::string(kExecutorStoppedText));
  return true;
}

InvokeHandler Dispatcher::handler() const {
  return [self = Dispatcher(table_, executor_)](Invocation& invocation) {
    return self.dispatch(invocation);
  };
}

}  // namespace ostrel::webview
