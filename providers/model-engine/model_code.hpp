#pragma once
// The short error codes of the model engine, probes and discovery, as one
// value type; the text appears only where a line or an answer is written.
#include <string_view>

namespace ostrel::models {

enum class Code {
  protocol_error,
  resource_limit,
  scope_denied,
  protocol_conflict,
  command_conflict,
  storage_unavailable,
  egress_unavailable,
  credential_unavailable,
  transport_unavailable,
  outcome_unknown,
  authentication_failed,
  provider_error,
  provider_unavailable,
  model_mismatch,
  cancelled,
  probe_unsupported,
  discovery_unsupported,
};

// "protocol_error", "resource_limit", ...
std::string_view code_text(Code code);

}  // namespace ostrel::models
