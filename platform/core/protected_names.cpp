/*
 * Sorts path components into kinds of protection by comparing them with compiled-in tables. The
 * functions keep no state. The whole-path check runs the last-name check on every leading part of
 * the path, and that one combines exact names, prefixes and multi-component paths.
 */
#include "platform/core/protected_names.hpp"

#include <algorithm>

namespace ostrel::core {

namespace {

#include "protected_names_table.inc"

template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

template <std::size_t N>
bool prefixed(const std::string_view (&prefixes)[N], std::string_view name) {
  return std::any_of(std::begin(prefixes), std::end(prefixes),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// Whether `path` ("a/b/c") is the run of names ending at names.back().
bool ends_with_run(std::span<const std::string_view> names, std::string_view path) {
  std::size_t index = names.size();
  // Compares from the right: for names x, a, b and path "a/b", "b" meets the third name and "a"
  // the second, and the emptied path means a match. With b alone the names run out first.
  while (!path.empty()) {
    if (index == 0) return false;
    const auto slash = path.rfind('/');
    const std::string_view tail = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (names[--index] != tail) return false;
    path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  }
  return true;
}

}  // namespace

bool is_protected_name(std::string_view name) { return listed(k_refused, name); }

bool is_protected_name_or_side_file(std::string_view name) {
  for (std::string_view base : k_refused) {
    if (name == base) return true;
    // A shared beginning is not enough: for a base "x.db", "x.db-wal" matches, while "x.db-old"
    // moves on to the next base.
    if (name.starts_with(base)) {
      std::string_view rest = name.substr(base.size());
      if (rest == "-wal" || rest == "-shm" || rest == "-journal") return true;
    }
  }
  return false;
}

NameMarks marks_of_last(std::span<const std::string_view> names) {
  NameMarks marks;
  if (names.empty()) return marks;
  const std::string_view name = names.back();
  marks.refused = is_protected_name_or_side_file(name);
  marks.credential = listed(k_credentialNames, name) || prefixed(k_credentialPrefixes, name) ||
                     std::any_of(std::begin(k_credentialPaths), std::end(k_credentialPaths),
                                 [&](std::string_view path) { return ends_with_run(names, path); });
  marks.app_private = listed(k_appPrivateNames, name) || prefixed(k_appPrivatePrefixes, name);
  return marks;
}

NameMarks marks_of_path(std::span<const std::string_view> names) {
  NameMarks marks;
  // Each pass takes a longer leading part, so a marked folder marks everything below it too.
  for (std::size_t i = 1; i <= names.size(); ++i) marks |= marks_of_last(names.first(i));
  return marks;
}

}  // namespace ostrel::core
