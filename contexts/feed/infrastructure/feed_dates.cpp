/*
 * Turns the date text of a feed into an instant in UTC, and an instant back into text.
 * parse_feed_date trims the text and tries parse_iso first, then parse_rfc822. Both cut the text
 * into numeric fields and a zone word, take the offset from zone_offset, and meet in build, which
 * checks ranges, completes short years and does the arithmetic. Failure travels up as an empty
 * optional; nothing is kept between calls.
 */
#include "contexts/feed/infrastructure/feed_dates.hpp"

#include <array>
#include <cctype>
#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace ostrel::feed {
namespace {

// Days since 1970-01-01 in the Gregorian calendar, with years counted from March so that the leap
// day comes last. For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
// 146097 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Integer division rounds toward zero, so negative years are shifted by 399 first to land in the
  // era below.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::string lower(std::string_view s) {
  std::string o;
  for (char c : s) o += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Returns 1 to 12, or -1. Only the first three letters count, so "Sept" and "September" both give
// 9; no English day name shares them with a month, which parse_rfc822 relies on to tell the two
// apart.
int month_index(std::string_view word) {
  static const std::array<std::string_view, 12> names = {"jan", "feb", "mar", "apr", "may", "jun",
                                                         "jul", "aug", "sep", "oct", "nov", "dec"};
  const auto w = lower(word);
  if (w.size() < 3) return -1;
  for (int i = 0; i < 12; ++i)
    if (w.compare(0, 3, names[static_cast<std::size_t>(i)]) == 0) return i + 1;
  return -1;
}

// Offset in seconds of a zone word: numeric "+0800", "+08:00", "Z" or a name.
std::optional<int> zone_offset(std::string_view z) {
  if (z.empty()) return 0;
  if (z[0] == '+' || z[0] == '-') {
    const int sign = z[0] == '-' ? -1 : 1;
    std::string digits;
    for (char c : z.substr(1))
      if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
      else if (c != ':') return std::nullopt;
    // Hours alone are completed with zero minutes: "+08" becomes "0800", which gives 28800
    // seconds.
    if (digits.size() == 2) digits += "00";
    if (digits.size() != 4) return std::nullopt;
    return sign * (std::stoi(digits.substr(0, 2)) * 3600 + std::stoi(digits.substr(2)) * 60);
  }
  const auto w = lower(z);
  struct Named {
    std::string_view name;
    int hours;
  };
  // CST in feeds is most often China Standard Time; the US zone is rarer in
  // practice than Chinese feeds that write it.
  static const Named names[] = {{"z", 0},    {"ut", 0},   {"utc", 0},  {"gmt", 0},   {"est", -5},
                                {"edt", -4}, {"cdt", -5}, {"mst", -7}, {"mdt", -6},  {"pst", -8},
                                {"pdt", -7}, {"cst", 8},  {"jst", 9},  {"kst", 9},   {"hkt", 8},
                                {"sgt", 8},  {"ist", 5},  {"bst", 1},  {"cet", 1},   {"cest", 2},
                                {"eet", 2},  {"eest", 3}, {"msk", 3},  {"aest", 10}, {"aedt", 11}};
  // The table holds whole hours, so the half hour of "ist" is added here: 5 * 3600 + 1800 = 19800.
  for (const auto& n : names)
    if (w == n.name) return n.hours * 3600 + (n.name == "ist" ? 1800 : 0);
  return std::nullopt;
}

// Shared last step of both parsers. The offset is subtracted because the fields are local time:
// 12:00 at +08:00 is 04:00 UTC. Hour 24 is accepted and carries into the next day, and a leap
// second of 60 is counted as 59.
std::optional<FeedInstant> build(std::int64_t y, int mo, int d, int h, int mi, int s, int ms,
                                 int offset) {
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 24 || mi < 0 || mi > 59 || s < 0 ||
      s > 60)
    return std::nullopt;
  // Two-digit years pivot at 50: 24 becomes 2024 and 75 becomes 1975.
  if (y < 100) y += y < 50 ? 2000 : 1900;
  const std::int64_t secs =
      days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
      mi * 60 + std::min(s, 59) - offset;
  return FeedInstant{secs, ms};
}

std::optional<FeedInstant> parse_iso(std::string_view t) {
  // YYYY-MM-DD[(T| )hh:mm[:ss[.fff]]][zone]
  auto num = [&](std::size_t pos, std::size_t len) -> int {
    // A field that runs past the end reads as -1, like one with a non-digit, so callers need a
    // single test for both.
    if (pos + len > t.size()) return -1;
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(t[i]))) return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  const int y = num(0, 4);
  if (y < 0 || t.size() < 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  const int mo = num(5, 2), d = num(8, 2);
  if (mo < 0 || d < 0) return std::nullopt;
  int h = 0, mi = 0, s = 0, ms = 0;
  std::size_t p = 10;
  if (p < t.size() && (t[p] == 'T' || t[p] == 't' || t[p] == ' ')) {
    h = num(p + 1, 2);
    mi = num(p + 4, 2);
    // The colon is looked at only after both numbers were read, which proves that the text reaches
    // past p + 3.
    if (h < 0 || mi < 0 || t[p + 3] != ':') return std::nullopt;
    p += 6;
    if (p < t.size() && t[p] == ':') {
      s = num(p + 1, 2);
      if (s < 0) return std::nullopt;
      p += 3;
      if (p < t.size() && (t[p] == '.' || t[p] == ',')) {
        ++p;
        int digits = 0;
        while (p < t.size() && std::isdigit(static_cast<unsigned char>(t[p]))) {
          // Digits after the third are consumed but dropped, and short fractions are scaled below:
          // ".5" gives 500, ".123456" gives 123.
          if (digits < 3) ms = ms * 10 + (t[p] - '0');
          ++digits;
          ++p;
        }
        for (int i = digits; i < 3; ++i) ms *= 10;
      }
    }
  }
  // All that is left must be a zone. Unknown trailing text fails the whole ISO reading, and
  // parse_feed_date then tries the other form.
  std::string_view zone = t.substr(p);
  while (!zone.empty() && zone.front() == ' ') zone.remove_prefix(1);
  auto offset = zone_offset(zone);
  if (!offset) return std::nullopt;
  return build(y, mo, d, h, mi, s, ms, *offset);
}

std::optional<FeedInstant> parse_rfc822(std::string_view t) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : t) {
    if (c == ' ' || c == ',' || c == '\t') {
      if (!cur.empty()) words.push_back(cur), cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(cur);
  std::size_t i = 0;
  // A first word that is neither a number nor a month is passed over, so "Wed, 01 May 2024" and
  // "01 May 2024" continue alike.
  if (i < words.size() && !std::isdigit(static_cast<unsigned char>(words[i][0])) &&
      month_index(words[i]) < 0)
    ++i;  // day name
  int d = -1, mo = -1;
  std::int64_t y = -1;
  if (i + 2 < words.size() + 0 && std::isdigit(static_cast<unsigned char>(words[i][0]))) {
    d = std::atoi(words[i].c_str());
    mo = month_index(words[i + 1]);
    y = std::atoll(words[i + 2].c_str());
    i += 3;
  } else if (i + 2 < words.size() && month_index(words[i]) > 0) {  // "Jan 02 2006" variants
    mo = month_index(words[i]);
    d = std::atoi(words[i + 1].c_str());
    y = std::atoll(words[i + 2].c_str());
    i += 3;
  }
  if (d < 0 || mo < 0 || y < 0) return std::nullopt;
  int h = 0, mi = 0, s = 0;
  if (i < words.size() && words[i].find(':') != std::string::npos) {
    // Two fields are enough: "12:30" leaves the seconds at 0.
    if (std::sscanf(words[i].c_str(), "%d:%d:%d", &h, &mi, &s) < 2) return std::nullopt;
    ++i;
  }
  std::string zone = i < words.size() ? words[i] : "";
  // "GMT+8", "UTC+08:00"
  if (zone.size() > 3 && (lower(zone).starts_with("gmt") || lower(zone).starts_with("utc")))
    zone = zone.substr(3);
  auto offset = zone_offset(zone);
  if (!offset) offset = 0;  // an unknown zone name counts as UTC rather than losing the date
  return build(y, mo, d, h, mi, s, 0, *offset);
}

}  // namespace

std::optional<FeedInstant> parse_feed_date(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  // The ISO form goes first because it insists on four digits and hyphens at fixed places, so an
  // RFC 822 date falls through to the looser word parser.
  if (auto iso = parse_iso(text)) return iso;
  return parse_rfc822(text);
}

std::string rfc3339_utc(const FeedInstant& instant) {
  std::time_t t = static_cast<std::time_t>(instant.seconds);
  std::tm tm{};
  // Broken down in UTC whatever the host's time zone, which is what makes the fixed "+00:00"
  // suffix true. 1714564800 gives 2024-05-01T12:00:00.
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (instant.millis) out += fmt::format(".{:03}", instant.millis);
  return out + "+00:00";
}

}  // namespace ostrel::feed
