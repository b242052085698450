/*
 * Recognises which kind of request a host line carries and writes the reply line for its answer.
 * One table drives both: host_request_kind searches it by request key, and host_request_info reads
 * the reply key and the refusal reason from it by kind. host_reply_line wraps a value or a
 * failure, passing most failures through host_reply_reason first.
 */
#include "apps/desktop/agent/host_requests.hpp"

#include <array>

#include "apps/desktop/agent/tabra_bridge_diagnostic.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop::agent {
namespace {

// Entries must stand in the order of the HostRequestKind enumerators, because host_request_info
// uses the enumerator as an index. The order also settles which kind wins when a line holds
// several request keys.
constexpr std::array<HostRequestKindInfo, 7> kKinds = {{
    {HostRequestKind::tabra_permit, "tabraPermitRequest", "tabraPermitReply", "host_unavailable"},
    {HostRequestKind::conversion_pdf, "conversionPdfRequest", "conversionPdfReply",
     "CONVERSION_PDF_BUSY"},
    {HostRequestKind::tabra_visual, "tabraVisualRequest", "tabraVisualReply",
     "visual_verifier_busy"},
    {HostRequestKind::tabra_agent, "tabraAgentRequest", "tabraAgentReply", "host_unavailable"},
    {HostRequestKind::connector, "connectorRequest", "ownerReply", "owner_unavailable"},
    {HostRequestKind::vesko, "veskoRequest", "ownerReply", "owner_unavailable"},
    {HostRequestKind::owner, "ownerRequest", "ownerReply", "source_unavailable"},
}};

}  // namespace

std::optional<HostRequestKindInfo> host_request_kind(const core::Json& line) {
  if (!line.is_object()) return std::nullopt;
  for (const auto& info : kKinds)
    if (line.contains(info.request_key)) return info;
  return std::nullopt;
}

const HostRequestKindInfo& host_request_info(HostRequestKind kind) {
  return kKinds[static_cast<std::size_t>(kind)];
}

std::string host_reply_reason(HostRequestKind kind, const std::string& failure) {
  // The desktop's own refusal (no thread, no service) passes as it is.
  if (failure == host_request_info(kind).unavailable) return failure;
  switch (kind) {
    case HostRequestKind::connector: return "owner_unavailable";
    case HostRequestKind::vesko:
      // These four failures become "owner_unavailable"; another one, such as "not_found", becomes
      // "source_unavailable".
      if (failure == "overloaded" || failure == "outcome_unknown" ||
          failure == "host_unavailable" || failure == "deadline_exceeded")
        return "owner_unavailable";
      return "source_unavailable";
    case HostRequestKind::owner: return failure == "source_stale" ? failure : "source_unavailable";
    default: return failure;
  }
}

std::string host_reply_line(HostRequestKind kind, const core::Json& request,
                            const core::Result<core::Json, std::string>& answer) {
  // Stays null when the request is no object or has no id; otherwise the id is echoed whatever its
  // JSON type.
  core::Json request_id = nullptr;
  if (request.is_object()) {
    if (auto it = request.find("requestId"); it != request.end()) request_id = *it;
  }
  core::Json reply;
  if (answer) {
    reply = core::Json{{"ok", true}, {"requestId", request_id}, {"value", *answer}};
  } else if (kind == HostRequestKind::tabra_permit || kind == HostRequestKind::tabra_agent) {
    // Document-task refusals share one reason; the cause rides in the diagnostic.
    reply = core::Json{{"diagnostic", tabra_bridge_diagnostic(answer.error())},
                       {"ok", false},
                       {"reason", std::string(kTabraRefusal)},
                       {"requestId", request_id}};
  } else {
    reply = core::Json{{"ok", false},
                       {"reason", host_reply_reason(kind, answer.error())},
                       {"requestId", request_id}};
  }
  core::Json line{{std::string(host_request_info(kind).reply_key), std::move(reply)}};
  auto text = core::dump_compact(line);
  if (!text) {
    // A value the service built that is not valid UTF-8 cannot travel.
    line = core::Json{{std::string(host_request_info(kind).reply_key),
                       {{"ok", false}, {"reason", "protocol_error"}, {"requestId", request_id}}}};
    text = core::dump_compact(line);
  }
  // The replacement still carries the request's own id, so it too may fail to serialise; "{}" then
  // stands in, and the output is still one line.
  return (text ? *text : std::string("{}")) + "\n";
}

}  // namespace ostrel::desktop::agent
