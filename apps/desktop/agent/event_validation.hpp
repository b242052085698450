#pragma once
// The host events that may reach the UI: four kinds ("live", "durable",
// "snapshot", "conversationMetadataChanged") with the records they carry and
// their limits, and no authority key anywhere. Pure predicates; size limits
// are tested before members are walked.
#include "platform/core/json_fwd.hpp"

namespace ostrel::desktop::agent::protocol {

bool validate_event(const core::Json& value);
bool run_binding(const core::Json& value);
bool run_bindings(const core::Json& value);
bool run_states(const core::Json& value);
bool run_model_calls(const core::Json& value);
bool effect_records(const core::Json& value);

}  // namespace ostrel::desktop::agent::protocol
