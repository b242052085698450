#pragma once
// The file kinds the reader opens, by extension (without the dot).
#include <string_view>

namespace ostrel::desktop {

// True when the ASCII lower-cased extension is a document, office, text,
// code, image, archive or media format the reader opens.
bool reader_supported_extension(std::string_view extension);

}  // namespace ostrel::desktop
