#pragma once
// The account runtime configuration: which account service this build
// talks to (a build-time https base URL) and which account environment it
// serves, plus the rule that joins the base with an operation path. All of
// it is pure and rebuilt on every call; nothing is cached or changed.
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/network/url.hpp"

namespace ostrel::desktop::accounts {

inline constexpr std::string_view kAccountEnvironment = "production";
inline constexpr std::string_view kConfigurationInvalid = "account_configuration_invalid";

struct RuntimeConfig {
  network::Url api_base;
  std::string api_base_text;  // its serialisation, recorded with stored sessions
  std::string environment;
};

// The build's own API base setting.
std::string_view account_api_base_setting();

// The configuration of this build; "account_configuration_invalid" when the
// base is not an https URL with a host and without user name, password,
// query or fragment.
core::Result<RuntimeConfig> config();
// The same rules over another base text.
core::Result<RuntimeConfig> config_from(std::string_view api_base);

// True exactly when the configuration is valid and `expected` equals its
// environment byte for byte.
bool account_runtime_enabled(const std::optional<std::string>& expected);

// The base with its path replaced by the base path (trailing "/" removed)
// followed by the part of `path` before its first "?", and its query by the
// non-empty rest (none otherwise), both percent-encoded as URL setters do.
core::Result<network::Url> account_api_url(const network::Url& api_base, std::string_view path);

}  // namespace ostrel::desktop::accounts
