#pragma once
// Rename and move of documents (by stable id) and folders (by path) inside
// one vault. Everything is checked before the disk changes; the change is one
// rename that never replaces an entry; then identities, the navigation order
// and the property audit follow. Bookkeeping that fails after the rename
// never undoes it: registry failures are dropped (the next listing carries
// the identity by its fingerprint), the others become the receipt's notice.
#include <optional>
#include <string>
#include <string_view>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb {

struct Held;
struct FileIdentitySnapshot;

struct RenameReceipt {
  std::optional<std::string> properties_notice;        // key left out when absent
  std::optional<VaultDocumentObjectRefV1> object_ref;  // null for a folder
  std::string previous_rel_path;
  std::string rel_path;
  core::OrderedJson to_json() const;
};

struct MoveReceipt {
  std::optional<std::string> properties_notice;
  std::optional<VaultDocumentObjectRefV1> object_ref;
  std::string previous_rel_path;
  std::string rel_path;
  core::OrderedJson to_json() const;
};

inline constexpr std::string_view kIntoItself = "cannot move a directory into itself";

// `expected`, when given, is what the caller last saw of the file: a file
// changed since is refused (write-failed "source changed before rename").
StoreResult<RenameReceipt> rename_document_at(Held& held, std::string_view stable_id,
                                              std::string_view new_name,
                                              const FileIdentitySnapshot* expected);
StoreResult<RenameReceipt> rename_folder_at(Held& held, std::string_view rel_path,
                                            std::string_view new_name);
StoreResult<MoveReceipt> move_document_to(Held& held, std::string_view stable_id,
                                          std::optional<std::string_view> destination);
StoreResult<MoveReceipt> move_folder_to(Held& held, std::string_view rel_path,
                                        std::optional<std::string_view> destination);

}  // namespace ostrel::kb
