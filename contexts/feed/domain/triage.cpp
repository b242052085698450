/*
 * Maps triage words to enum values and back, and decides which status an action leads to. Parsing
 * and printing share two tables indexed by enum value. validate_transition only computes the new
 * status and stores nothing; a refused move comes back as an InvalidTransition error made from the
 * same words.
 */
#include "contexts/feed/domain/triage.hpp"

#include <array>

namespace ostrel::feed {
namespace {
// The position is the enum value: entries must stay in the order of TriageAction, because both
// directions cast between index and enum.
constexpr std::array<std::string_view, 6> kActions = {"save",    "dismiss", "later",
                                                      "restore", "unsave",  "un-later"};
// Must stay in the order of SignalStatus, for the same reason.
constexpr std::array<std::string_view, 6> kStatuses = {"unseen", "saved",    "dismissed",
                                                       "later",  "promoted", "expired"};
}  // namespace

std::optional<TriageAction> parse_action(std::string_view text) {
  for (std::size_t i = 0; i < kActions.size(); ++i)
    if (kActions[i] == text) return static_cast<TriageAction>(i);
  return std::nullopt;
}
std::string_view action_text(TriageAction action) {
  return kActions[static_cast<std::size_t>(action)];
}

std::optional<SignalStatus> parse_status(std::string_view text) {
  for (std::size_t i = 0; i < kStatuses.size(); ++i)
    if (kStatuses[i] == text) return static_cast<SignalStatus>(i);
  return std::nullopt;
}
std::string_view status_text(SignalStatus status) {
  return kStatuses[static_cast<std::size_t>(status)];
}

core::Result<SignalStatus, FeedError> validate_transition(SignalStatus current,
                                                          TriageAction action) {
  using S = SignalStatus;
  using A = TriageAction;
  auto illegal = [&] {
    return core::fail(FeedError::invalid_transition(std::string(status_text(current)),
                                                    std::string(action_text(action))));
  };
  switch (current) {
    case S::Unseen:
      switch (action) {
        case A::Save: return S::Saved;
        case A::Dismiss: return S::Dismissed;
        case A::Later: return S::Later;
        // Restore, Unsave and UnLater have nothing to undo on an unseen signal, so they succeed
        // without a change.
        default: return S::Unseen;
      }
    case S::Saved:
      switch (action) {
        case A::Save:
        // Repeating Save, or undoing a "later" that is not set, keeps the status. Dismiss and
        // Later are refused until the signal is back to unseen.
        case A::UnLater: return S::Saved;
        case A::Restore:
        case A::Unsave: return S::Unseen;
        default: return illegal();
      }
    case S::Dismissed:
      switch (action) {
        case A::Dismiss:
        case A::Unsave:
        case A::UnLater: return S::Dismissed;
        case A::Restore: return S::Unseen;
        default: return illegal();
      }
    case S::Later:
      switch (action) {
        case A::Later:
        case A::Unsave: return S::Later;
        case A::Restore:
        case A::UnLater: return S::Unseen;
        default: return illegal();
      }
    case S::Promoted:
    // No triage action leaves these two states; even Restore is refused.
    case S::Expired: return illegal();
  }
  return illegal();
}

}  // namespace ostrel::feed
