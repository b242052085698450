#pragma once
// The small diagnostic {outcome, reason} that travels with every refused
// document-task permit or agent request: the desktop's failure code mapped
// to a few words the agent host can act on. Exact, case-sensitive matches.
#include "platform/core/json.hpp"

namespace ostrel::desktop::agent {

inline constexpr std::string_view kTabraRefusal = "tabra_capability_unavailable";

core::Json tabra_bridge_diagnostic(std::string_view failure);

}  // namespace ostrel::desktop::agent
