#pragma once
// Path text helpers of the structural operations.
#include <string_view>

namespace ostrel::kb {

// The part before the last "/", or empty without one.
inline std::string_view parent_of(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// The part after the last "/", or the whole text without one.
inline std::string_view leaf_of(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// `rel` is `base` or lies below it.
inline bool is_at_or_below(std::string_view rel, std::string_view base) {
  return rel == base ||
         (rel.size() > base.size() && rel.starts_with(base) && rel[base.size()] == '/');
}

}  // namespace ostrel::kb
