#pragma once
// Capture publication: one captured article (a feed article or a web clip,
// prepared by the feed side) becomes a new Markdown note in a vault, with
// its images, exactly once. The request is checked whole before anything is
// written; each change of the vault is journalled first (capture_journal),
// so an identical request after an interruption resumes where the last one
// stopped and a request for a finished publication is answered from its
// stored outcome. Every file is a capture artifact (capture_artifact): the
// note and its images are new files, nothing existing is replaced. The note
// gets its identity in the vault's identity registry, its images an
// attachment folder the registry knows. A note path already taken gets
// the next free number (" 2", " 3"… up to kNumberedNamesMax, then the
// publication's identity), chosen once with the intent and kept. Image
// assets are named in the note as src="{asset id}" (HTML) or as a Markdown
// link target "]({asset id})"; both become the attachment's path.
//
// The permit is asked before anything starts and runs every effect. All
// operations run while the caller holds the vault's store lock (the vault
// bridge). Errors are texts: the capture codes below, the journal's codes,
// the permit's refusal, or a store error's compact JSON text. The partial
// and unknown results are answers, not errors, and are not stored.
//
// Once the outcome is recorded the publication's staging folder is removed,
// on the completing call or, after an interruption, on the next one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contexts/knowledge-base/capture/capture_permit.hpp"

namespace ostrel::kb {
class DocumentStore;
}

namespace ostrel::kb::capture {

inline constexpr std::size_t kMarkdownMaxBytes = 8'388'608;
inline constexpr std::size_t kAssetsMax = 50;
inline constexpr std::uint32_t kNumberedNamesMax = 999;
inline constexpr std::size_t kAssetIdMaxChars = 100;
inline constexpr std::size_t kAssetBase64MaxChars = 7'340'032;
inline constexpr std::size_t kAssetMaxBytes = 5'242'880;
inline constexpr std::size_t kAssetsTotalMaxBytes = 31'457'280;
inline constexpr std::string_view kPublicationStep = "publication";
inline constexpr std::string_view kMarkdownStep = "markdown";

inline constexpr std::string_view kTargetChanged = "capture_target_changed";
inline constexpr std::string_view kPayloadInvalid = "capture_payload_invalid";
inline constexpr std::string_view kPayloadDigestInvalid = "capture_payload_digest_invalid";
inline constexpr std::string_view kPathInvalid = "capture_path_invalid";
inline constexpr std::string_view kContentLimit = "capture_content_limit";
inline constexpr std::string_view kAssetsInvalid = "capture_assets_invalid";
inline constexpr std::string_view kKeyConflict = "capture_key_conflict";
inline constexpr std::string_view kAssetInvalid = "capture_asset_invalid";
inline constexpr std::string_view kAssetDuplicate = "capture_asset_duplicate";
inline constexpr std::string_view kAssetLimit = "capture_asset_limit";
inline constexpr std::string_view kAssetDigestInvalid = "capture_asset_digest_invalid";
inline constexpr std::string_view kAssetTypeInvalid = "capture_asset_type_invalid";
inline constexpr std::string_view kIdentityReplaced = "capture_identity_replaced";

// Publishes the request; the outcome record (completed), the stored record
// with "idempotentHit" true, or the partial / unknown form.
CaptureResult capture_publication(DocumentStore& store, const core::Json& request,
                                  const CapturePermit& permit);

// Makes the vault's identity registry durable (as one effect of the
// permit), so the vault can be offered as a capture target.
core::Status<> ensure_capture_identity(DocumentStore& store, const CapturePermit& permit);

// The stored outcome record of a publication, none when it has none.
core::Result<std::optional<core::Json>> capture_publication_status(DocumentStore& store,
                                                                   std::string_view identity);

// Nothing for 1 to 100 ASCII letters, digits and "-"; else
// "capture_id_invalid".
core::Status<> opaque(std::string_view text);

}  // namespace ostrel::kb::capture
