#pragma once
// The in-app account flows behind one command: sign-in and registration
// (with remembered passwords), verification codes, password and e-mail
// changes, password reset, profile and avatars. Each call runs under the
// session lock and keeps the native session in step with the answers;
// tokens never leave the program.
#include <optional>
#include <string>

#include "apps/desktop/accounts/account_session.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop::accounts {

inline constexpr std::string_view kVerificationRequired = "verification_required";

struct NativeAuthRequest {
  std::string operation;
  core::Json params;  // null when absent
};

// An object with "operation" (a string) and optional "params", no other key.
core::Result<NativeAuthRequest> decode_native_auth_request(const core::Json& value);

// `done` gets the result on whichever thread finished the operation: this
// one, or a pool thread once the session lock came free.
void native_auth(AccountNative& native, NativeAuthRequest request,
                 const std::optional<std::string>& expected_environment, JsonDone done);

}  // namespace ostrel::desktop::accounts
