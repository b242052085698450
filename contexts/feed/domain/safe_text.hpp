#pragma once
// Feed-supplied text cleaned into plain text: tags removed, a small set of
// character references decoded once, white space collapsed.
#include <string>
#include <string_view>

namespace ostrel::feed {

std::string strip_markup(std::string_view text);
std::string safe_feed_text(std::string_view text);

}  // namespace ostrel::feed
