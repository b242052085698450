#pragma once
// One file of a capture publication (an image or the note), written so that
// it lands in the vault exactly once however often the process stops and the
// capture is repeated: the bytes go to a staged file under
// ".ostrel/capture-staging/{identity}/", a checkpoint naming that file (its
// inode and digest) is journalled, then the staged file is renamed to its
// target without ever replacing anything. A rename keeps the inode, so the
// checkpoint also recognises the artifact once it is in place.
//
// A staged file that vanished before its commit (and no file at the target)
// is staged again under the next attempt key, so the capture can finish
// instead of failing the same way for good; attempt keys are journalled
// like the first one, and a repeat walks them in order.
//
// Runs while the caller holds the vault's store lock. Both writing steps run
// inside the permit's `effect`. Errors are texts: capture codes, journal
// codes, the permit's refusal or a store error's JSON text.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "contexts/knowledge-base/capture/capture_permit.hpp"

namespace ostrel::kb {
class DocumentStore;
class VaultScope;
}  // namespace ostrel::kb

namespace ostrel::kb::capture {

inline constexpr std::string_view kStagingDir = ".ostrel/capture-staging";
inline constexpr std::uint64_t kStagedReadBudget = 41'943'040;
// Lost staged files are replaced at most this many times per artifact.
inline constexpr std::uint32_t kStagingAttempts = 16;

inline constexpr std::string_view kArtifactConflict = "capture_artifact_conflict";
inline constexpr std::string_view kCheckpointInvalid = "capture_checkpoint_invalid";
inline constexpr std::string_view kArtifactReplaced = "capture_artifact_replaced";
inline constexpr std::string_view kStagingReplaced = "capture_staging_replaced";
inline constexpr std::string_view kStagingChanged = "capture_staging_changed";

// {digest, inode, relPath} of the artifact in place.
CaptureResult publish_capture_artifact(DocumentStore& store, std::string_view identity,
                                       std::string_view step, std::string_view target,
                                       std::span<const std::uint8_t> bytes,
                                       const CapturePermit& permit);

// ".ostrel/capture-staging/{identity}".
std::string publication_staging_dir(std::string_view identity);
// Removes what is left of one publication's staging (files never
// committed), and the staging folder itself once it is empty. Best effort:
// for publications whose outcome is recorded.
void remove_publication_staging(const VaultScope& scope, std::string_view identity);

}  // namespace ostrel::kb::capture
