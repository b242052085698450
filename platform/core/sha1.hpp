#pragma once
// SHA-1, only for names older files were given under it, never for
// integrity.
#include <string>
#include <string_view>

namespace ostrel::core {

// 40 lower-case hex digits; empty when the primitive fails.
std::string sha1_hex(std::string_view bytes);

}  // namespace ostrel::core
