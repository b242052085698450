#pragma once
// The agent host's requests for what only the desktop may grant while a
// document task runs: permits of the extension runtime
// ("tabraPermitRequest": acquire, release) and, for an agent working on a
// reader document, the document, the user's consent and the runtime's
// authorization ("tabraAgentRequest"). Each runs on its own request thread
// and answers one reply line; every refusal carries the fixed reason
// "tabra_capability_unavailable" and the cause in a diagnostic
// (agent/tabra_bridge_diagnostic.hpp), which the bridge writes.
#include <chrono>

#include "apps/desktop/ports/agent_host.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"
#include "platform/webview/app_spec.hpp"

namespace ostrel::desktop::tasks {

inline constexpr std::size_t kPermitFenceLimit = 256;

core::Result<core::Json, std::string> serve_tabra_permit(const webview::AppHandle& app,
                                                         const core::Json& request,
                                                         HeldPermits& held);

// `consent_wait` bounds how long a consent waits for the user.
core::Result<core::Json, std::string> serve_tabra_agent(const webview::AppHandle& app,
                                                        const core::Json& request,
                                                        const HostIdentity& host,
                                                        std::chrono::milliseconds consent_wait);

}  // namespace ostrel::desktop::tasks
