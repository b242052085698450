#pragma once
// Lenient reading of feed dates (RFC 822 and its variants, named zones,
// RFC 3339 and zone-less ISO forms) and their RFC 3339 output in UTC.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::feed {

struct FeedInstant {
  std::int64_t seconds = 0;  // since the Unix epoch
  std::int32_t millis = 0;
};

std::optional<FeedInstant> parse_feed_date(std::string_view text);
// "2024-05-01T12:00:00+00:00", with ".mmm" only when the millis are not zero.
std::string rfc3339_utc(const FeedInstant& instant);

}  // namespace ostrel::feed
