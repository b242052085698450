#pragma once
// The desktop side of the runtime host's wire: frames (a 4-byte big-endian
// length, then 1 to 1 MiB of UTF-8 JSON), the per-operation response
// deadlines, and the small pure rules the bridge applies to values
// (lease times, reserved renderer keys, which failures clear activations).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"
#include "platform/core/utc_time.hpp"

namespace ostrel::desktop::extension {

using core::Json;
using Error = std::string;
template <class T>
using Result = core::Result<T, Error>;

inline constexpr std::string_view kProtocol = "vesko-desktop/v1";
inline constexpr std::size_t kFrameLimit = 1'048'576;
inline constexpr std::size_t kPendingLimit = 320;

// Compact, key-sorted JSON with its length prefix. "protocol_error" when the
// value cannot be written (invalid UTF-8), "resource_limit" for an empty or
// over-long body; nothing is produced then.
Result<std::string> encode_frame(const Json& value);

// The body length announced by a 4-byte header, or none for 0 and lengths
// above the limit.
std::optional<std::uint32_t> frame_length(const unsigned char header[4]);

// How long the desktop waits for the response of `operation`.
std::chrono::seconds response_deadline(std::string_view operation);

// Lease times on the wire (utc_time.hpp).
using core::utc_millis;

// Bundle files that belong to the optional extensions.
bool optional_extension_file(std::string_view name);

// True when an object key only the desktop may set appears at any depth.
// Walks with an explicit stack so deep UI input cannot exhaust the thread's.
bool renderer_authority(const Json& value);

// Failures after which the feed gate is suspended.
bool feed_transport_unknown(std::string_view code);

// Failures that put the runtime's authority in doubt (transport, protocol,
// conflict, lease): only these clear the reader and dataset activations. A
// domain error of one call leaves the open documents alone.
bool clears_activations(std::string_view code);

// "tabra.release" answers that mean the host holds no such permit: the
// permit is as released as it will ever be.
bool permit_already_released(std::string_view code);

}  // namespace ostrel::desktop::extension
