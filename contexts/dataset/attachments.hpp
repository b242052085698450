#pragma once
// Attachments of "file" and "image" fields. Bytes live in the dataset file's
// attachment_bytes table under the asset id; the state keeps one Asset per
// stored attachment; a value holds references {id, mime, name, size}.
// All four operations run inside the command's transaction, so a failed
// command leaves neither new nor lost bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "contexts/dataset/state.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::dataset::attachments {

inline constexpr std::size_t kMaxCommandElements = 16;
inline constexpr std::uint64_t kDefaultMaxCount = 8;
inline constexpr std::uint64_t kMaxUploadBytes = 10485760;
inline constexpr std::uint64_t kMebibyte = 1048576;
inline constexpr std::uint64_t kMaxDatasetBytes = 67108864;
inline constexpr std::size_t kMaxNameBytes = 512;
inline constexpr std::size_t kMaxMimeBytes = 120;
inline constexpr std::uint64_t kMaxImagePixels = 16000000;

// "image/png", "image/gif", "image/jpeg" or "image/webp" when the bytes are
// such an image of at most 16,000,000 pixels; nullopt otherwise.
std::optional<std::string> sniff(std::span<const std::uint8_t> bytes);

// Size limit of the field, image-only kinds and file type rules.
Status check_asset(const Field& field, const Asset& asset);

// Stages every upload of a "record.add", "record.update" or "record.batch"
// command: bytes into attachment_bytes, an Asset appended to the state, and
// the upload replaced by its reference. Other commands come back unchanged.
// The command is taken by value and rewritten in place: uploads can be large.
Result<Json> prepare(core::Database& db, State& state, Json command);

// A "file" or "image" value checked against the field's assets; the result
// is the array of the assets' references in the given order.
Result<Json> validate_refs(const State& state, const Field& field, const Json& value);

// Forgets the assets no record value or field default refers to any more and
// deletes their bytes ("DATASET_WRITE_UNAVAILABLE").
Status collect(core::Database& db, State& state);

Json reference(const Asset& asset);

}  // namespace ostrel::dataset::attachments
