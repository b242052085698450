#pragma once
// Capture of one feed item into a vault as a new note, exactly once. The
// feed store records a capture intent (the publication request, with its
// publication id) before the vault side publishes it, and the outcome
// after; the vault side publishes each publication id at most once. So a
// repeated promote of a captured signal to the same vault re-publishes the
// stored request (the vault answers "idempotentHit") instead of writing a
// second note, and an interrupted capture is finished by the next promote
// or retry.
//
// Every operation runs on the caller's thread under the caller's permit,
// which is handed to each store commit and each port call. Errors are the
// texts of the permit, the feed store, the port and the publication, or
// "capture_target_conflict", "capture_approved_target_changed",
// "capture_receipt_invalid".
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/ports/knowledge_capture.hpp"
#include "contexts/feed/domain/ports.hpp"

namespace ostrel::desktop::feeds::capture {

using feed::EffectPermit;
using feed::FeedRepository;
using feed::Json;
using feed::JsonResult;

inline constexpr std::string_view kTargetConflict = "capture_target_conflict";
inline constexpr std::string_view kApprovedTargetChanged = "capture_approved_target_changed";
inline constexpr std::string_view kReceiptInvalid = "capture_receipt_invalid";

JsonResult promote(FeedRepository& repository, KnowledgeCapturePort& port,
                   const std::string& signal_id, const std::string& recent_id,
                   const EffectPermit& permit);
JsonResult promote_versioned(FeedRepository& repository, KnowledgeCapturePort& port,
                             const std::string& signal_id, const std::string& recent_id,
                             const EffectPermit& permit,
                             const std::optional<std::string>& expected_revision);
JsonResult promote_approved(FeedRepository& repository, KnowledgeCapturePort& port,
                            const std::string& signal_id, const std::string& recent_id,
                            const std::optional<std::string>& expected_revision,
                            const Json& approved, const EffectPermit& permit);
JsonResult retry(FeedRepository& repository, KnowledgeCapturePort& port,
                 const std::string& receipt_id, const EffectPermit& permit);
JsonResult rebind_legacy(FeedRepository& repository, KnowledgeCapturePort& port,
                         const std::string& receipt_id, const std::string& recent_id,
                         const EffectPermit& permit);

JsonResult prepare_and_finish(FeedRepository& repository, KnowledgeCapturePort& port,
                              const std::string& signal_id, const std::string& recent_id,
                              const std::optional<std::string>& expected_revision,
                              const std::optional<std::string>& legacy_receipt,
                              const Json* approved, const EffectPermit& permit);
JsonResult finish(FeedRepository& repository, KnowledgeCapturePort& port, const Json& request,
                  const EffectPermit& permit);

// The body a capture (and the agent's read) takes from a signal: its
// content unless blank, else its summary, else "".
std::string signal_body(const Json& signal);
// JSON equality that tells 1 from 1.0 and "1" (no numeric coercion).
bool same_json(const Json& a, const Json& b);

}  // namespace ostrel::desktop::feeds::capture
