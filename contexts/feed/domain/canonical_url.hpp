#pragma once
// The canonical form of a link used as a duplicate-matching key: host
// lower-cased, default port dropped, fragment and tracking parameters
// removed, query sorted by key. Path and values keep their bytes.
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::feed {

std::optional<std::string> normalize_url(std::string_view text);
std::optional<std::string> normalize_query(std::string_view query);

}  // namespace ostrel::feed
