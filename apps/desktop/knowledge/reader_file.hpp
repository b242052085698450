#pragma once
// What the vault owner offers the reader for files it opened by path: which
// vault (the deepest registered root) holds a file and where, the path text
// the reader shows for it, a rename through the vault's store so identity
// and search follow the file, and the annotation key of a vault document,
// given only while the document is still the version the reader annotated.
// Failures are plain codes; store errors stay inside.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "contexts/knowledge-base/vault_fs/scoped_file.hpp"

#include "apps/desktop/knowledge/open_vaults.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop::knowledge {

struct ReaderVaultLocation {
  std::string recent_id;
  std::string rel_path;  // "/"-separated
  friend bool operator==(const ReaderVaultLocation&, const ReaderVaultLocation&) = default;
};

// None for a file outside every vault; "storage_unavailable" when the
// vault list cannot be read, "reader_scope_denied" for a path the vault
// refuses (not UTF-8, private, reserved, or resolving elsewhere).
core::Result<std::optional<ReaderVaultLocation>> reader_file_location(
    OpenVaults& vaults, const std::filesystem::path& path);
// "{vault display name}/{relPath}"; "reader_scope_denied".
core::Result<std::string> reader_relative_path(OpenVaults& vaults,
                                               const ReaderVaultLocation& location);
// "reader_file_unavailable", "storage_unavailable", "reader_identity_missing",
// "reader_name_conflict" (the name is taken; nothing renamed) or
// "reader_file_changed" (the file is not what `expected` saw).
core::Status<> reader_rename_file(OpenVaults& vaults, const ReaderVaultLocation& location,
                                  std::string_view new_name,
                                  const std::optional<kb::FileIdentitySnapshot>& expected);

// "source_unavailable" when the vault or its root cannot be resolved;
// "annotation_scope_denied" when its store or the document's version
// cannot be read; "annotation_source_changed" when the version is not
// `expected_revision` (a "sha256:" content hash, or the revision token
// "{modified_ms}:{byte_size}").
core::Result<std::string> annotation_identity(OpenVaults& vaults, std::string_view recent_id,
                                              std::string_view stable_id,
                                              std::string_view expected_revision);

}  // namespace ostrel::desktop::knowledge
