#pragma once
// The name of a document's attachment folder. The attachment import creates
// folders with this function and the identity registry recognises them with
// it, so there is exactly one definition.
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::kb {

inline constexpr std::size_t kAttachmentStemScanChars = 120;
inline constexpr std::size_t kAttachmentStemMaxChars = 80;

// The last segment's name without its last extension (a leading dot alone
// is no extension); none for an empty name, "." or "..".
std::optional<std::string_view> path_file_stem(std::string_view path);

// The kept characters of the first 120 of `text` (letters, numbers, "_",
// "-"; a run of others becomes one "-" between kept ones), trimmed of "-",
// at most 80 characters; `fallback` when nothing is left.
std::string safe_stem(std::string_view text, std::string_view fallback);

// "attachments/{safe stem}-{stableId}".
std::string attachment_dir(std::string_view vault_path, std::string_view stable_id);

}  // namespace ostrel::kb
