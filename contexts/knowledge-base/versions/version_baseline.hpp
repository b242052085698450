#pragma once
// The store's save path keeps the content a document's first store write
// replaces as a "baseline" version, so the original is never lost.
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "contexts/knowledge-base/vault_fs/fd.hpp"

namespace ostrel::kb::versions {

using VersionWarnings = std::map<std::string, std::string, std::less<>>;

// When the document has no saved version and its current bytes (read from
// `parent`/`leaf` within 64 MiB) hash to `before_hash`, records them as its
// "baseline" version. Never fails: a failure sets the document's warning in
// `warnings`, a success clears it.
void establish_binary_version_baseline(const VaultScope& scope, const DirFd& parent,
                                       std::string_view leaf, std::string_view rel_path,
                                       std::string_view stable_id, std::string_view before_hash,
                                       VersionWarnings& warnings);

// The same for a caller that has just read the document's `current` bytes
// and matched them against the hash it replaces.
void establish_version_baseline_of(const VaultScope& scope, std::string_view stable_id,
                                   std::span<const std::uint8_t> current,
                                   VersionWarnings& warnings);

}  // namespace ostrel::kb::versions
