#pragma once
// The triage vocabulary and its state machine.
#include <optional>
#include <string>
#include <string_view>

#include "contexts/feed/domain/error.hpp"
#include "platform/core/result.hpp"

namespace ostrel::feed {

enum class TriageAction { Save, Dismiss, Later, Restore, Unsave, UnLater };
enum class SignalStatus { Unseen, Saved, Dismissed, Later, Promoted, Expired };

std::optional<TriageAction> parse_action(std::string_view text);
std::string_view action_text(TriageAction action);
std::optional<SignalStatus> parse_status(std::string_view text);
std::string_view status_text(SignalStatus status);

// The new status, or InvalidTransition{from: status, to: action}.
core::Result<SignalStatus, FeedError> validate_transition(SignalStatus current,
                                                          TriageAction action);

}  // namespace ostrel::feed
