/*
 * Runs one user MCP execution in a supervised native host child, or cancels one by its id. A
 * request is checked for shape first; an execution then registers its id in the shared operation
 * tables, sends its JSON to the child's input and checks the JSON that comes back. Cancelling
 * works from another thread through those tables: it raises the flag that the running execution
 * polls, then waits for the id to disappear. An id must therefore be registered before its child
 * starts and released only once the child's process group is gone.
 */
#include "apps/desktop/agent/runners/user_mcp_runner.hpp"

#include <thread>

#include "apps/desktop/agent/protocol_values.hpp"
#include "platform/core/child_runner.hpp"
#include "platform/core/json.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop::agent::user_mcp_bridge {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Returns a reference, so the null for a missing key has to be static to outlive the call.
const Json& member_or_null(const Json& value, const char* key) {
  static const Json null_value;
  auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

UserMcpOperations& tables(const RunnerContext& context) {
  return context.operations ? *context.operations : UserMcpOperations::process();
}

Result<Json> cancel(const RunnerContext& context, const std::string& operation_id) {
  auto& operations = tables(context);
  // False means no such run was active. There is nothing to wait for then, and the cancellation
  // counts as observed.
  auto was_running = operations.cancel(operation_id);
  if (!was_running) return failure(was_running.error());
  if (!*was_running) return Json{{"observed", true}, {"remainingCount", 0}};
  // Waits for the run to release its id, at most 100 polls of 25 ms, about 2.5 s. After that the
  // answer says one run remains; the flag stays raised and the run may still end later.
  for (int poll = 0; poll < kCancelPolls; ++poll) {
    if (!operations.running(operation_id)) return Json{{"observed", true}, {"remainingCount", 0}};
    std::this_thread::sleep_for(kCancelPoll);
  }
  return Json{{"observed", false}, {"remainingCount", 1}};
}

// One execution in a fresh child; `registered` is cleared when the child's
// group could not be confirmed gone, so the id keeps its place.
Result<Json> run_once(const RunnerContext& context, const Json& input,
                      const std::atomic<bool>& cancelled, bool& registered) {
  std::error_code ec;
  fs::create_directories(context.data_root, ec);
  if (ec) return failure("USER_MCP_DATA_UNAVAILABLE");
  // Resolved after creation, since a canonical path needs an existing folder.
  const auto root = fs::canonical(context.data_root, ec);
  // The child takes the path as JSON text, which cannot carry other bytes.
  if (ec || !core::is_valid_utf8(root.string())) return failure("USER_MCP_DATA_UNAVAILABLE");

  const Json& interactive = member_or_null(input, "interactive");
  const bool is_interactive = interactive.is_boolean() && interactive.get<bool>();
  Json child_request = {{"credentialRef", member_or_null(input, "credentialRef")},
                        {"dataRoot", root.string()},
                        {"execution", member_or_null(input, "execution")},
                        {"instanceId", member_or_null(input, "instanceId")},
                        {"interactive", is_interactive},
                        {"launchDigest", member_or_null(input, "launchDigest")}};
  auto text = core::dump_compact(child_request);
  if (!text) return failure("USER_MCP_PROTOCOL_ERROR");
  // Measured on the serialized text, the very bytes the child would read, and before anything is
  // started.
  if (text->size() > kExchangeLimit) return failure("USER_MCP_REQUEST_LIMIT");

  core::SupervisedCommand command;
  command.program = context.native_host.string();
  command.args = {"--user-mcp-stdio"};
  command.environment = {{"PATH", "/usr/bin:/bin"}};
  for (const auto& kept : context.kept_environment) command.environment.push_back(kept);
  command.input = std::move(*text);
  command.output_limit = kExchangeLimit;

  core::Supervision supervision;
  supervision.tick = kCancelCheck;
  supervision.deadline =
      steady_clock::now() + (is_interactive ? context.interactive_deadline : context.deadline);
  // Called about every 100 ms. A returned text stops the run and comes back as its reason, which
  // is how a cancellation gets its code.
  supervision.on_tick = [&](bool) -> std::optional<std::string> {
    if (cancelled.load(std::memory_order_acquire)) return std::string("USER_MCP_CANCELLED");
    return std::nullopt;
  };
  auto run = core::run_supervised(command, supervision);
  if (!run) return failure("USER_MCP_OWNER_UNAVAILABLE");
  // Checked before the stop reason: while processes may remain, even a complete answer is withheld
  // and the id stays registered, so it cannot start again and goes on holding its place.
  if (!run->cleanup_confirmed) {
    registered = false;
    return failure("USER_MCP_CLEANUP_UNCONFIRMED");
  }
  switch (run->stop) {
    case core::RunStop::answered: break;
    case core::RunStop::reader_lost: return failure("USER_MCP_OWNER_UNAVAILABLE");
    case core::RunStop::stopped: return failure(run->reason);
    case core::RunStop::deadline: return failure("USER_MCP_OUTCOME_UNKNOWN");
  }
  if (!run->output || run->write_failed || run->output_over)
    return failure("USER_MCP_RESPONSE_INVALID");
  auto answer = core::parse_json(*run->output);
  // The object check comes first, so the member lookups work on an object. An answer that carries
  // "privateState" is refused whole, not stripped.
  if (!answer || !answer->is_object() || !member_or_null(*answer, "ok").is_boolean() ||
      answer->contains("privateState"))
    return failure("USER_MCP_RESPONSE_INVALID");
  return std::move(*answer);
}

Result<Json> execute(const RunnerContext& context, const std::string& operation_id,
                     const Json& input) {
  if (!protocol::object_keys(
          input, {"operationId"},
          {"execution", "instanceId", "interactive", "launchDigest", "credentialRef"}))
    return failure("USER_MCP_PROTOCOL_ERROR");
  auto& operations = tables(context);
  // Registration can fail because the id is running, the places are full or a cancellation came
  // first; no child is started then.
  auto flag = operations.begin(operation_id);
  if (!flag) return failure(flag.error());
  bool registered = true;
  auto outcome = run_once(context, input, **flag, registered);
  if (registered) operations.finish(operation_id);
  return outcome;
}

}  // namespace

Result<Json> request(const RunnerContext& context, const std::string& operation,
                     const Json& input) {
  // The order matters: indexing a const object with a missing key is undefined in this JSON
  // library, so the key's presence is tested before its value is read.
  const bool has_id =
      input.is_object() && input.contains("operationId") && input["operationId"].is_string() &&
      input["operationId"].get_ref<const std::string&>().size() == kOperationIdBytes;
  if (!has_id || (operation != "user-mcp.execute" && operation != "user-mcp.cancel"))
    return failure("USER_MCP_PROTOCOL_ERROR");
  const std::string operation_id = input["operationId"].get<std::string>();
  if (operation == "user-mcp.cancel") return cancel(context, operation_id);
  return execute(context, operation_id, input);
}

}  // namespace ostrel::desktop::agent::user_mcp_bridge
