/*
 * Carries one connector request from the check of its outer shape to the child's result. execute
 * asks the owner for the current state, compares the request with it and only then starts the
 * native host. The lineage in that first answer is the baseline: heartbeats and a last query after
 * the child's answer compare against it, so a result is withheld once the owner reports another
 * lineage. Failures travel as short text codes.
 */
#include "apps/desktop/agent/runners/connector_runner.hpp"

#include <array>
#include <string_view>

#include "apps/desktop/agent/protocol_values.hpp"
#include "platform/core/child_runner.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop::agent::connector {
namespace {

namespace p = protocol;
using std::chrono::steady_clock;

std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Returns a reference into value or to one shared static null, so lookups can be chained without
// checks in between. The caller must keep value alive while it uses the reference.
const Json& member_or_null(const Json& value, const char* key) {
  static const Json null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

bool is_text(const Json& value, const char* key) {
  return value.is_object() && value.contains(key) && value[key].is_string();
}

constexpr std::array<std::string_view, 6> kOperations = {"create",  "verify",  "deploy",
                                                         "project", "observe", "projects"};

// False for project and projects. The answer is used twice: it goes to the owner as
// requireConnected, and it decides whether lineage and target are checked at all.
bool requires_connected(std::string_view operation) {
  return operation == "create" || operation == "verify" || operation == "deploy" ||
         operation == "observe";
}

// The checks of the request against the owner's state; nothing on success.
core::Status<std::string> check_against_state(const Json& input, const std::string& operation,
                                              const Json& state) {
  // A null region in the owner's state is refused by itself; otherwise a request with region null
  // would equal it.
  const Json& region = member_or_null(member_or_null(state, "settings"), "region");
  if (!input.contains("region") || region.is_null() || input["region"] != region)
    return failure("protocol_error");
  if (!requires_connected(operation)) return {};
  // The keys are checked first because same_lineage reads a missing key as null: an empty lineage
  // would otherwise equal that of an owner without one.
  const Json& lineage = member_or_null(input, "lineage");
  if (!p::object_keys(lineage, {"generation", "fenceToken"}) ||
      !same_lineage(lineage, member_or_null(state, "lineage")))
    return failure("scope_denied");
  if (operation == "create") {
    // The owner has to state that there is no target: the key must be present and null. Only
    // create fixes the whole set of input keys; other operations may carry further members to the
    // child.
    if (!state.is_object() || !state.contains("target") || !state["target"].is_null() ||
        !p::object_keys(input, {"operation", "region", "name", "area", "lineage"}))
      return failure("scope_denied");
    return {};
  }
  const Json& bound = member_or_null(state, "target");
  const Json& target = member_or_null(input, "target");
  if (bound.is_null() ||
      !p::object_keys(target, {"region", "projectId", "projectName", "projectArea", "environment"}))
    return failure("protocol_error");
  for (const char* key : {"projectId", "projectName", "projectArea", "environment"})
    if (target[key] != member_or_null(bound, key)) return failure("protocol_error");
  if (operation == "deploy" && member_or_null(bound, "contentScope") != Json("dedicated-docs"))
    return failure("scope_denied");
  return {};
}

}  // namespace

bool same_lineage(const Json& a, const Json& b) {
  return member_or_null(a, "generation") == member_or_null(b, "generation") &&
         member_or_null(a, "fenceToken") == member_or_null(b, "fenceToken");
}

Result<Json> owner(const RunnerContext& context, const Json& query) {
  auto request_id = core::new_uuid_v4();
  if (!request_id) return failure("random_unavailable");
  // Calling an empty std::function would throw, so a context without an owner is turned into a
  // failure code here.
  if (!context.owner) return failure("host_unavailable");
  Json request = {{"operation", "connector"},
                  {"payload", {{"request", {{"input", query}, {"operation", "session"}}}}},
                  {"requestId", *request_id}};
  return context.owner(request);
}

// The first condition runs left to right: the exact keys are settled before any member is indexed.
Result<Json> execute(const RunnerContext& context, const Json& request) {
  if (!p::object_keys(request, {"requestId", "connectorId", "revision", "input"}) ||
      request["connectorId"] != Json(kPagesConnectorId) || !request["requestId"].is_string() ||
      !request["revision"].is_string() || !is_text(request["input"], "operation"))
    return failure("protocol_error");
  const Json& input = request["input"];
  const std::string operation = input["operation"].get<std::string>();
  bool known = false;
  for (auto name : kOperations) known = known || operation == name;
  if (!known) return failure("protocol_error");

  // The same query serves the reference, each heartbeat and the final check, so their answers are
  // comparable.
  const Json query = {{"connectorId", request["connectorId"]},
                      {"requireConnected", requires_connected(operation)},
                      {"revision", request["revision"]}};
  auto reference = owner(context, query);
  if (!reference) return failure(reference.error());
  if (auto checked = check_against_state(input, operation, *reference); !checked)
    return failure(checked.error());
  if (!is_text(*reference, "credentialRef")) return failure("unauthorized");
  // A copy taken from the owner, not from the request, since project and projects are not required
  // to send a lineage. If the owner has none, the baseline is null and has to stay so.
  const Json reference_lineage = member_or_null(*reference, "lineage");

  Json child_input = input;
  child_input.erase("lineage");
  auto child_request = core::dump_compact(
      Json{{"credentialRef", (*reference)["credentialRef"]}, {"input", child_input}});
  if (!child_request) return failure("protocol_error");
  // Measured before the start: an oversized request never reaches a child.
  if (child_request->size() > kChildRequestLimit) return failure("resource_limit");

  core::SupervisedCommand command;
  command.program = context.native_host.string();
  command.args = {"--connector-sdk-stdio"};
  command.environment = {{"PATH", "/usr/bin:/bin"}};
  for (const auto& kept : context.kept_environment) command.environment.push_back(kept);
  command.input = std::move(*child_request);
  command.output_limit = kChildResponseLimit;

  core::Supervision supervision;
  supervision.tick = context.heartbeat;
  // The clock starts here; time spent on the reference query does not count against the run.
  supervision.deadline = steady_clock::now() + context.deadline;
  // A returned string stops the child and becomes run->reason; nullopt lets it go on. Any owner
  // failure during a heartbeat becomes scope_denied, whatever its own code was.
  supervision.on_tick = [&](bool deadline_passed) -> std::optional<std::string> {
    if (deadline_passed) return std::nullopt;
    auto state = owner(context, query);
    if (!state || !same_lineage(member_or_null(*state, "lineage"), reference_lineage))
      return std::string("scope_denied");
    return std::nullopt;
  };
  auto run = core::run_supervised(command, supervision);
  if (!run) return failure("host_unavailable");
  switch (run->stop) {
    case core::RunStop::answered: break;
    case core::RunStop::reader_lost: return failure("host_unavailable");
    case core::RunStop::stopped: return failure(run->reason);
    // The child had already been started with the request, so whether it took effect cannot be
    // told.
    case core::RunStop::deadline: return failure("outcome_unknown");
  }
  if (run->write_failed || !run->output || run->output_over) return failure("host_unavailable");
  auto response = core::parse_json(*run->output);
  if (!response) return failure("protocol_error");
  // The number 1 does not equal the boolean true. The child's own error text is dropped here.
  if (!p::object_keys(*response, {"ok", "result"}) || (*response)["ok"] != Json(true))
    return failure("provider_unavailable");

  // Covers the time between the last heartbeat and the answer. Unlike in a heartbeat, an owner
  // failure is passed on with its own code.
  auto final_state = owner(context, query);
  if (!final_state) return failure(final_state.error());
  if (!same_lineage(member_or_null(*final_state, "lineage"), reference_lineage))
    return failure("scope_denied");
  return std::move((*response)["result"]);
}

}  // namespace ostrel::desktop::agent::connector
