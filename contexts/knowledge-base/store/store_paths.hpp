#pragma once
// Path and status helpers of the document store's operations.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"

namespace ostrel::kb {

// "{modifiedMs}:{byteSize}".
std::string hint_of(std::uint64_t modified_ms, std::uint64_t byte_size);
// The same written into `buffer`, for a writer that copies it at once.
inline constexpr std::size_t kHintChars = 41;  // two 20-digit numbers and ':'
std::string_view hint_into(std::array<char, kHintChars>& buffer, std::uint64_t modified_ms,
                           std::uint64_t byte_size);
// "{parent}/{leaf}", or the leaf alone under an empty parent.
std::string join_rel(std::string_view parent, std::string_view leaf);
// The regular-file check shared by every read by path: a link is
// path-escape, a folder not-a-directory, anything else but a regular file
// read-failed.
StoreResult<LeafStat> assert_regular_document(const DirFd& parent, std::string_view leaf,
                                              std::string_view rel_path);
// Outside the app-private folders, and without hidden segments unless
// `show_hidden`.
bool is_tree_visible(std::string_view rel_path, bool show_hidden);
// A relative link target from `folder` that never climbs above the root.
bool link_stays_in_vault(std::string_view folder, std::string_view target);

}  // namespace ostrel::kb
