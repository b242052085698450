#pragma once
// The UTC timestamps peers write on the wire ("YYYY-MM-DDTHH:MM:SSZ", with or
// without three digits of milliseconds), read as the Unix milliseconds every
// stored time uses. Pure: reads no clock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core {

// Unix milliseconds of "YYYY-MM-DDTHH:MM:SSZ" or "YYYY-MM-DDTHH:MM:SS.mmmZ"
// (from 1970 on, real calendar days only); none for any other text.
std::optional<std::uint64_t> utc_millis(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of Unix milliseconds: what utc_millis reads.
std::string utc_text(std::uint64_t millis);

}  // namespace ostrel::core
