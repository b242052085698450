/*
 * Sends account requests to the service and renews the session's tokens along the way. An
 * authenticated call loads the session, sends its request under the access token and, on
 * kSessionExpired, trades the refresh token for a new pair and sends the request a second time.
 * The generation passed in is compared again before new tokens are saved and before an answer is
 * returned, so a session change during a network wait surfaces as kContextChanged.
 */
#include "apps/desktop/accounts/native_requests.hpp"

namespace ostrel::desktop::accounts {

// Other codes, kContextChanged among them, leave the tokens in place.
bool session_over(std::string_view code) {
  return code == kSessionRequired || code == kSessionExpired || code == kAccountNotEligible;
}

core::Result<core::OrderedJson> post(const core::OrderedJson& body, const AccountClient& client,
                                     const RuntimeConfig& configuration, std::string_view path,
                                     std::string_view bearer) {
  JsonRequest request;
  request.method = "POST";
  request.path = std::string(path);
  request.access_token = std::string(bearer);
  request.body = body;
  auto answer = request_json(client, configuration.api_base, request);
  // The request holds its own copy of the body, wiped here on success and failure alike; the
  // caller's original stays the caller's to wipe, as refresh does.
  wipe_json(*request.body);
  return answer;
}

core::Status<std::string> refresh(State& state, AccountNative& native,
                                  const RuntimeConfig& configuration, const AccountClient& client,
                                  std::uint64_t generation) {
  if (!state.tokens) return core::fail(std::string(kSessionRequired));
  core::OrderedJson body = core::OrderedJson::object();
  body["refresh_token"] = state.tokens->refresh_token;
  auto answer = post(body, client, configuration, "/v1/auth/refresh", "");
  wipe_json(body);
  if (!answer) return core::fail(std::move(answer).error());
  auto tokens = Tokens::from_json(*answer);
  wipe_json(*answer);
  // Comes before the answer is judged: tokens fetched for a session that has since changed must
  // not reach save, and the change is reported ahead of kInvalidResponse.
  OSTREL_TRY_VOID(native.current(generation));
  if (!tokens) return core::fail(std::string(kInvalidResponse));
  OSTREL_TRY_VOID(save(state, native, configuration, std::move(*tokens)));
  return native.current(generation);
}

core::Result<core::OrderedJson> authenticated(State& state, AccountNative& native,
                                              const RuntimeConfig& configuration,
                                              const AccountClient& client, std::string_view method,
                                              std::string_view path,
                                              const std::optional<core::OrderedJson>& body,
                                              const std::optional<std::string>& idempotency_key,
                                              std::uint64_t generation) {
  OSTREL_TRY_VOID(native.current(generation));
  OSTREL_TRY_VOID(load(state, native, configuration));
  if (!state.tokens) return core::fail(std::string(kSessionRequired));

  JsonRequest request;
  request.method = std::string(method);
  request.path = std::string(path);
  request.access_token = state.tokens->access_token;
  request.idempotency_key = idempotency_key;
  request.body = body;
  auto answer = request_json(client, configuration.api_base, request);
  if (!answer && answer.error() == kSessionExpired) {
    if (auto moved = native.current(generation); !moved) return core::fail(moved.error());
    if (auto renewed = refresh(state, native, configuration, client, generation); !renewed) {
      // A refused renewal ends the session and becomes kSessionRequired; other failures pass
      // through unchanged and keep the tokens.
      if (session_over(renewed.error())) {
        end_session(state, native);
        return core::fail(std::string(kSessionRequired));
      }
      return core::fail(std::move(renewed).error());
    }
    OSTREL_TRY_VOID(native.current(generation));
    if (!state.tokens) return core::fail(std::string(kSessionRequired));
    // Body and idempotency key are reused. A second kSessionExpired is not renewed again but ends
    // the session below.
    request.access_token = state.tokens->access_token;
    answer = request_json(client, configuration.api_base, request);
  }
  if (request.body) wipe_json(*request.body);
  // Precedes end_session so that a rejection of an older session's token cannot end the session
  // that replaced it.
  if (auto moved = native.current(generation); !moved) return core::fail(moved.error());
  if (!answer && session_over(answer.error())) end_session(state, native);
  return answer;
}

}  // namespace ostrel::desktop::accounts
