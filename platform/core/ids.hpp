#pragma once
// Random identifiers from the system random device.
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace ostrel::core {

// A C string: it goes straight to open(2).
inline constexpr char kRandomDevice[] = "/dev/urandom";

// UUID version 4 text, lower-case and hyphenated (8-4-4-4-12). Reads 16 fresh
// bytes from the random device on every call; "random_unavailable" when the
// device cannot be opened or read. There is deliberately no fallback source.
Result<std::string> new_uuid_v4();
// The same, reading from another device path (tests point it at a missing
// or empty file).
Result<std::string> new_uuid_v4_from(const char* device);

// `count` UUID version 4 texts from one read of the random device, for
// callers that issue many identities at once.
Result<std::vector<std::string>> new_uuid_v4_batch(std::size_t count);

// `byte_count` random bytes as lower-case hex ("random_unavailable" on failure).
Result<std::string> random_hex(std::size_t byte_count);

}  // namespace ostrel::core
