#pragma once
// Readers of the feed requests' JSON members, shared by the bridge, the
// owner requests, the agent tools and the capture flow. A member that is
// missing or of another type counts as absent; nothing here throws.
#include <expected>
#include <string>
#include <string_view>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop::feeds {

inline std::unexpected<std::string> fail_text(std::string_view code) {
  return core::fail(std::string(code));
}

// A member that is a string, else null.
inline const std::string* text_at(const core::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// A member's value, or JSON null when there is none.
inline core::Json member_of(const core::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? core::Json(nullptr) : *it;
}

}  // namespace ostrel::desktop::feeds
