#pragma once
// The three calls every native account operation makes to the account
// service, all with the session lock held by the caller: a plain POST, the
// token refresh, and a call under the session's access token that renews
// the token once when the service says it has expired and clears a session
// the service rejects.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/accounts/account_request.hpp"
#include "apps/desktop/accounts/account_session.hpp"

namespace ostrel::desktop::accounts {

inline constexpr std::string_view kAccountNotEligible = "account_not_eligible";

// One POST with the given bearer token ("" for none) and no idempotency key.
core::Result<core::OrderedJson> post(const core::OrderedJson& body, const AccountClient& client,
                                     const RuntimeConfig& configuration, std::string_view path,
                                     std::string_view bearer);

core::Status<std::string> refresh(State& state, AccountNative& native,
                                  const RuntimeConfig& configuration, const AccountClient& client,
                                  std::uint64_t generation);

core::Result<core::OrderedJson> authenticated(State& state, AccountNative& native,
                                              const RuntimeConfig& configuration,
                                              const AccountClient& client, std::string_view method,
                                              std::string_view path,
                                              const std::optional<core::OrderedJson>& body,
                                              const std::optional<std::string>& idempotency_key,
                                              std::uint64_t generation);

// Whether a code ends the session.
bool session_over(std::string_view code);

}  // namespace ostrel::desktop::accounts
