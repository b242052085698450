#pragma once
// The feed application's agent tools: read the one item the agent was
// given, refresh its feed, triage it, capture it into an approved vault.
// The proof fixes the scope (the signal and the revision the agent saw, and
// for captures the approved target); every call is confined to it, and a
// call on an item that changed since is refused. Runs on the agent tool
// job's thread under the job's permit and keeps no state.
//
// Errors: "feed_agent_source_required", "feed_agent_source_changed",
// "feed_agent_scope_denied", "feed_agent_tool_unavailable",
// "capture_target_invalid", and the texts of the feed service, the permit,
// the port and the capture flow unchanged.
#include <string_view>

#include "apps/desktop/ports/knowledge_capture.hpp"
#include "contexts/feed/domain/ports.hpp"

namespace ostrel::feed {
class FeedService;
}

namespace ostrel::desktop::feeds::tools {

inline constexpr std::size_t kReadMaxChars = 12000;

feed::JsonResult execute(feed::FeedService& service, KnowledgeCapturePort& port,
                         std::string_view tool, const feed::Json& input, const feed::Json& proof,
                         const feed::EffectPermit& permit);

}  // namespace ostrel::desktop::feeds::tools
