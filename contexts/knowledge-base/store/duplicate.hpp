#pragma once
// Duplicate of a document or a folder beside its source, under the first
// free copy name ("Notes copy.md", "Notes copy 2.md", …). The copy is made
// with exclusive creates; its documents get fresh identities, the source's
// attachment owners and a copy of the source's properties. Unlike a rename,
// a failure in that bookkeeping is answered, and a partial folder copy stays.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb {

struct Held;

struct DuplicateReceipt {
  std::optional<VaultDocumentObjectRefV1> object_ref;  // null for a folder
  std::string source_rel_path;
  std::string rel_path;
  core::OrderedJson to_json() const;
};

// The first candidate no entry of `dir` takes (any entry counts, links
// included); a failing stat other than not-found also ends the search.
std::string next_copy_name(const DirFd& dir, std::string_view leaf, std::string_view dir_rel);

// A file a folder's copy holds, with the bytes it was written from when
// they were kept (`kept`; a copy keeps at most kCopiedBytesKept in all).
struct CopiedFile {
  std::string rel_path;
  std::vector<std::uint8_t> bytes;
  bool kept = false;
};
inline constexpr std::uint64_t kCopiedBytesKept = 64ull * 1024 * 1024;

// `copied_bytes`, when given, receives the bytes the copy holds.
StoreResult<DuplicateReceipt> duplicate_document_at(
    Held& held, std::string_view stable_id, std::vector<std::uint8_t>* copied_bytes = nullptr);
// `copied`, when given, receives every regular file the copy holds.
StoreResult<DuplicateReceipt> duplicate_folder_at(Held& held, std::string_view rel_path,
                                                  std::vector<CopiedFile>* copied = nullptr);

}  // namespace ostrel::kb
