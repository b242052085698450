/*
 * Matches paths against glob patterns and applies ignore rules to them. Matcher tracks the set of
 * pattern positions that are still possible after each byte of text, and glob_match builds a new
 * one for each call. parse_ignore_rules turns a file's text into rules, which ignored then tries
 * layer by layer, so the order of layers and rules decides the verdict.
 */
#include "apps/native-host/fs_glob.hpp"

#include <algorithm>
#include <cstdint>

namespace ostrel::native_host::native_fs {

namespace {

// The pattern as a set of positions, advanced one text byte at a time:
// every (pattern position, text position) pair is visited at most once, in
// O(pattern) memory and without recursion.
class Matcher {
 public:
  // Only a view of the pattern is kept, so its text must outlive the matcher. The extra slot
  // stands for the end of the pattern.
  explicit Matcher(std::string_view pattern)
      : p_(pattern), current_(pattern.size() + 1, 0), next_(pattern.size() + 1, 0) {}

  // For "a*" and "ab": the start marks 0, the byte a marks 1 and 2, and b keeps both alive through
  // the star. Position 2 is the end of the pattern, so the text matches.
  bool match(std::string_view text) {
    std::fill(current_.begin(), current_.end(), 0);
    add(current_, 0);
    for (char c : text) {
      std::fill(next_.begin(), next_.end(), 0);
      bool any = false;
      for (std::size_t pi = 0; pi < p_.size(); ++pi) {
        if (current_[pi] == 0) continue;
        char pc = p_[pi];
        if (pc == '*') {
          bool double_star = pi + 1 < p_.size() && p_[pi + 1] == '*';
          // A star that takes a byte stays at its own position, ready for more; add also marks the
          // position after it.
          if (double_star || c != '/') any |= add(next_, pi);
          if (double_star) ++pi;  // the second star is part of this one
        } else if (pc == '?') {
          if (c != '/') any |= add(next_, pi + 1);
        } else if (pc == c) {
          any |= add(next_, pi + 1);
        }
      }
      if (!any) return false;
      current_.swap(next_);
    }
    return current_[p_.size()] != 0;
  }

 private:
  // Marks a position and every position reachable from it by letting stars
  // match nothing. Whether anything was marked.
  bool add(std::vector<std::uint8_t>& set, std::size_t pi) const {
    while (true) {
      set[pi] = 1;
      if (pi == p_.size() || p_[pi] != '*') return true;
      pi += (pi + 1 < p_.size() && p_[pi + 1] == '*') ? 2 : 1;
    }
  }

  std::string_view p_;
  std::vector<std::uint8_t> current_;
  std::vector<std::uint8_t> next_;
};

// An unanchored rule sees only the last component: "*.o" is tried on "a.o" for the path "src/a.o".
bool rule_matches(const IgnoreRule& rule, std::string_view rest) {
  if (rule.anchored) return path_matches(rule.pattern, rest);
  auto slash = rest.rfind('/');
  std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  return glob_match(rule.pattern, last);
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  return Matcher(pattern).match(text);
}

bool path_matches(std::string_view pattern, std::string_view text) {
  if (glob_match(pattern, text)) return true;
  return pattern.size() > 2 && pattern.starts_with("**/") && glob_match(pattern.substr(3), text);
}

std::vector<IgnoreRule> parse_ignore_rules(std::string_view text) {
  std::vector<IgnoreRule> rules;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    IgnoreRule rule;
    if (line.front() == '!') {
      rule.negated = true;
      line.remove_prefix(1);
    }
    rule.directory_only = !line.empty() && line.back() == '/';
    while (!line.empty() && line.back() == '/') line.remove_suffix(1);
    // Tested after trailing slashes are gone but before leading ones are: "build/" is unanchored
    // and "/build" is anchored, though both end up as the pattern "build".
    rule.anchored = line.find('/') != std::string_view::npos;
    while (!line.empty() && line.front() == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    // A rule with a whole component ".." is dropped, so "../x" goes while "a..b" stays.
    bool parent = false;
    for (std::string_view rest = line; !parent;) {
      auto slash = rest.find('/');
      parent = rest.substr(0, slash) == "..";
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
    if (parent) continue;
    rule.pattern = std::string(line);
    rules.push_back(std::move(rule));
  }
  return rules;
}

bool ignored(const std::vector<IgnoreLayer>& layers, std::string_view path, bool directory) {
  bool verdict = false;
  for (const IgnoreLayer& layer : layers) {
    std::string_view rest = path;
    if (!layer.prefix.empty()) {
      // The slash test stops at component borders: prefix "a/b" applies to "a/b/c" with the rest
      // "c", but not to "a/bcd".
      if (path.size() <= layer.prefix.size() + 1 || !path.starts_with(layer.prefix) ||
          path[layer.prefix.size()] != '/') {
        continue;
      }
      rest = path.substr(layer.prefix.size() + 1);
    }
    for (const IgnoreRule& rule : layer.rules) {
      if (rule.directory_only && !directory) continue;
      // No early exit, since a later rule may reverse this one: "*.log" followed by "!keep.log"
      // leaves keep.log not ignored.
      if (rule_matches(rule, rest)) verdict = !rule.negated;
    }
  }
  return verdict;
}

}  // namespace ostrel::native_host::native_fs
