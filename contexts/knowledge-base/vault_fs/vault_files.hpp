#pragma once
// Small whole-file helpers over a vault scope for the store's own files
// (registry, journals, markers): bounded optional reads and atomic writes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contexts/knowledge-base/vault_fs/fd.hpp"

namespace ostrel::kb {

// Opens a file for reading without following links; none when it or a
// folder on the way is missing.
StoreResult<std::optional<FileFd>> open_if_present(const VaultScope& scope,
                                                   std::string_view rel_path, int extra_flags);

// The bytes of a regular file, none when it or its folder is missing.
// Over the budget: read-failed "{what} exceeds size budget".
StoreResult<std::optional<std::string>> read_at(const VaultScope& scope, std::string_view rel_path,
                                                std::uint64_t budget);

// Writes through a synced temporary file renamed over the target (parent
// folders created); the folder is synced afterwards.
StoreStatus write_file_atomic(const VaultScope& scope, std::string_view rel_path,
                              std::string_view bytes);

}  // namespace ostrel::kb
