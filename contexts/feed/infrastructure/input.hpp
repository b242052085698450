#pragma once
// The input rules shared by every store method.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::feed::input {

using core::Json;

inline constexpr std::size_t kTextLimit = 8192;
inline constexpr std::size_t kBatchLimit = 500;
inline constexpr std::int64_t kDefaultLimit = 50;
inline constexpr std::int64_t kMaxLimit = 200;

// The member at `key`, or nullptr when the input is no object or lacks it.
inline const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

inline std::optional<std::string> string_at(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

inline bool is_true(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m && m->is_boolean() && m->get<bool>();
}

// A string of at most 8192 bytes, else "feed_input_<key>".
inline core::Result<std::string> text(const Json& value, std::string_view key) {
  auto s = string_at(value, key);
  if (!s || s->size() > kTextLimit) return core::fail("feed_input_" + std::string(key));
  return std::move(*s);
}

// "signalIds": an array of at most 500 strings.
inline core::Result<std::vector<std::string>> rows(const Json& value) {
  const Json* m = member(value, "signalIds");
  if (!m || !m->is_array()) return core::fail("feed_input_list");
  if (m->size() > kBatchLimit) return core::fail("feed_batch_limit");
  std::vector<std::string> ids;
  ids.reserve(m->size());
  for (const auto& e : *m) {
    if (!e.is_string()) return core::fail("feed_input_list");
    ids.push_back(e.get<std::string>());
  }
  return ids;
}

// A JSON integer that fits int64, else 50; clamped to 1..200.
inline std::int64_t limit(const Json& value) {
  std::int64_t n = kDefaultLimit;
  if (const Json* m = member(value, "limit")) {
    if (m->is_number_integer() && m->is_number_unsigned()) {
      auto u = m->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) n = static_cast<std::int64_t>(u);
    } else if (m->is_number_integer()) {
      n = m->get<std::int64_t>();
    }
  }
  if (n < 1) return 1;
  if (n > kMaxLimit) return kMaxLimit;
  return n;
}

// A signed 64-bit integer member; other types and out-of-range values give 0.
inline std::int64_t int64_or_zero(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  if (!m || !m->is_number_integer()) return 0;
  if (m->is_number_unsigned()) {
    auto u = m->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
  }
  return m->get<std::int64_t>();
}

}  // namespace ostrel::feed::input
