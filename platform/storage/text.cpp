/*
 * Checks JSON objects for an exact set of members, and trims or changes the case of text byte by
 * byte, with ASCII rules that do not depend on the locale.
 */
#include "platform/storage/text.hpp"

#include <string>

#include "platform/core/json.hpp"

namespace ostrel::storage {

bool has_exact_keys(const core::Json& value, std::initializer_list<std::string_view> names) {
  // Equal sizes plus every name present leave no room for an extra member. This holds only while
  // names has no repeats.
  if (!value.is_object() || value.size() != names.size()) return false;
  for (auto name : names) {
    if (!value.contains(std::string(name))) return false;
  }
  return true;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the caller's bytes, so those must outlive it. Text made only of spaces
// gives an empty view.
std::string_view trim_leading_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view trim_trailing_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace ostrel::storage
