/*
 * Maps each error code to the fixed text used in diagnostics and events. The returned views point
 * at string literals, so they stay valid for the whole run.
 */
#include "providers/model-engine/model_code.hpp"

namespace ostrel::models {

std::string_view code_text(Code code) {
  // There is no default label, so a compiler that checks enum switches can warn when a new code
  // has no text.
  switch (code) {
    case Code::protocol_error: return "protocol_error";
    case Code::resource_limit: return "resource_limit";
    case Code::scope_denied: return "scope_denied";
    case Code::protocol_conflict: return "protocol_conflict";
    case Code::command_conflict: return "command_conflict";
    case Code::storage_unavailable: return "storage_unavailable";
    case Code::egress_unavailable: return "egress_unavailable";
    case Code::credential_unavailable: return "credential_unavailable";
    case Code::transport_unavailable: return "transport_unavailable";
    case Code::outcome_unknown: return "outcome_unknown";
    case Code::authentication_failed: return "authentication_failed";
    case Code::provider_error: return "provider_error";
    case Code::provider_unavailable: return "provider_unavailable";
    case Code::model_mismatch: return "model_mismatch";
    case Code::cancelled: return "cancelled";
    case Code::probe_unsupported: return "probe_unsupported";
    case Code::discovery_unsupported: return "discovery_unsupported";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "protocol_error";
}

}  // namespace ostrel::models
