#pragma once
// Pure scheduling rules: back-off, the health label after a failure and the
// language bucket of a signal.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::feed::fetch_policy {

inline constexpr std::uint64_t kRetryAfterCap = 86'400;
inline constexpr std::uint64_t kBackoffCap = 86'400;

std::uint64_t base_interval(std::string_view frequency);
std::uint64_t refresh_delay(std::string_view frequency, std::uint64_t failures,
                            std::optional<std::uint64_t> retry_after, std::uint64_t random);
std::string diagnosis(std::string_view code, std::int64_t failures);
std::string language(std::string_view text);

}  // namespace ostrel::feed::fetch_policy
