#pragma once
// The capture effect journal: one write-once JSON record per completed step
// of a publication, under ".ostrel/feed-capture-effects/{publication
// digest}/{key}.{stage}.json" in the vault. A record comes into existence
// only through the exclusive rename of a complete, flushed file, so an
// interrupted write leaves at most a temporary file, never a partial record;
// a later write of the same record succeeds without touching the file and a
// different one is refused. Every access goes through the vault root's
// descriptor without following links. Errors are capture code texts and
// carry no path.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::kb::capture {

inline constexpr std::string_view kEffectsDir = ".ostrel/feed-capture-effects";
inline constexpr std::string_view kCaptureOperation = "content-capture-v1";
inline constexpr std::string_view kStageIntent = "intent";
inline constexpr std::string_view kStageOutcome = "outcome";
inline constexpr std::size_t kRecordMaxBytes = 65'536;
inline constexpr std::string_view kEffectTempPrefix = ".feed-effect-";
inline constexpr std::string_view kEffectTempSuffix = ".tmp";

inline constexpr std::string_view kIdInvalid = "capture_id_invalid";
inline constexpr std::string_view kJournalInvalid = "capture_journal_invalid";
inline constexpr std::string_view kJournalUnavailable = "capture_journal_unavailable";
inline constexpr std::string_view kJournalConflict = "capture_journal_conflict";
inline constexpr std::string_view kJournalLimit = "capture_journal_limit";
inline constexpr std::string_view kOwnerUnavailable = "capture_owner_unavailable";

// A capture code text as the failure of a capture operation.
inline std::unexpected<std::string> refuse(std::string_view code) {
  return std::unexpected<std::string>(std::string(code));
}

// SHA-256 as 64 lower-case hex digits, no prefix.
std::string digest(std::span<const std::uint8_t> bytes);
std::string digest(std::string_view bytes);

// The compact JSON text of a store error ({code, message, path?}), or
// "capture_owner_unavailable" when it cannot be written.
std::string error(const StoreError& error);

// Whether `text` is 64 lower-case hex digits.
bool is_digest_text(std::string_view text);

// The key of a JSON value: the digest of its canonical text.
core::Result<std::string> capture_effect_key(const core::Json& value);
// The key of one step of a publication: {id, operation, step}.
core::Result<std::string> capture_key(std::string_view identity, std::string_view step);
// The key of a later staging attempt of an artifact whose first staged file
// was lost: {attempt, id, operation, step}; attempt 0 is capture_key.
core::Result<std::string> capture_attempt_key(std::string_view identity, std::string_view step,
                                              std::uint32_t attempt);

// ".ostrel/feed-capture-effects/{digest of identity}/{key}.{stage}.json";
// "capture_id_invalid" for an identity that is no UUID, "capture_journal_
// invalid" for one not of version 4, a malformed key or an unknown stage.
core::Result<std::string> effect_path(std::string_view identity, std::string_view key,
                                      std::string_view stage);
// The folder that holds every record of one publication.
std::string publication_effects_dir(std::string_view identity);

// The record at `path`: none when it does not exist.
core::Result<std::optional<core::Json>> read_effect(const VaultScope& scope, std::string_view path);
// Writes `record` once (see above).
core::Status<> record_effect(const VaultScope& scope, std::string_view path,
                             const core::Json& record);
// read_effect of effect_path.
core::Result<std::optional<core::Json>> read_capture_effect(const VaultScope& scope,
                                                            std::string_view identity,
                                                            std::string_view key,
                                                            std::string_view stage);

// Removes the temporary files of journal writes that a process no longer
// running left in one publication's folder; gives how many.
std::size_t sweep_effect_temporaries(const VaultScope& scope, std::string_view identity);

}  // namespace ostrel::kb::capture
