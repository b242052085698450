#pragma once
// One asset (script, style sheet, image, font) that an HTML document shown
// in the reader refers to, read from beside that document: the locator is
// resolved inside the document's directory, every segment opened without
// following links, and the document must be unchanged before and after.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/core/result.hpp"

namespace ostrel::desktop {

inline constexpr std::uint64_t kPreviewAssetLimit = 2ULL * 1024 * 1024;
inline constexpr std::size_t kPreviewLocatorLimit = 4096;

struct PreviewAsset {
  std::vector<std::uint8_t> bytes;
  std::string mime;
  std::string revision_hint;  // the asset's own "{modified_ms}:{byte_size}"

  // {"bytes": [numbers], "mime", "revisionHint"}, streamed.
  std::string to_json_text() const;
};

// Errors are messages ("preview source changed", "preview asset exceeds 2
// MB", "preview asset is outside the authorized type or scope", ...).
core::Result<PreviewAsset> read_local_html_asset(const std::filesystem::path& html,
                                                 std::uint64_t expected_size,
                                                 std::uint64_t expected_modified_ms,
                                                 std::string_view locator);

}  // namespace ostrel::desktop
