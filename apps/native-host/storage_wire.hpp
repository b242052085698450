#pragma once
// Storage payloads on the wire: the compressed form "storage-gzip/v1" (gzip,
// then Base64) for batch and query payloads and large query results, and the
// shape of the JSON deltas of "storage-json-delta/v1".
#include <cstddef>
#include <string>

#include "apps/native-host/protocol.hpp"
#include "platform/core/result.hpp"

namespace ostrel::native_host::storage_wire {

using core::Json;

inline constexpr std::string_view kEncoding = "storage-gzip/v1";
inline constexpr std::size_t kMaxDecodedBytes = 67108864;  // 64 MiB
inline constexpr std::size_t kCompressFrom = 1048576;      // 1 MiB
// The delta limits are the engine's own, checked here before it is reached.
inline constexpr std::size_t kMaxDeltas = storage::kMaxJsonDeltas;
inline constexpr std::uint64_t kMaxDeltaIndex = 255;
inline constexpr std::size_t kMaxDeltaText = storage::kMaxBaseColumn;
inline constexpr std::size_t kMaxDeltaFields = storage::kMaxDeltaFields;
inline constexpr std::size_t kMaxFieldName = storage::kMaxDeltaFieldName;
inline constexpr std::size_t kMaxFieldValue = storage::kMaxDeltaText;
inline constexpr std::string_view kSizingId = "00000000-0000-4000-8000-000000000000";

// Replaces a compressed payload by its content and sets storage_encoded.
core::Status<ErrorCode> decode_request(protocol::Request& request);
core::Result<Json, ErrorCode> encoded_storage_result(const Json& value);
Json encode_response(const protocol::Request& request, const Json& response);
bool validate_json_deltas(const Json& value);
core::Status<ErrorCode> validate_delta_query_result(const Json& result);

// gzip (RFC 1952) at the given level, and bounded inflation that stops after
// limit + 1 bytes. Failures: protocol_error (damaged), resource_limit.
core::Result<std::string, ErrorCode> gzip(std::string_view bytes, int level);
core::Result<std::string, ErrorCode> gunzip(std::string_view stream, std::size_t limit);

}  // namespace ostrel::native_host::storage_wire
