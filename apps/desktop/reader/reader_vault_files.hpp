#pragma once
// Where a reader file lies among the registered vaults, and the two things
// the reader's file actions ask of a vault for it: the vault path text that
// "copy path" gives, and a rename through the vault's store, so that the
// document keeps its identity and its search entry follows the new name.
// Errors are the reader's codes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "contexts/knowledge-base/vault_fs/scoped_file.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop {

class VaultDocuments;

struct ReaderVaultLocation {
  std::string recent_id;
  std::string rel_path;  // "/" separators
  friend bool operator==(const ReaderVaultLocation&, const ReaderVaultLocation&) = default;
};

// The location in the vault whose root is deepest, or none. A path under a
// vault root that does not resolve to itself through the vault's path guard
// is "reader_scope_denied"; the vault list unreadable "storage_unavailable".
// Vaults whose root cannot be resolved are skipped.
core::Result<std::optional<ReaderVaultLocation>> reader_file_location(
    VaultDocuments& vaults, const std::filesystem::path& path);

// "{vault display name}/{rel path}"; any failure "reader_scope_denied".
core::Result<std::string> reader_relative_path(VaultDocuments& vaults,
                                               const ReaderVaultLocation& location);

// Renames the document at location to new_name (a leaf) while the file still
// matches snapshot: "reader_name_conflict" when the name is taken,
// "reader_file_changed" for any other refusal of the store,
// "reader_identity_missing" without a document identity,
// "reader_file_unavailable" when the store or the folder cannot be read,
// "storage_unavailable" for a poisoned store.
core::Status<> reader_rename_file(VaultDocuments& vaults, const ReaderVaultLocation& location,
                                  std::string_view new_name,
                                  const kb::FileIdentitySnapshot& snapshot);

}  // namespace ostrel::desktop
