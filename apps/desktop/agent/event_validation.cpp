/*
 * Decides whether a JSON event has a shape the UI accepts, answering only true or false, with no
 * cause for a refusal. validate_event tests what the four kinds share and then picks one checker
 * by "kind". Each checker fixes the set of keys with object_keys before it reads members, and the
 * durable and snapshot checkers hand nested records to the predicates that are also public.
 * Nothing is kept between calls, so they may run in any order.
 */
#include "apps/desktop/agent/event_validation.hpp"

#include "apps/desktop/agent/protocol_values.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop::agent::protocol {
namespace {

constexpr std::size_t kRecordMembersLimit = 10'000;
constexpr std::size_t kSkillIdsLimit = 128;
// 2^53 - 1: up to here a double, and so a JavaScript number, holds every integer exactly.
constexpr std::uint64_t kMaxSafeInteger = 9'007'199'254'740'991ULL;
constexpr std::string_view kSchema = "runvale/v1";

// Member names need a rule of their own because items() yields them as plain strings, not as JSON
// values for short_text. The length is counted in bytes.
bool member_key(const std::string& key) { return !key.empty() && key.size() <= kShortTextLimit; }

bool schema(const Json& record) { return record["schemaVersion"] == std::string(kSchema); }

bool effect_record(const Json& record) {
  // This has to come first: the subscripts below take their member to be present, while
  // "unknownReason", which may be absent, is looked up with find.
  if (!object_keys(record,
                   {"effectId", "receiptId", "runId", "toolCallId", "toolVersion", "input",
                    "scopeRef", "status", "observations", "recordedAt"},
                   {"unknownReason"}))
    return false;
  for (auto key : {"effectId", "receiptId", "runId", "toolCallId", "toolVersion"})
    if (!short_text(record[key])) return false;
  if (!record["input"].is_object()) return false;
  if (!record["scopeRef"].is_null() && !short_text(record["scopeRef"])) return false;
  if (!one_of(record["status"],
              {"denied", "failed", "succeeded", "cancelled", "running", "unknown"}))
    return false;
  const Json& observations = record["observations"];
  if (!observations.is_object()) return false;
  // Observations stay one level deep: {"n": 1} and {"n": null} pass, {"n": [1]} fails.
  for (const auto& [key, value] : observations.items())
    if (value.is_array() || value.is_object()) return false;
  if (!record["recordedAt"].is_string()) return false;
  auto reason = record.find("unknownReason");
  return reason == record.end() || short_text(*reason);
}

bool live(const Json& event) {
  if (!object_keys(event, {"subscriptionId", "kind", "frame"})) return false;
  const Json& frame = event["frame"];
  if (!object_keys(
          frame,
          {"schemaVersion", "runId", "attemptId", "messageId", "revision", "kind", "payload"},
          {"partId", "auxiliary"}))
    return false;
  if (!schema(frame)) return false;
  if (auto aux = frame.find("auxiliary"); aux != frame.end() && !aux->is_boolean()) return false;
  return short_text(frame["runId"]) && short_text(frame["attemptId"]) &&
         short_text(frame["messageId"]) && decimal(frame["revision"]) &&
         frame["payload"].is_object();
}

bool durable(const Json& event) {
  if (!object_keys(event, {"subscriptionId", "kind", "event"})) return false;
  const Json& inner = event["event"];
  if (!object_keys(inner, {"schemaVersion", "eventId", "conversationId", "runId", "seq", "kind",
                           "payload", "recordedAt"}))
    return false;
  if (!schema(inner) || !short_text(inner["eventId"]) || !short_text(inner["conversationId"]) ||
      !short_text(inner["runId"]) || !decimal(inner["seq"]))
    return false;
  const Json& payload = inner["payload"];
  if (!payload.is_object()) return false;
  // The payload is open apart from this: "runBinding" may be absent, but one that is present must
  // satisfy run_binding.
  auto binding = payload.find("runBinding");
  return binding == payload.end() || run_binding(*binding);
}

bool snapshot(const Json& event) {
  if (!object_keys(event, {"subscriptionId", "kind", "snapshot"})) return false;
  const Json& snap = event["snapshot"];
  if (!object_keys(snap,
                   {"subscriptionId", "conversationId", "throughSeq", "messages", "activeAttempts"},
                   {"effects", "runStates", "runModelCalls", "runBindings"}))
    return false;
  // The id stands both in the event and in the snapshot, and the two must agree. validate_event
  // has already tested the outer one, so equality covers the inner one too.
  if (snap["subscriptionId"] != event["subscriptionId"]) return false;
  if (!short_text(snap["conversationId"]) || !decimal(snap["throughSeq"]) ||
      !snap["messages"].is_array() || !snap["activeAttempts"].is_array())
    return false;
  // Applies a rule to an optional section: an absent one passes, while a present null fails, since
  // each of the four rules wants an array or an object.
  auto check = [&](const char* key, bool (*rule)(const Json&)) {
    auto it = snap.find(key);
    return it == snap.end() || rule(*it);
  };
  return check("effects", effect_records) && check("runStates", run_states) &&
         check("runModelCalls", run_model_calls) && check("runBindings", run_bindings);
}

bool metadata_changed(const Json& event) {
  return object_keys(event, {"subscriptionId", "kind", "conversationId", "revision",
                             "directoryRevision"}) &&
         short_text(event["conversationId"]) && decimal(event["revision"]) &&
         decimal(event["directoryRevision"]);
}

}  // namespace

bool run_binding(const Json& value) {
  if (!object_keys(value, {"skillIds"}, {"executionProfile"})) return false;
  if (auto profile = value.find("executionProfile");
      profile != value.end() && !execution_profile(*profile))
    return false;
  const Json& skills = value["skillIds"];
  // An empty list passes and repeated ids are not refused; 128 entries are accepted, 129 are not.
  if (!skills.is_array() || skills.size() > kSkillIdsLimit) return false;
  for (const auto& skill : skills)
    if (!short_text(skill)) return false;
  return true;
}

bool run_bindings(const Json& value) {
  if (!value.is_object() || value.size() > kRecordMembersLimit) return false;
  for (const auto& [key, binding] : value.items())
    if (!member_key(key) || !run_binding(binding)) return false;
  return true;
}

bool run_states(const Json& value) {
  if (!value.is_object()) return false;
  for (const auto& [key, state] : value.items()) {
    // One bad key or unlisted state refuses the whole map; an empty map passes.
    if (!member_key(key) || !one_of(state, {"queued", "running", "awaiting_approval", "completed",
                                            "failed", "cancelling", "cancelled", "interrupted"}))
      return false;
  }
  return true;
}

bool run_model_calls(const Json& value) {
  if (!value.is_object() || value.size() > kRecordMembersLimit) return false;
  for (const auto& [key, count] : value.items())
    if (!member_key(key) || !json_integer(count, 0, kMaxSafeInteger)) return false;
  return true;
}

bool effect_records(const Json& value) {
  if (!value.is_array()) return false;
  for (const auto& record : value)
    if (!effect_record(record)) return false;
  return true;
}

bool validate_event(const Json& value) {
  if (renderer_authority(value)) return false;
  if (!value.is_object()) return false;
  // Tested here once for all the kinds: the checkers list "subscriptionId" and "kind" among their
  // keys but leave these tests to this function.
  auto subscription = value.find("subscriptionId");
  if (subscription == value.end() || !short_text(*subscription)) return false;
  auto kind = value.find("kind");
  if (kind == value.end() || !kind->is_string()) return false;
  // get_ref needs a string, which the line above has just proved.
  const auto& name = kind->get_ref<const std::string&>();
  if (name == "live") return live(value);
  if (name == "durable") return durable(value);
  if (name == "snapshot") return snapshot(value);
  if (name == "conversationMetadataChanged") return metadata_changed(value);
  // An unlisted kind is refused, so a new one needs a branch above and a checker of its own.
  return false;
}

}  // namespace ostrel::desktop::agent::protocol
