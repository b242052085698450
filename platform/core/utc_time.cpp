/*
 * Converts between fixed-width UTC timestamps and Unix milliseconds. Reading checks the length and
 * separators first, so that `digits` may index unchecked, then the field ranges, and only then
 * counts days arithmetically; writing goes through gmtime_r.
 */
#include "platform/core/utc_time.hpp"

#include <fmt/format.h>
#include <time.h>

#include <array>
#include <cstddef>
#include <ctime>

namespace ostrel::core {
namespace {

std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool leap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

}  // namespace

std::optional<std::uint64_t> utc_millis(std::string_view text) {
  if (text.size() != 20 && text.size() != 24) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text.back() != 'Z')
    return std::nullopt;
  if (text.size() == 24 && text[19] != '.') return std::nullopt;
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  std::optional<int> millis = 0;
  if (text.size() == 24) millis = digits(text, 20, 3);
  if (!year || !month || !day || !hour || !minute || !second || !millis) return std::nullopt;
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A leap second, written as 60, is refused.
  if (*year < 1970 || *month < 1 || *month > 12 || *hour > 23 || *minute > 59 || *second > 59)
    return std::nullopt;
  int month_days =
      kDays[static_cast<std::size_t>(*month - 1)] + ((*month == 2 && leap(*year)) ? 1 : 0);
  if (*day < 1 || *day > month_days) return std::nullopt;
  // Years are counted from March, which puts the leap day last, so January and February belong to
  // the year before.
  const std::int64_t y = *month <= 2 ? *year - 1 : *year;
  const std::int64_t era = y / 400;
  const std::int64_t yoe = y - era * 400;
  // Day of that year from 0: 1 March gives 0, and 1 January gives (153 * 10 + 2) / 5 = 306.
  const std::int64_t doy = (153 * (*month + (*month > 2 ? -3 : 9)) + 2) / 5 + *day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Shifts the count to start at 1970: for 1 January 1970 `era` is 4 and `doe` 135080, so 584388 +
  // 135080 - 719468 is 0.
  const std::int64_t days = era * 146097 + doe - 719468;
  const std::int64_t total = (((days * 24 + *hour) * 60 + *minute) * 60 + *second) * 1000 + *millis;
  if (total < 0) return std::nullopt;
  return static_cast<std::uint64_t>(total);
}

std::string utc_text(std::uint64_t millis) {
  const auto seconds = static_cast<time_t>(millis / 1000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis % 1000);
}

}  // namespace ostrel::core
