/*
 * Stands between the UI and the bridge in two steps that must run in order: admission, which does
 * not wait for the host, then the forwarding, which does. Forwarding sends the method as it is,
 * except for a context publication, and tidies the stored credential previews after a deletion.
 */
#include "apps/desktop/agent/agent_rpc.hpp"

#include "apps/desktop/agent/protocol_values.hpp"
#include "apps/desktop/agent/public_input.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop::agent {

core::Status<std::string> admit_agent_rpc(Bridge& bridge, const std::string& caller,
                                          const std::string& method, const Json& input) {
  // The window is asked last, so a call refused here does not use up one of its 60 places.
  if (caller != "main" || !protocol::renderer_method(method) ||
      !protocol::validate_public_input(method, input))
    return core::fail(std::string("unauthorized"));
  return bridge.admit_rpc();
}

Result<Json> forward_agent_rpc(Bridge& bridge, const std::string& method, const Json& input,
                               const ContextSourceCheck& check_context_source) {
  Result<Json> reply = core::fail(std::string("host_unavailable"));
  if (method == "publishContextSource") {
    if (!protocol::context_publication(input)) return core::fail(std::string("protocol_error"));
    if (!check_context_source) return core::fail(std::string("scope_denied"));
    // An error from the check returns at once and nothing is sent. Otherwise its activation text
    // travels beside the unchanged publication.
    auto activation = OSTREL_TRY(check_context_source(input));
    reply = bridge.exchange("ownerSource.publish",
                            Json{{"publication", input}, {"activation", activation}}, true);
  } else {
    reply = bridge.exchange(method, input, true);
  }
  // Past this point the host has answered with a result, so a failed deletion keeps its preview.
  if (!reply) return reply;
  if (method == "deleteModelServiceConfiguration" && reply->is_object()) {
    // The id comes from the host's reply, not from the caller's input; a reply without a text id
    // removes nothing.
    if (auto id = reply->find("modelServiceId"); id != reply->end() && id->is_string())
      bridge.remove_credential_preview(id->get<std::string>());
  }
  if (method == "deleteSearchServiceConfiguration") bridge.remove_credential_preview("tavily");
  return reply;
}

}  // namespace ostrel::desktop::agent
