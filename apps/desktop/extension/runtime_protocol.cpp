#include "apps/desktop/extension/runtime_protocol.hpp"

#include <array>
#include <vector>

namespace ostrel::desktop::extension {

Result<std::string> encode_frame(const Json& value) {
  auto body = core::dump_compact(value);
  if (!body) return core::fail(std::string("protocol_error"));
  if (body->empty() || body->size() > kFrameLimit) return core::fail(std::string("resource_limit"));
  const auto n = static_cast<std::uint32_t>(body->size());
  std::string frame;
  frame.reserve(4 + body->size());
  frame.push_back(static_cast<char>((n >> 24) & 0xFF));
  frame.push_back(static_cast<char>((n >> 16) & 0xFF));
  frame.push_back(static_cast<char>((n >> 8) & 0xFF));
  frame.push_back(static_cast<char>(n & 0xFF));
  frame += *body;
  return frame;
}

std::optional<std::uint32_t> frame_length(const unsigned char header[4]) {
  const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                          (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (n == 0 || n > kFrameLimit) return std::nullopt;
  return n;
}

std::chrono::seconds response_deadline(std::string_view operation) {
  using std::chrono::seconds;
  if (operation == "handshake") return seconds(90);
  if (operation == "agent-owner.user-mcp") return seconds(170);
  if (operation == "agent-owner.invocation") return seconds(75);
  if (operation.starts_with("agent-owner.")) return seconds(10);
  if (operation == "capture.commit" || operation == "capture.preview") return seconds(55);
  if (operation == "distribution.drain") return seconds(600);
  return seconds(30);
}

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
  if (*year < 1970 || *month < 1 || *month > 12 || *hour > 23 || *minute > 59 || *second > 59)
    return std::nullopt;
  int month_days =
      kDays[static_cast<std::size_t>(*month - 1)] + ((*month == 2 && leap(*year)) ? 1 : 0);
  if (*day < 1 || *day > month_days) return std::nullopt;
  const std::int64_t y = *month <= 2 ? *year - 1 : *year;
  const std::int64_t era = y / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (*month + (*month > 2 ? -3 : 9)) + 2) / 5 + *day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = era * 146097 + doe - 719468;
  const std::int64_t total = (((days * 24 + *hour) * 60 + *minute) * 60 + *second) * 1000 + *millis;
  if (total < 0) return std::nullopt;
  return static_cast<std::uint64_t>(total);
}

bool optional_extension_file(std::string_view name) {
  for (std::string_view prefix : {"press/", "craft/", "craft-wechat/", "craft-xiaohongshu/"})
    if (name.size() >= prefix.size() && name.starts_with(prefix)) return true;
  return false;
}

bool renderer_authority(const Json& value) {
  static constexpr std::array<std::string_view, 7> kReserved = {
      "token",        "protocol",     "hostEpoch",         "principalId",
      "schemaDigest", "appDataScope", "sidecarBuildDigest"};
  std::vector<const Json*> stack{&value};
  while (!stack.empty()) {
    const Json* current = stack.back();
    stack.pop_back();
    if (current->is_object()) {
      for (auto it = current->begin(); it != current->end(); ++it) {
        for (auto reserved : kReserved)
          if (it.key() == reserved) return true;
        stack.push_back(&it.value());
      }
    } else if (current->is_array()) {
      for (const auto& element : *current) stack.push_back(&element);
    }
  }
  return false;
}

bool feed_transport_unknown(std::string_view code) {
  return code == "protocol_error" || code == "outcome_unknown" || code == "protocol_conflict" ||
         code == "storage_unavailable" || code == "integrity_unavailable";
}

bool clears_activations(std::string_view code) {
  return code == "outcome_unknown" || code == "protocol_error" || code == "protocol_conflict" ||
         code == "host_unavailable" || code == "LEASE_UNAVAILABLE" ||
         code == "LEASE_RECOVERY_REQUIRED";
}

bool permit_already_released(std::string_view code) { return code == "permit_unknown"; }

}  // namespace ostrel::desktop::extension
