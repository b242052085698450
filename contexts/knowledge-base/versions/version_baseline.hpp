#pragma once
// The first saved version of a document: recorded just before its first
// overwrite so the original content is never lost.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "contexts/knowledge-base/vault_fs/fd.hpp"

namespace ostrel::kb::versions {

inline constexpr std::string_view kVersionsDir = ".ostrel/versions/by-id";
inline constexpr std::string_view kBaselineWarningPrefix = "初始版本记录失败（不影响正文保存）：";

// Path of a document's versions folder.
std::string versions_dir_of(std::string_view stable_id);

// When the document has no saved version and its current bytes (read from
// `parent`/`leaf` within 64 MiB) hash to `before_hash`, stores them as the
// first version. A failure only sets the document's warning in `warnings`.
void establish_binary_version_baseline(const VaultScope& scope, const DirFd& parent,
                                       std::string_view leaf, std::string_view rel_path,
                                       std::string_view stable_id, std::string_view before_hash,
                                       std::map<std::string, std::string, std::less<>>& warnings);

// The same for a caller that has just read the document's `current` bytes
// (within 64 MiB) and matched them against the hash it replaces.
void establish_version_baseline_of(const VaultScope& scope, std::string_view stable_id,
                                   std::span<const std::uint8_t> current,
                                   std::map<std::string, std::string, std::less<>>& warnings);

}  // namespace ostrel::kb::versions
