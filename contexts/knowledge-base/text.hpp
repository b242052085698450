#pragma once
// UTF-8 checks for names that come from the file system, which are bytes.
#include <string>
#include <string_view>

namespace ostrel::kb {

bool is_valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, so any byte string can be shown.
std::string lossy_utf8(std::string_view bytes);

}  // namespace ostrel::kb
