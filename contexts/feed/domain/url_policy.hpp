#pragma once
// Which feed addresses are acceptable and which IP addresses may be
// contacted.
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/network/url.hpp"

namespace ostrel::feed::url_policy {

// The parsed URL, or "feed_url_invalid" / "feed_private_address".
core::Result<network::Url> validate_url(std::string_view text);
bool public_ip(const network::IpAddress& address);
// An absolute http or https URL (entry links are kept only in this form).
bool is_web_link(std::string_view text);

}  // namespace ostrel::feed::url_policy
