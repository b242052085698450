#pragma once
// Web-clip HTML reduced to an allowlist before it is stored: no script,
// style, iframe, object or embed (nor their content), no event-handler
// attributes, links only to http/https, images only from http/https or
// data:image/{jpeg,png,gif,webp}.
#include <string>
#include <string_view>

namespace ostrel::feed {

std::string sanitize_html(std::string_view html);

}  // namespace ostrel::feed
