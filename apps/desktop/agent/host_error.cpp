/*
 * Reduces a host's error object to one short text built only from listed words. host_error_text
 * checks the shape, then asks host_error_code about the code and host_error_reason about the
 * optional reason. The two differ in effect: a bad code discards the whole object, a bad reason is
 * merely left out. The free "message" must be a string but never reaches the result.
 */
#include "apps/desktop/agent/host_error.hpp"

#include <array>

#include "apps/desktop/agent/protocol_values.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop::agent::protocol {
namespace {

// The size must match the number of entries. A larger one would leave empty views at the end, and
// host_error_code would then accept an empty code.
constexpr std::array<std::string_view, 38> kCodes = {
    "tabra_resume_authorization_expired",
    "tabra_resume_incompatible",
    "tabra_resume_cleanup_unknown",
    "tabra_resume_incomplete",
    "tabra_resume_dispatch_forbidden",
    "unsupported_schema",
    "protocol_error",
    "protocol_conflict",
    "command_conflict",
    "not_found",
    "unauthorized",
    "scope_denied",
    "grant_expired",
    "revision_conflict",
    "service_revision_conflict",
    "stale_cursor",
    "provider_unavailable",
    "probe_unsupported",
    "storage_unavailable",
    "credential_unavailable",
    "resource_limit",
    "cancel_pending",
    "outcome_unknown",
    "internal_error",
    "authentication_failed",
    "endpoint_rejected",
    "response_invalid",
    "transport_unavailable",
    "provider_error",
    "proofread_retry_unsafe",
    "proofread_retry_invalid",
    "proofread_retry_already_started",
    "job_unavailable",
    "stale_source",
    "no_format_change",
    "invalid_format_target",
    "tabra_invalid_candidate",
    "tabra_verification_failed",
};

constexpr std::string_view kReasons[] = {
    "source_stale",
    "source_unavailable",
    "source_text_unavailable",
    "context_removing",
    "context_excluded",
    "context_budget_exceeded",
    "context_version_conflict",
    "context_preparation_stale",
    "context_scope_unavailable",
    "context_read_uncontrolled",
    "context_publication_limit",
    "context_preparation_limit",
    "context_cleanup_unconfirmed",
    "context_task_source_required",
    "model_policy_stale",
    "model_budget_unknown",
    "model_vision_unsupported",
    "CONVERSION_PDF_BUSY",
    "CONVERSION_CANCELLED",
    "CONVERSION_PDF_TIMEOUT",
    "CONVERSION_SOURCE_SIZE",
    "CONVERSION_OUTPUT_SIZE",
    "CONVERSION_EMPTY_CONTENT",
    "CONVERSION_RESOURCE_LIMIT",
    "CONVERSION_PDF_PAGE_LIMIT",
    "CONVERSION_PDF_UNAVAILABLE",
    "CONVERSION_PDF_IMAGE_LIMIT",
    "CONVERSION_PDF_RENDER_FAILED",
    "CONVERSION_UNSUPPORTED_FORMAT",
    "CONVERSION_PDF_CONTENT_MISMATCH",
    "CONVERSION_UNSUPPORTED_DIRECTION",
};

// These reasons end in a page number, so they are matched by prefix and ocr_page instead of being
// listed one by one.
constexpr std::string_view kOcrPrefix = "CONVERSION_OCR_REQUIRED_PAGE_";

// An unsigned 16-bit decimal (optional "+", leading zeros allowed) from 1 to 100.
bool ocr_page(std::string_view number) {
  // Only one sign is dropped: "+7" gives 7, while "++7" fails at the second sign and "+" alone is
  // empty.
  if (!number.empty() && number[0] == '+') number.remove_prefix(1);
  if (number.empty()) return false;
  unsigned value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so a long run of digits cannot wrap round: value is at most 65535
    // before the next step, which makes at most 655359. "65536" stops here, while "0007" goes on
    // to give 7.
    if (value > 65535) return false;
  }
  return value >= 1 && value <= 100;
}

}  // namespace

bool host_error_code(std::string_view code) {
  for (auto known : kCodes)
    if (known == code) return true;
  return false;
}

bool host_error_reason(std::string_view reason) {
  for (auto known : kReasons)
    if (known == reason) return true;
  // The match is exact and case-sensitive: a suffix of "12" passes, "0", "101" and "12a" fail.
  return reason.starts_with(kOcrPrefix) && ocr_page(reason.substr(kOcrPrefix.size()));
}

std::string host_error_text(const Json& error) {
  const std::string invalid = "protocol_error";
  if (!object_keys(error, {"code", "message", "retryable", "details"})) return invalid;
  const Json& code = error["code"];
  if (!code.is_string() || !host_error_code(code.get_ref<const std::string&>())) return invalid;
  if (!error["message"].is_string() || !error["retryable"].is_boolean() ||
      !error["details"].is_object() || renderer_authority(error))
    return invalid;
  std::string text = code.get<std::string>();
  const Json& details = error["details"];
  // With code "resource_limit" and reason "CONVERSION_PDF_BUSY" the text is
  // "resource_limit:CONVERSION_PDF_BUSY"; with a missing, non-string or unlisted reason it is
  // "resource_limit".
  if (auto reason = details.find("reason");
      reason != details.end() && reason->is_string() &&
      host_error_reason(reason->get_ref<const std::string&>()))
    text += ":" + reason->get<std::string>();
  return text;
}

}  // namespace ostrel::desktop::agent::protocol
