#pragma once
// The failure codes the reader and the document tasks answer with, shared by
// every module of the two areas, and `code`, which makes one the failure of
// a reply. The texts are an interface: the UI and the agent host match on
// them, so a code is spelt here once.
#include <expected>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace ostrel::desktop {

namespace reply_codes {

inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kScopeDenied = "scope_denied";

inline constexpr std::string_view kActivationUnavailable = "reader_activation_unavailable";
inline constexpr std::string_view kRetired = "reader_generation_retired";
inline constexpr std::string_view kSessionUnavailable = "reader_session_unavailable";
inline constexpr std::string_view kSessionLimit = "reader_session_limit";
inline constexpr std::string_view kSessionMissing = "reader_session_missing";

inline constexpr std::string_view kFileChanged = "reader_file_changed";
inline constexpr std::string_view kFileInvalid = "reader_file_invalid";
inline constexpr std::string_view kSizeUnsupported = "reader_file_size_unsupported";
inline constexpr std::string_view kFormatUnsupported = "reader_format_unsupported";

inline constexpr std::string_view kSourceUnavailable = "source_unavailable";
inline constexpr std::string_view kSourceStale = "source_stale";
inline constexpr std::string_view kTooLarge = "tabra_source_too_large";

inline constexpr std::string_view kResultUnknown = "derived_result_unknown";

}  // namespace reply_codes

// `text` as the failure of a reply or of a step that answers with its code.
inline std::unexpected<std::string> code(std::string_view text) {
  return core::fail(std::string(text));
}

}  // namespace ostrel::desktop
