#pragma once
// The records the document store answers with, and their JSON as the UI
// receives it (keys in field order).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/status_stamp.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb {

// Result of `read`.
struct VaultDocumentContent {
  VaultDocumentObjectRefV1 object_ref;
  std::string rel_path;
  std::string text;
  std::uint64_t byte_size = 0;
  std::uint64_t modified_ms = 0;
  std::string revision_hint;
  std::string hash;
  core::OrderedJson to_json() const;
};

// Result of the byte reads; `bytes` is written as an array of numbers.
struct VaultBinaryContent {
  VaultDocumentObjectRefV1 object_ref;
  std::string rel_path;
  std::vector<std::uint8_t> bytes;
  std::uint64_t byte_size = 0;
  std::uint64_t modified_ms = 0;
  std::string revision_hint;
  // Streamed: a 64 MiB read never becomes a JSON tree.
  std::string to_json_text() const;
};

// {"outcome":"created", ["propertiesNotice"], "objectRef", "relPath", "hash", "sourceRevision"}
struct CreateReceipt {
  std::optional<std::string> properties_notice;  // key left out when absent
  VaultDocumentObjectRefV1 object_ref;
  std::string rel_path;
  std::string hash;
  std::optional<std::string> source_revision;  // null when absent
  core::OrderedJson to_json() const;
};

// {"outcome":"created","relPath"}
struct CreateFolderReceipt {
  std::string rel_path;
  core::OrderedJson to_json() const;
};

// One listed entry; every optional is written as null.
struct VaultTreeNode {
  std::optional<std::uint64_t> created_ms;
  std::string rel_path;
  std::string name;
  bool directory = false;
  std::optional<std::uint64_t> byte_size;
  std::optional<std::uint64_t> modified_ms;
  std::optional<std::string> revision_hint;
  bool symlink = false;
  std::optional<VaultDocumentObjectRefV1> object_ref;
  // A file's status as it was listed, and its st_mode: for callers that
  // would otherwise take it again. Not part of the record.
  std::optional<StatusStamp> status;
  std::uint32_t mode = 0;
  core::OrderedJson to_json() const;
};
core::OrderedJson to_json(const std::vector<VaultTreeNode>& nodes);
// The same array written straight as compact JSON text, byte for byte what
// dumping `to_json(nodes)` gives, without a value tree (a listing of a large
// folder); none when a text is not valid UTF-8, which only the tree's own
// dump reports.
std::optional<std::string> to_json_text(const std::vector<VaultTreeNode>& nodes);
// The same written into `buffer`'s storage (a kept reply buffer), whatever
// it held before.
std::optional<std::string> to_json_text(const std::vector<VaultTreeNode>& nodes,
                                        std::string buffer);
// A listed entry's object reference from parts kept elsewhere.
struct ListedObjectRef {
  std::string_view stable_id;
  std::optional<std::string_view> revision_hint;
};
// One element of that array appended to `out`, the node's path, name,
// revision hint and object reference given apart (a listing that keeps them
// in shared buffers); false when a text is not valid UTF-8.
bool append_json_text(std::string& out, const VaultTreeNode& node, std::string_view rel_path,
                      std::string_view name, std::optional<std::string_view> revision_hint,
                      std::optional<ListedObjectRef> object_ref);

// A listed entry as a walk over the vault takes it: the node's fields
// without its creation time, revision hint and object reference, which an
// unobserved listing of every folder would make only to drop.
struct ListedRow {
  std::string rel_path;
  std::string name;
  bool directory = false;
  bool symlink = false;
  std::optional<std::uint64_t> byte_size;
  std::optional<std::uint64_t> modified_ms;
  std::optional<StatusStamp> status;
  std::uint32_t mode = 0;
  friend bool operator==(const ListedRow&, const ListedRow&) = default;
};

enum class MoveFolderChildren { Present, Empty, Error };
std::string_view children_text(MoveFolderChildren children);

// One offered move destination.
struct VaultMoveFolder {
  std::string rel_path;
  std::string name;
  std::optional<std::uint64_t> created_ms;
  std::optional<std::uint64_t> modified_ms;
  MoveFolderChildren children = MoveFolderChildren::Empty;
  std::optional<std::string> error;
  core::OrderedJson to_json() const;
};
core::OrderedJson to_json(const std::vector<VaultMoveFolder>& folders);

}  // namespace ostrel::kb
