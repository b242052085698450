/*
 * Rebuilds an ordered value as Json by recursion, so nested objects take Json's key order too
 * while arrays keep their element order.
 */
#include "platform/core/json_sorted.hpp"

#include <cstdint>

namespace ostrel::core {

Json to_sorted(const OrderedJson& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = to_sorted(it.value());
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(to_sorted(element));
    return out;
  }
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>();
  // Must precede the integer test, which also holds for unsigned values and would push those above
  // the int64 maximum through a signed type.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return value.get<double>();
  return nullptr;
}

}  // namespace ostrel::core
