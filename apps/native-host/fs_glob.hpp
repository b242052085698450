#pragma once
// Glob patterns and ignore rules of the file tools. A pattern has "*" (no
// "/"), "**" (anything) and "?" (one byte, not "/"); every other byte is
// itself: no classes, braces or escapes. Matching remembers every
// (pattern, text) position pair it tried, so it stays polynomial whatever
// the pattern.
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::native_host::native_fs {

bool glob_match(std::string_view pattern, std::string_view text);
// glob_match, and a leading "**/" also matching no directory at all.
bool path_matches(std::string_view pattern, std::string_view text);

struct IgnoreRule {
  std::string pattern;
  bool negated = false;
  bool directory_only = false;
  bool anchored = false;
};

// The rules of one ignore file's text, in file order.
std::vector<IgnoreRule> parse_ignore_rules(std::string_view text);

// Rules of one ".gitignore" and the root-relative path of its directory
// (empty for the root).
struct IgnoreLayer {
  std::string prefix;
  std::vector<IgnoreRule> rules;
};

// The verdict of the layers (root first) for a root-relative path: the last
// matching rule wins.
bool ignored(const std::vector<IgnoreLayer>& layers, std::string_view path, bool directory);

}  // namespace ostrel::native_host::native_fs
