/*
 * Header lookup by a linear walk over the list.
 */
#include "platform/webview/types.hpp"

#include <algorithm>
#include <cctype>

namespace ostrel::webview {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             // Passing a negative char to std::tolower is undefined, hence the casts.
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  };
  for (const auto& [key, value] : headers) {
    // The view points into the list, so it dies with that entry.
    if (same(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace ostrel::webview
