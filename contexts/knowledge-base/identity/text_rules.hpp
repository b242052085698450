#pragma once
// UTF-8 text rules shared by the identity and vault registries.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::kb {

bool valid_utf8(std::string_view text);
// Leading and trailing Unicode White_Space removed; nullopt for text that is
// not valid UTF-8.
std::optional<std::string_view> trim_unicode_space(std::string_view text);
// Number of Unicode scalar values of valid UTF-8 text.
std::size_t scalar_count(std::string_view text);
// Each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace ostrel::kb
