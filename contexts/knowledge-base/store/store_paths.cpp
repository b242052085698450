/*
 * Builds the revision hints and relative paths the store hands around, and decides which paths may
 * be read, shown or followed as links. Nothing here keeps state, and only the regular-file check
 * looks at the file system. That check needs a parent folder the caller has already opened, and it
 * examines the leaf there without reading its bytes.
 */
#include "contexts/knowledge-base/store/store_paths.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "contexts/knowledge-base/vault_fs/path_guard.hpp"

namespace ostrel::kb {

using Code = StoreErrorCode;

// The returned view points into `buffer`, so it lasts only until the buffer is written again or
// goes away.
std::string_view hint_into(std::array<char, kHintChars>& buffer, std::uint64_t modified_ms,
                           std::uint64_t byte_size) {
  char* const end = buffer.data() + buffer.size();
  // The error codes need no check: at most 20 digits, ':' and 20 digits fill the 41 chars exactly.
  char* at = std::to_chars(buffer.data(), end, modified_ms).ptr;
  *at++ = ':';
  at = std::to_chars(at, end, byte_size).ptr;
  return {buffer.data(), static_cast<std::size_t>(at - buffer.data())};
}

std::string hint_of(std::uint64_t modified_ms, std::uint64_t byte_size) {
  std::array<char, kHintChars> buffer{};
  return std::string(hint_into(buffer, modified_ms, byte_size));
}

std::string join_rel(std::string_view parent, std::string_view leaf) {
  if (parent.empty()) return std::string(leaf);
  // One allocation: a copy of the parent would grow again for the leaf.
  std::string out;
  out.reserve(parent.size() + 1 + leaf.size());
  out += parent;
  out += '/';
  out += leaf;
  return out;
}

StoreResult<LeafStat> assert_regular_document(const DirFd& parent, std::string_view leaf,
                                              std::string_view rel_path) {
  auto stat = OSTREL_TRY(stat_leaf(parent, leaf, rel_path));
  if (stat.is_symlink) {
    return core::fail(StoreError::with_path(
        Code::PathEscape, "the document is a symlink and is never followed", rel_path));
  }
  if (stat.is_dir) {
    return core::fail(
        StoreError::with_path(Code::NotADirectory, "the document path is a directory", rel_path));
  }
  if (stat.is_file) return stat;
  return core::fail(
      StoreError::with_path(Code::ReadFailed, "the document is not a regular file", rel_path));
}

bool is_tree_visible(std::string_view rel_path, bool show_hidden) {
  if (rel_path.empty() || is_app_private(rel_path)) return false;
  if (show_hidden) return true;
  std::size_t start = 0;
  while (start <= rel_path.size()) {
    // After the last '/' find gives npos and the size stands in, so the final segment is tested
    // too: "a/.b/c" is refused at start 2, "a.b/c" passes.
    const std::size_t end = std::min(rel_path.find('/', start), rel_path.size());
    if (end > start && rel_path[start] == '.') return false;
    start = end + 1;
  }
  return true;
}

bool link_stays_in_vault(std::string_view folder, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  if (target.size() >= 2 && target[1] == ':' &&
      ((target[0] >= 'a' && target[0] <= 'z') || (target[0] >= 'A' && target[0] <= 'Z'))) {
    return false;
  }
  // Depth below the root while walking the target. From "a/b", "../../c" goes 2, 1, 0, 1 and stays
  // inside; "../../../a" is refused at the third "..", whatever follows it.
  std::size_t depth = 0;
  if (!folder.empty()) {
    auto segments = split_segments(folder);
    if (!segments) return false;
    depth = segments->size();
  }
  std::size_t start = 0;
  while (start <= target.size()) {
    const std::size_t end = std::min(target.find('/', start), target.size());
    const std::string_view segment = target.substr(start, end - start);
    if (segment == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!segment.empty() && segment != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace ostrel::kb
