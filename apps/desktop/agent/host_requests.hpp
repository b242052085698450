#pragma once
// The seven kinds of request the agent host may send the desktop, tested in
// table order, and the one reply line each gets.
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/json_fwd.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop::agent {

enum class HostRequestKind {
  tabra_permit,
  conversion_pdf,
  tabra_visual,
  tabra_agent,
  connector,
  vesko,
  owner,
};

struct HostRequestKindInfo {
  HostRequestKind kind;
  std::string_view request_key;
  std::string_view reply_key;
  // The reason given when no thread can serve it, or no service exists.
  std::string_view unavailable;
};

// The first request key the object holds, in table order.
std::optional<HostRequestKindInfo> host_request_kind(const core::Json& line);
const HostRequestKindInfo& host_request_info(HostRequestKind kind);

// The reason written for a failure of the service (the connector and
// extension runtime kinds map theirs; the owner kind keeps only
// "source_stale").
std::string host_reply_reason(HostRequestKind kind, const std::string& failure);

// {"<reply key>": {"ok": true, "requestId": R, "value": V}} or
// {"<reply key>": {"ok": false, "reason": T, "requestId": R}}, compact, with
// its line feed. R is the request's "requestId" (null when it has none).
std::string host_reply_line(HostRequestKind kind, const core::Json& request,
                            const core::Result<core::Json, std::string>& answer);

}  // namespace ostrel::desktop::agent
