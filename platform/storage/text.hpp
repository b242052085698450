#pragma once
// Small text checks shared by the storage engine and the native host.
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/core/json_fwd.hpp"

namespace ostrel::storage {

// An object with exactly these members, in any order.
bool has_exact_keys(const core::Json& value, std::initializer_list<std::string_view> names);

bool is_ascii_space(char c);
std::string_view trim_leading_space(std::string_view text);
std::string_view trim_trailing_space(std::string_view text);

// ASCII letters only; other bytes unchanged.
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);

}  // namespace ostrel::storage
