#pragma once
// Requests to the account service: the client settings (https only, no
// redirect followed, 65 seconds per exchange) and the one JSON request
// routine with its size and error rules. One attempt per call, no retry;
// nothing here keeps state, so any number may run at once.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/desktop/accounts/account_config.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"
#include "platform/network/https_client.hpp"

namespace ostrel::desktop::accounts {

inline constexpr std::size_t kMaxAnswerBytes = 1'048'576;
inline constexpr std::chrono::seconds kRequestTimeLimit{65};

inline constexpr std::string_view kNetworkUnavailable = "account_network_unavailable";
inline constexpr std::string_view kInvalidOperation = "invalid_account_operation";
inline constexpr std::string_view kServiceUnavailable = "account_service_unavailable";
inline constexpr std::string_view kResponseTooLarge = "account_response_too_large";
inline constexpr std::string_view kInvalidResponse = "invalid_account_response";
inline constexpr std::string_view kSessionExpired = "session_expired";

using AccountClient = network::HttpsClientHandle;

// A new client for one operation; "account_network_unavailable" when it
// cannot be built.
core::Result<AccountClient> account_client(const RuntimeConfig& configuration);

struct JsonRequest {
  std::string method;
  std::string path;  // "/v1/..." with an optional "?query"
  std::string access_token;
  std::optional<std::string> idempotency_key;
  std::optional<core::OrderedJson> body;
  JsonRequest() = default;
  JsonRequest(const JsonRequest&) = default;
  JsonRequest(JsonRequest&&) noexcept = default;
  JsonRequest& operator=(const JsonRequest&) = default;
  JsonRequest& operator=(JsonRequest&&) noexcept = default;
  ~JsonRequest();  // wipes the token
};

// The answer as a JSON value, or its error code.
core::Result<core::OrderedJson> request_json(const AccountClient& client,
                                             const network::Url& api_base,
                                             const JsonRequest& request);

// A whole answer read under a size limit, for exchanges whose body is not
// JSON (avatars).
struct RawAnswer {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};
enum class RawFailure { unavailable, too_large };
struct RawRequest {
  std::string method;
  std::string url;
  std::vector<std::string> headers;  // wiped after the exchange: they carry tokens
  std::string body;
  std::size_t limit = kMaxAnswerBytes;
  bool check_declared_length = true;
};
core::Result<RawAnswer, RawFailure> exchange(const AccountClient& client, RawRequest request);

}  // namespace ostrel::desktop::accounts
