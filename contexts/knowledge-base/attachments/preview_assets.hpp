#pragma once
// Local assets of HTML previews: the scripts, styles, images and fonts a
// page names by relative address, served only inside the page's boundary
// (the vault, or a local page's own folder), only of 15 types, only regular
// files of at most 2 MiB, and only while the page is still the version the
// UI shows. Nothing is written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb {
class DocumentStore;
}

namespace ostrel::kb::preview_assets {

inline constexpr std::size_t kMaxLocatorBytes = 4096;
inline constexpr std::uint64_t kMaxAssetBytes = 2ull * 1024 * 1024;

struct PreviewAsset {
  std::vector<std::uint8_t> bytes;
  std::string revision_hint;
  std::string_view mime;
  // {bytes, mime, revisionHint}; bytes as an array of numbers.
  core::OrderedJson to_json() const;
};

StoreError denied();
std::optional<std::string_view> mime(std::string_view path);
StoreResult<std::string> normalize(std::string_view document_path, std::string_view locator);
StoreResult<PreviewAsset> read_asset(const VaultScope& scope, std::string_view asset_path,
                                     std::string_view mime);
StoreResult<PreviewAsset> read_preview_asset(DocumentStore& store, std::string_view stable_id,
                                             std::string_view source_version,
                                             std::string_view locator);
StoreResult<PreviewAsset> read_local_html_asset(std::string_view html_path,
                                                std::uint64_t expected_size,
                                                std::uint64_t expected_modified_ms,
                                                std::string_view locator);

}  // namespace ostrel::kb::preview_assets
