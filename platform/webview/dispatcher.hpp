#pragma once
// The IPC dispatcher: the invoke handler over a frozen command table. A known
// name is taken over: a synchronous row runs on the delivering thread, an
// asynchronous one is posted to the executor its row names, else to the
// dispatcher's own; either way the invocation gets
// exactly one reply. A deferred row answers through its reply handle, maybe
// after its body returned and from another thread. An unknown name is left to the framework, which
// answers "Command {name} not found".
#include <functional>
#include <memory>

#include "platform/webview/command_table.hpp"
#include "platform/webview/executor.hpp"
#include "platform/webview/ipc.hpp"

namespace ostrel::webview {

// "executor is shutting down": an async command that could not be queued.
inline constexpr std::string_view kExecutorStoppedText = "command refused: shutting down";

// Decodes and runs one row on the calling thread, then sends its reply (or,
// for a deferred row, leaves it to the reply handle). A body that throws is
// answered "command {name} failed unexpectedly".
void run_command(const CommandSpec& spec, Invocation& invocation);

// For a caller that is itself a thread free to block, as a pool's are, and
// would otherwise only hand a command to another thread and wait: within
// this scope, on this thread, the next asynchronous row bound for the
// dispatcher's own executor runs on the calling thread instead, once
// `hand_on` has passed on what the thread was doing. `hand_on` returning
// false keeps the row posted. The scope is spent on the first row it
// dispatches, whatever its kind: rows a body dispatches in turn go where
// they would without it. Rows naming an executor of their own, and
// synchronous ones, are untouched (and `hand_on` is not called).
class RunNextHere {
 public:
  explicit RunNextHere(std::function<bool()> hand_on);
  ~RunNextHere();
  RunNextHere(const RunNextHere&) = delete;
  RunNextHere& operator=(const RunNextHere&) = delete;

  // Whether a row ran here.
  bool ran() const { return ran_; }

 private:
  friend class Dispatcher;
  std::function<bool()> hand_on_;
  RunNextHere* outer_;
  bool ran_ = false;
};

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<const CommandTable> table, std::shared_ptr<Executor> executor);

  // True when handled (the reply is then sent or on its way).
  bool dispatch(Invocation& invocation) const;

  // This dispatcher as the framework's invoke handler; the handler keeps
  // the table and executor alive.
  InvokeHandler handler() const;

  const CommandTable& table() const { return *table_; }

 private:
  std::shared_ptr<const CommandTable> table_;
  std::shared_ptr<Executor> executor_;
};

}  // namespace ostrel::webview
