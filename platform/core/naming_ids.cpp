#include "platform/core/naming_ids.hpp"

#include <cstdint>
#include <random>

#include "platform/core/ids.hpp"

namespace ostrel::core {

std::string random_uuid_v4() {
  if (auto id = new_uuid_v4()) return *id;
  // The system source failed: these ids name things, they guard nothing.
  std::random_device device;
  std::mt19937_64 engine((static_cast<std::uint64_t>(device()) << 32) ^ device());
  std::string hex;
  for (int i = 0; i < 32; ++i) hex.push_back("0123456789abcdef"[engine() & 15]);
  hex[12] = '4';
  hex[16] = "89ab"[engine() & 3];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace ostrel::core
