#include "platform/core/protected_names.hpp"

#include <algorithm>

namespace ostrel::core {

bool is_protected_name(std::string_view name) {
  return std::find(kProtectedNames.begin(), kProtectedNames.end(), name) != kProtectedNames.end();
}

bool is_protected_name_or_side_file(std::string_view name) {
  for (std::string_view base : kProtectedNames) {
    if (name == base) return true;
    if (name.starts_with(base)) {
      std::string_view rest = name.substr(base.size());
      if (rest == "-wal" || rest == "-shm" || rest == "-journal") return true;
    }
  }
  return false;
}

}  // namespace ostrel::core
