/*
 * Decides whether a renderer's method call has a well-formed input. validate_public_input applies
 * three gates in order: the method name must be listed, the input must hold no authority key at
 * any depth, and the rule found for that name in the rules() table must accept it. A rule usually
 * fixes the exact key set with object_keys first and only then indexes required members, while
 * optional ones go through optional() or has(). Rules judge form alone, such as lengths, ranges
 * and which keys may occur together; they do not look up whether a conversation, draft or revision
 * exists.
 */
#include "apps/desktop/agent/public_input.hpp"

#include <functional>
#include <map>
#include <set>
#include <string>

#include "apps/desktop/agent/protocol_values.hpp"
#include "platform/core/json.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop::agent::protocol {
namespace {

using Rule = bool (*)(const Json&);

// A key holding null counts as present, so sending null is not the same as leaving the key out.
bool has(const Json& input, const char* key) { return input.contains(key); }

// Optional member: absent passes, present must satisfy the check.
template <class Check>
bool optional(const Json& input, const char* key, Check check) {
  // A present null is handed to the check and fails unless that check allows it. find() on a
  // non-object also gives end(), which would pass, so object_keys has to run before this.
  auto it = input.find(key);
  return it == input.end() || check(*it);
}

// Indexes without looking, so each key must already be known to exist, normally because
// object_keys required it. The same holds for decimals().
bool short_texts(const Json& input, std::initializer_list<const char*> keys) {
  for (auto key : keys)
    if (!short_text(input[key])) return false;
  return true;
}

// Revisions travel as strings, not JSON numbers: "7" passes and 7 fails.
bool decimals(const Json& input, std::initializer_list<const char*> keys) {
  for (auto key : keys)
    if (!decimal(input[key])) return false;
  return true;
}

// Unlike is_short, this admits an empty string.
bool text_limit(const Json& value) { return bounded_string(value, 256); }
// Default arguments are not part of a function's type, so short_text itself could not be passed to
// optional(), which calls its check with one argument. This wrapper supplies the default limit.
bool is_short(const Json& value) { return short_text(value); }
bool is_decimal(const Json& value) { return decimal(value); }
bool is_bool(const Json& value) { return value.is_boolean(); }

// A method without parameters must still be sent an object: {} passes and null does not.
bool empty_object(const Json& input) { return object_keys(input, {}); }

bool only_conversation(const Json& input) {
  return object_keys(input, {"conversationId"}) && short_text(input["conversationId"]);
}

// Scalar values counted in characters (UTF-8 lead bytes).
std::size_t scalar_count(const std::string& text) {
  std::size_t count = 0;
  // Each character has exactly one byte that is not a continuation byte, so "aé" is three bytes
  // but counts as 2.
  for (char c : text)
    if (!core::is_utf8_continuation(c)) ++count;
  return count;
}

bool create_conversation(const Json& in) {
  return object_keys(in, {"commandId", "conversationId"}) && command(in["commandId"]) &&
         short_text(in["conversationId"]);
}
bool delete_conversation(const Json& in) {
  return object_keys(in, {"commandId"}) && command(in["commandId"]);
}
// The title may be empty, unlike the identifiers beside it, and its limit of 256 is in bytes.
bool rename_conversation(const Json& in) {
  return object_keys(in, {"commandId", "conversationId", "expectedRevision", "title"}) &&
         command(in["commandId"]) && short_text(in["conversationId"]) &&
         decimal(in["expectedRevision"]) && bounded_string(in["title"], 256);
}
// {} is a valid input here. An empty query passes but an empty cursor does not, since the cursor
// must be left out when there is none.
bool list_conversations(const Json& in) {
  return object_keys(in, {}, {"query", "cursor", "limit"}) && optional(in, "query", text_limit) &&
         optional(in, "cursor", is_short) &&
         optional(in, "limit", [](const Json& v) { return json_integer(v, 1, 100); });
}
bool subscribe_conversations(const Json& in) {
  return object_keys(in, {}, {"sinceRevision"}) && optional(in, "sinceRevision", is_decimal);
}
bool unsubscribe(const Json& in) {
  return object_keys(in, {"subscriptionId"}) && short_text(in["subscriptionId"]);
}
// Here limit is required, unlike in list_conversations. It is a JSON number, while beforeSeq is a
// decimal string.
bool read_history(const Json& in) {
  return object_keys(in, {"conversationId", "limit"}, {"beforeSeq"}) &&
         short_text(in["conversationId"]) && json_integer(in["limit"], 1, 100) &&
         optional(in, "beforeSeq", is_decimal);
}
// The rating key must be present, but null is accepted beside "up" and "down".
bool rate_message(const Json& in) {
  return object_keys(in, {"commandId", "conversationId", "messageId", "rating"}) &&
         command(in["commandId"]) && short_texts(in, {"conversationId", "messageId"}) &&
         (in["rating"].is_null() || one_of(in["rating"], {"up", "down"}));
}
bool read_message_context(const Json& in) {
  return object_keys(in, {"conversationId", "messageId", "candidateId"}, {"currentSource"}) &&
         short_texts(in, {"conversationId", "messageId", "candidateId"}) &&
         optional(in, "currentSource", is_bool);
}
bool set_permission_mode(const Json& in) {
  return object_keys(in, {"conversationId", "mode"}) && short_text(in["conversationId"]) &&
         one_of(in["mode"], {"auto", "full", "ask"});
}

// This revision is a JSON number starting at 1, not a decimal string as in the other rules, so "1"
// is refused. The payload is a non-empty string of up to 32,768 bytes.
bool content_artifact_context(const Json& v) {
  return object_keys(v, {"format", "artifactId", "revision", "payload"}) &&
         short_texts(v, {"format", "artifactId"}) && json_integer(v["revision"], 1, UINT64_MAX) &&
         short_text(v["payload"], 32'768);
}

bool send(const Json& in) {
  if (!object_keys(in, {"commandId", "conversationId", "inputParts", "scopeRef"},
                   {"draftId", "expectedDraftRevision", "modelProfileId", "expectedProfileRevision",
                    "expectedServiceRevision", "retryOfRunId", "contextPrepareId",
                    "executionProfile", "contentArtifactContext", "language"}))
    return false;
  if (!command(in["commandId"]) || !short_text(in["conversationId"]) ||
      !input_parts(in["inputParts"]))
    return false;
  if (!optional(in, "contentArtifactContext", content_artifact_context)) return false;
  // scopeRef is a required key whose value may be null, so a caller has to state the absence of a
  // scope.
  if (!in["scopeRef"].is_null() && !short_text(in["scopeRef"])) return false;
  if (!optional(in, "contextPrepareId", is_short) || !optional(in, "retryOfRunId", is_short))
    return false;
  if (!optional(in, "executionProfile", [](const Json& v) { return execution_profile(v); }))
    return false;
  if (!optional(in, "language", [](const Json& v) { return one_of(v, {"zh", "en"}); }))
    return false;
  // The model comes either from a draft or from a profile, never both. Any one key of a group
  // marks that group as used, so a half-filled group is refused instead of being ignored.
  const bool draft = has(in, "draftId") || has(in, "expectedDraftRevision");
  const bool profile = has(in, "modelProfileId") || has(in, "expectedProfileRevision") ||
                       has(in, "expectedServiceRevision");
  if (draft) {
    // The has() tests stand before the indexing because object_keys treated these keys as
    // optional. draftId with expectedDraftRevision passes; adding modelProfileId fails.
    return !profile && has(in, "draftId") && has(in, "expectedDraftRevision") &&
           short_text(in["draftId"]) && decimal(in["expectedDraftRevision"]);
  }
  // Reached when no draft key is present, so an input with neither group fails here too.
  // expectedServiceRevision may be left out, but it is not enough by itself.
  return has(in, "modelProfileId") && has(in, "expectedProfileRevision") &&
         short_text(in["modelProfileId"]) && decimal(in["expectedProfileRevision"]) &&
         optional(in, "expectedServiceRevision", is_decimal);
}

bool cancel(const Json& in) {
  return object_keys(in, {"commandId", "runId"}) && command(in["commandId"]) &&
         short_text(in["runId"]);
}

// Serves both "translate" and "explain" in the table, so a change here alters both methods.
bool explain(const Json& in) {
  if (!object_keys(in,
                   {"commandId", "parentConversationId", "selectionSnapshot", "modelProfileId",
                    "expectedRevision"},
                   {"expectedServiceRevision", "language"}))
    return false;
  // The snapshot is wrapped in a one-element array because the check for a single part is private
  // to its own source file; input_parts then applies it. The language may be any short text here,
  // while send accepts only "zh" and "en".
  return command(in["commandId"]) && short_texts(in, {"parentConversationId", "modelProfileId"}) &&
         decimal(in["expectedRevision"]) && optional(in, "expectedServiceRevision", is_decimal) &&
         input_parts(Json::array({in["selectionSnapshot"]})) && optional(in, "language", is_short);
}

bool answer_inquiry(const Json& in) {
  if (!object_keys(in,
                   {"commandId", "conversationId", "runId", "requestId", "sourceDigest", "action"},
                   {"optionId", "text"}))
    return false;
  if (!command(in["commandId"]) ||
      !short_texts(in, {"conversationId", "runId", "requestId", "sourceDigest"}) ||
      !one_of(in["action"], {"answer", "cancel"}))
    return false;
  if (!optional(in, "optionId", [](const Json& v) { return short_text(v, 64); })) return false;
  // This limit counts characters, not bytes: 2000 three-byte characters make 6000 bytes and still
  // pass.
  if (!optional(in, "text", [](const Json& v) {
        return v.is_string() && scalar_count(v.get_ref<const std::string&>()) <= 2000;
      }))
    return false;
  // A cancel must carry neither optionId nor text. For "answer" both stay optional.
  return in["action"] != "cancel" || (!has(in, "optionId") && !has(in, "text"));
}

bool confirm_effect(const Json& in) {
  if (!object_keys(in, {"conversationId", "effectId", "approved"}, {"scope"})) return false;
  if (!short_texts(in, {"conversationId", "effectId"}) || !in["approved"].is_boolean())
    return false;
  // Without a scope, approved may be true or false. With one it must be true, so
  // {"approved":false,"scope":"once"} next to valid identifiers is refused.
  if (!has(in, "scope")) return true;
  return one_of(in["scope"], {"conversation", "prefix", "once"}) && in["approved"] == true;
}

// All three model keys are required here, while patch_run_draft lets them be left out together.
// selectedSkillRefs must be present but may be an empty array.
bool prepare_run_draft(const Json& in) {
  return object_keys(in,
                     {"commandId", "conversationId", "modelProfileId", "expectedProfileRevision",
                      "expectedServiceRevision", "selectedSkillRefs"},
                     {"targetRuntimeProviderId"}) &&
         command(in["commandId"]) && short_texts(in, {"conversationId", "modelProfileId"}) &&
         decimals(in, {"expectedProfileRevision", "expectedServiceRevision"}) &&
         skill_refs(in["selectedSkillRefs"]) && optional(in, "targetRuntimeProviderId", is_short);
}

bool patch_run_draft(const Json& in) {
  if (!object_keys(in, {"commandId", "draftId", "expectedRevision"},
                   {"targetRuntimeProviderId", "modelProfileId", "expectedProfileRevision",
                    "expectedServiceRevision", "selectedSkillRefs"}))
    return false;
  if (!command(in["commandId"]) || !short_text(in["draftId"]) || !decimal(in["expectedRevision"]))
    return false;
  // Null is a value of its own here, distinct from an absent key; prepare_run_draft does not
  // accept it.
  if (!optional(in, "targetRuntimeProviderId",
                [](const Json& v) { return v.is_null() || short_text(v); }))
    return false;
  // The model keys change as a unit, so the count must be 0 or 3. With only modelProfileId the
  // count is 1 and the test below fails before it indexes the two missing keys.
  const int profile_keys = int(has(in, "modelProfileId")) +
                           int(has(in, "expectedProfileRevision")) +
                           int(has(in, "expectedServiceRevision"));
  if (profile_keys != 0 && (profile_keys != 3 || !short_text(in["modelProfileId"]) ||
                            !decimals(in, {"expectedProfileRevision", "expectedServiceRevision"})))
    return false;
  return optional(in, "selectedSkillRefs", [](const Json& v) { return skill_refs(v); });
}

bool resolve_run_target(const Json& in) {
  return object_keys(in, {"draftId", "expectedRevision"}) && short_text(in["draftId"]) &&
         decimal(in["expectedRevision"]);
}

bool set_context(const Json& in) {
  if (!object_keys(
          in, {"commandId", "conversationId", "expectedRevision", "associations", "workingScope"}))
    return false;
  if (!command(in["commandId"]) || !short_text(in["conversationId"]) ||
      !decimal(in["expectedRevision"]))
    return false;
  const Json& associations = in["associations"];
  // An empty list is valid, and so are up to 32 candidates, each of which must pass the full
  // candidate check.
  if (!associations.is_array() || associations.size() > 32) return false;
  for (const auto& candidate : associations)
    if (!context_candidate(candidate)) return false;
  return context_scope(in["workingScope"]);
}

// candidateId gets 512 bytes instead of the usual 256, the same limit context_candidate puts on
// it, so an id accepted by set_context is not too long to be removed.
bool remove_context(const Json& in) {
  return object_keys(in, {"commandId", "conversationId", "expectedRevision", "candidateId"}) &&
         command(in["commandId"]) && short_text(in["conversationId"]) &&
         decimal(in["expectedRevision"]) && short_text(in["candidateId"], 512);
}

bool preview_context(const Json& in) {
  return object_keys(in, {"conversationId", "candidateId"}, {"candidate", "sourceView"}) &&
         optional(in, "sourceView", is_bool) && short_texts(in, {"conversationId", "candidateId"});
}

bool prepare_context(const Json& in) {
  if (!object_keys(in,
                   {"conversationId", "expectedContextRevision", "draftId", "expectedDraftRevision",
                    "inputParts"},
                   {"sourceMessageId", "continuationSourceMessageId", "sourceSelection"}))
    return false;
  if (!short_texts(in, {"conversationId", "draftId"}) ||
      !decimals(in, {"expectedContextRevision", "expectedDraftRevision"}) ||
      !input_parts(in["inputParts"]))
    return false;
  // sourceMessageId, continuationSourceMessageId and sourceSelection exclude one another. Having
  // none of them is valid.
  const bool source = has(in, "sourceMessageId");
  const bool continuation = has(in, "continuationSourceMessageId");
  if (!optional(in, "sourceMessageId", is_short) ||
      !optional(in, "continuationSourceMessageId", is_short) || (source && continuation))
    return false;
  if (!has(in, "sourceSelection")) return true;
  if (source || continuation) return false;
  const Json& selection = in["sourceSelection"];
  // An empty selection passes, as do up to 64 entries.
  if (!selection.is_array() || selection.size() > 64) return false;
  std::set<std::string> seen;
  for (const auto& element : selection) {
    // Entries are distinct by candidateId alone: the same id with two different sourceRevision
    // values is refused. The insertion comes last, after the checks that make the
    // get<std::string>() valid.
    if (!object_keys(element, {"candidateId", "sourceRevision"}) ||
        !reference_text(element["candidateId"]) || !reference_text(element["sourceRevision"]) ||
        !seen.insert(element["candidateId"].get<std::string>()).second)
      return false;
  }
  return true;
}

// No object_keys call is needed here, since context_publication checks the key set itself.
bool publish_context_source(const Json& in) { return context_publication(in); }

bool read_model_service(const Json& in) {
  return object_keys(in, {"serviceConfigId"}) && short_text(in["serviceConfigId"]);
}
bool set_model_service_enabled(const Json& in) {
  return object_keys(in, {"commandId", "serviceConfigId", "expectedServiceRevision", "enabled"}) &&
         command(in["commandId"]) && short_text(in["serviceConfigId"]) &&
         decimal(in["expectedServiceRevision"]) && in["enabled"].is_boolean();
}
// Shared by the delete and test methods for a model service, so both must carry a commandId and
// the expected revision.
bool model_service_command(const Json& in) {
  return object_keys(in, {"commandId", "serviceConfigId", "expectedServiceRevision"}) &&
         command(in["commandId"]) && short_text(in["serviceConfigId"]) &&
         decimal(in["expectedServiceRevision"]);
}
// Unlike the test and delete methods, this one takes no commandId and refuses an input that has
// one.
bool discover_models(const Json& in) {
  return object_keys(in, {"serviceConfigId", "expectedServiceRevision"}) &&
         short_text(in["serviceConfigId"]) && decimal(in["expectedServiceRevision"]);
}
bool read_model_profile(const Json& in) {
  return object_keys(in, {"profileId"}) && short_text(in["profileId"]);
}
bool save_model_profile(const Json& in) {
  // The is_object test must come first because value() throws on any other type. A missing kind
  // yields null, which differs from "service" and is refused.
  if (!in.is_object() || in.value("kind", Json()) != "service") return false;
  return object_keys(
             in,
             {"kind", "commandId", "serviceConfigId", "expectedServiceRevision", "modelId", "mode"},
             {"profileId", "expectedRevision"}) &&
         command(in["commandId"]) && short_texts(in, {"serviceConfigId", "modelId"}) &&
         decimal(in["expectedServiceRevision"]) && one_of(in["mode"], {"production", "fixture"});
}
bool set_model_profile_lifecycle(const Json& in) {
  return object_keys(in, {"commandId", "profileId", "expectedRevision", "lifecycle"}) &&
         command(in["commandId"]) && short_text(in["profileId"]) &&
         decimal(in["expectedRevision"]) &&
         one_of(in["lifecycle"], {"active", "disabled", "tombstoned"});
}
// The profile revision is mandatory and the service revision optional, the same split as in the
// profile branch of send.
bool resolve_model(const Json& in) {
  return object_keys(in, {"profileId", "expectedRevision"}, {"expectedServiceRevision"}) &&
         short_text(in["profileId"]) && decimal(in["expectedRevision"]) &&
         optional(in, "expectedServiceRevision", is_decimal);
}
bool set_search_enabled(const Json& in) {
  return object_keys(in, {"commandId", "searchConfigId", "expectedSearchRevision", "enabled"}) &&
         command(in["commandId"]) && short_text(in["searchConfigId"]) &&
         decimal(in["expectedSearchRevision"]) && in["enabled"].is_boolean();
}
// Shared by the delete and test methods for the search service.
bool search_command(const Json& in) {
  return object_keys(in, {"commandId", "searchConfigId", "expectedSearchRevision"}) &&
         command(in["commandId"]) && short_text(in["searchConfigId"]) &&
         decimal(in["expectedSearchRevision"]);
}
bool pages_connector(const Json& in) {
  return object_keys(in, {"connectorId"}) && pages_connector_id(in["connectorId"]);
}
// Pages count from 0, so 0 to 100 inclusive are accepted, whereas the limit fields of the listing
// methods start at 1.
bool list_connector_projects(const Json& in) {
  return object_keys(in, {"connectorId", "revision", "page"}) &&
         pages_connector_id(in["connectorId"]) && decimal(in["revision"]) &&
         json_integer(in["page"], 0, 100);
}
// The comparison is case-sensitive: "Preview" passes and "preview" does not.
bool bind_connector_project(const Json& in) {
  return object_keys(in, {"connectorId", "revision", "projectId", "environment", "contentScope"}) &&
         pages_connector_id(in["connectorId"]) && decimal(in["revision"]) &&
         short_text(in["projectId"]) && one_of(in["environment"], {"Preview", "Production"}) &&
         one_of(in["contentScope"], {"shared-site", "dedicated-docs"});
}
// The only connector rule that also takes a user MCP connector id; the others accept the pages
// connector alone.
bool delete_connector(const Json& in) {
  return object_keys(in, {"connectorId", "revision"}) &&
         (pages_connector_id(in["connectorId"]) || user_mcp_connector_id(in["connectorId"])) &&
         decimal(in["revision"]);
}
// The provider key must be present but may be null, so an input that merely omits it is refused.
bool set_runtime_preference(const Json& in) {
  return object_keys(in, {"commandId", "expectedRevision", "preferredRuntimeProviderId"}) &&
         command(in["commandId"]) && decimal(in["expectedRevision"]) &&
         (in["preferredRuntimeProviderId"].is_null() ||
          short_text(in["preferredRuntimeProviderId"]));
}
bool revoke_directory_grant(const Json& in) {
  return object_keys(in, {"conversationId", "scopeRef"}) &&
         short_texts(in, {"conversationId", "scopeRef"});
}

// The table is built once, on the first call, and is read-only afterwards. Its keys view string
// literals, which live as long as the program. A new method needs an entry here and in
// kRendererMethods; with either one missing, validate_public_input refuses it.
const std::map<std::string_view, Rule>& rules() {
  static const std::map<std::string_view, Rule> table = {
      {"getConnectorConfiguration", pages_connector},
      {"testConnectorConfiguration", pages_connector},
      {"listConnectorProjects", list_connector_projects},
      {"bindConnectorProject", bind_connector_project},
      {"deleteConnectorConfiguration", delete_connector},
      {"readMessageContext", read_message_context},
      {"readContextProcessing", only_conversation},
      {"requestContextCompaction", only_conversation},
      {"previewContext", preview_context},
      {"readContext", only_conversation},
      {"setContext", set_context},
      {"removeContext", remove_context},
      {"prepareContext", prepare_context},
      {"publishContextSource", publish_context_source},
      {"createConversation", create_conversation},
      {"deleteConversation", delete_conversation},
      {"rateMessage", rate_message},
      {"listConversations", list_conversations},
      {"renameConversation", rename_conversation},
      {"send", send},
      {"cancel", cancel},
      {"readHistory", read_history},
      {"resolveModel", resolve_model},
      {"translate", explain},
      {"explain", explain},
      {"subscribe", only_conversation},
      {"subscribeConversations", subscribe_conversations},
      {"unsubscribe", unsubscribe},
      {"listDirectoryGrants", only_conversation},
      {"revokeDirectoryGrant", revoke_directory_grant},
      {"contentCapabilities", empty_object},
      {"answerInquiry", answer_inquiry},
      {"confirmEffect", confirm_effect},
      {"readPermissionMode", only_conversation},
      {"setPermissionMode", set_permission_mode},
      {"getRuntimePreference", empty_object},
      {"setRuntimePreference", set_runtime_preference},
      {"prepareRunDraft", prepare_run_draft},
      {"patchRunDraft", patch_run_draft},
      {"resolveRunTarget", resolve_run_target},
      {"listModelServiceConfigurations", empty_object},
      {"readModelServiceConfiguration", read_model_service},
      {"setModelServiceEnabled", set_model_service_enabled},
      {"deleteModelServiceConfiguration", model_service_command},
      {"testModelServiceConfiguration", model_service_command},
      {"discoverModelServiceModels", discover_models},
      {"getSearchServiceConfiguration", empty_object},
      {"setSearchServiceEnabled", set_search_enabled},
      {"deleteSearchServiceConfiguration", search_command},
      {"testSearchServiceConfiguration", search_command},
      {"listModelProfiles", empty_object},
      {"readModelProfile", read_model_profile},
      {"saveModelProfile", save_model_profile},
      {"setModelProfileLifecycle", set_model_profile_lifecycle},
  };
  return table;
}

}  // namespace

bool renderer_method(std::string_view method) {
  for (auto name : kRendererMethods)
    if (name == method) return true;
  return false;
}

bool validate_public_input(std::string_view method, const Json& input) {
  if (!renderer_method(method)) return false;
  // The scan covers the whole input before any rule runs, so an authority key is refused even
  // where a rule would admit the member that contains it.
  if (renderer_authority(input)) return false;
  auto it = rules().find(method);
  // A listed method without a rule is refused, not let through. The end() test also guards the
  // call through the iterator.
  return it != rules().end() && it->second(input);
}

}  // namespace ostrel::desktop::agent::protocol
