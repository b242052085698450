/*
 * Turns a refresh setting, failure count and last error code into a delay in seconds and a health
 * label, and a language tag's first two bytes into a bucket. The functions keep no state, and the
 * caller passes in the random number, so equal inputs give equal results.
 */
#include "contexts/feed/domain/fetch_policy.hpp"

#include <algorithm>

namespace ostrel::feed::fetch_policy {

std::uint64_t base_interval(std::string_view frequency) {
  if (frequency == "realtime") return 300;
  if (frequency == "daily") return 86'400;
  if (frequency == "weekly") return 604'800;
  return 3'600;
}

std::uint64_t refresh_delay(std::string_view frequency, std::uint64_t failures,
                            std::optional<std::uint64_t> retry_after, std::uint64_t random) {
  const std::uint64_t base = base_interval(frequency);
  std::uint64_t delay = base;
  if (failures >= 3) {
    // The third failure gives 60 << 1 = 120 seconds; from the thirteenth, 60 << 11 = 122,880 is
    // cut to kBackoffCap.
    const std::uint64_t exponent = std::min<std::uint64_t>(failures - 2, 16);
    const std::uint64_t backoff = std::min<std::uint64_t>(60ull << exponent, kBackoffCap);
    // The factor runs from 80 to 120 percent and follows the cap, so 86,400 can become 103,680.
    const std::uint64_t jittered = backoff * (80 + random % 41) / 100;
    delay = std::max(jittered, base);
  }
  // A server's wait can only lengthen the delay, by its capped value.
  if (retry_after) delay = std::max(delay, std::min(*retry_after, kRetryAfterCap));
  return delay;
}

std::string diagnosis(std::string_view code, std::int64_t failures) {
  if (code == "auth_required") return "auth_required";
  if (failures < 3) return "normal";
  if (code == "http_429") return "http_429";
  if (code == "feed_gone") return failures >= 10 ? "feed_gone" : "timeout";
  if (code == "parse_failed") return "parse_failed";
  if (code == "content_too_large") return "content_too_large";
  return "timeout";
}

std::string language(std::string_view text) {
  if (text.size() < 2) return "other";
  const auto prefix = text.substr(0, 2);
  if (prefix == "zh" || prefix == "en" || prefix == "ja") return std::string(prefix);
  return "other";
}

}  // namespace ostrel::feed::fetch_policy
