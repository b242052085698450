#pragma once
// Sign-out: the stored session is cleared here first, then the account
// service is asked to end it too.
#include <functional>

#include "apps/desktop/accounts/account_session.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop::accounts {

inline constexpr std::string_view kSignOutRemoteUnconfirmed = "sign_out_remote_unconfirmed";
inline constexpr std::string_view kSignInFormRequired = "native_sign_in_form_required";
inline constexpr std::string_view kAccountCenterRequired = "native_account_center_required";

// `done` gets the outcome on this thread or, once the session lock came
// free, on a pool thread.
void sign_out(AccountNative& native, std::function<void(core::Status<std::string>)> done);

}  // namespace ostrel::desktop::accounts
