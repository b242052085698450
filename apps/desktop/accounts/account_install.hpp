#pragma once
// The account commands: runtime check, session commands, the account API
// proxy, the native account flows and the avatar picker. Every one answers
// the "main" window only.
#include "apps/desktop/shell/installation.hpp"

namespace ostrel::desktop::accounts {

inline constexpr std::string_view kUnauthorized = "unauthorized";

core::Status<> install_accounts(Installation& installation);

}  // namespace ostrel::desktop::accounts
