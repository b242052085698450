#pragma once
// The name of a document's attachment folder. The attachment import creates
// folders with this function and the identity registry recognises them with
// it, so there is exactly one definition.
#include <string>
#include <string_view>

namespace ostrel::kb {

inline constexpr std::size_t kAttachmentStemScanChars = 120;
inline constexpr std::size_t kAttachmentStemMaxChars = 80;

// "attachments/{safe stem}-{stableId}".
std::string attachment_dir(std::string_view vault_path, std::string_view stable_id);

}  // namespace ostrel::kb
