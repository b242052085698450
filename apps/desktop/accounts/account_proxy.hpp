#pragma once
// The account API proxy: nine named profile and administration operations,
// each validated and turned into exactly one request under the native
// session. The UI never holds tokens and never builds URLs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/accounts/account_session.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop::accounts {

struct ApiRequest {
  std::string operation;
  core::Json params;  // null when absent
};

// An object {"operation", "params"?} (other keys ignored) or an array of
// one or two elements; the error describes the mismatch without values.
core::Result<ApiRequest> decode_api_request(const core::Json& value);

struct AccountOperation {
  std::string method;
  std::string path;
  std::optional<core::OrderedJson> body;
  std::optional<std::string> idempotency_key;
};

// Pure; "invalid_account_operation" whenever a rule fails.
core::Result<AccountOperation> account_operation(std::string_view operation,
                                                 const core::Json& params);
// The "command_id" member when it is identifier text.
core::Result<std::string> command_key(const core::Json& params);

// The whole call under the native session; `done` gets the result on this
// thread or, once the session lock came free, on a pool thread.
void resource(AccountNative& native, const ApiRequest& request,
              const std::optional<std::string>& expected_environment, JsonDone done);

}  // namespace ostrel::desktop::accounts
