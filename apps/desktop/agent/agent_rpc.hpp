#pragma once
// agent_rpc: the UI's one way to call the agent host. Only the "main"
// webview, only the renderer methods with well-formed input, at most 60
// calls per window; the host's result comes back unchanged. A context
// publication is checked against its live owner and sent as
// "ownerSource.publish"; a successful deletion of a model-service or
// web-search configuration also drops its credential preview.
#include <functional>
#include <string>

#include "apps/desktop/agent/bridge.hpp"

namespace ostrel::desktop::agent {

// The activation text of the publication's surface, or an error text.
using ContextSourceCheck = std::function<Result<std::string>(const Json& publication)>;

// Steps before the blocking part: caller, method, input, then the window.
core::Status<std::string> admit_agent_rpc(Bridge& bridge, const std::string& caller,
                                          const std::string& method, const Json& input);
// The blocking part.
Result<Json> forward_agent_rpc(Bridge& bridge, const std::string& method, const Json& input,
                               const ContextSourceCheck& check_context_source);

}  // namespace ostrel::desktop::agent
