/*
 * Carries out one HTTPS exchange with the account service and turns the answer into JSON or an
 * error code. request_json checks the path, builds headers and body, and passes them to exchange,
 * which reads the answer under a size limit and wipes what was sent. exchange reports only two
 * kinds of failure, and request_json maps these, the status and the body to the codes callers see.
 */
#include "apps/desktop/accounts/account_request.hpp"

#include "platform/credentials/secret.hpp"

namespace ostrel::desktop::accounts {
namespace {

// The bytes are overwritten before clear(), which alone only resets the length and leaves the
// token in the buffer.
void wipe_text(std::string& text) {
  credentials::wipe(text.data(), text.size());
  text.clear();
}

// Applies to the whole string, query included. Requiring the prefix and refusing ".." keeps a path
// under /v1/.
bool valid_path(std::string_view path) {
  return path.starts_with("/v1/") && path.find("..") == std::string_view::npos &&
         path.find('#') == std::string_view::npos;
}

std::optional<std::string> error_member(std::string_view body) {
  auto parsed = core::parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("error");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Each copy of a request owns its own token text, so each wipes it on its own.
JsonRequest::~JsonRequest() { wipe_text(access_token); }

// Gives the first match; the name is compared exactly, upper and lower case included.
std::optional<std::string> RawAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return std::nullopt;
}

core::Result<AccountClient> account_client(const RuntimeConfig& /*configuration*/) {
  network::HttpsClientOptions options;
  options.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeLimit);
  auto client = network::HttpsClient::build(std::move(options));
  if (!client) return core::fail(std::string(kNetworkUnavailable));
  return std::move(*client);
}

// The answer is complete or an error, never a cut-off body.
core::Result<RawAnswer, RawFailure> exchange(const AccountClient& client, RawRequest request) {
  network::HttpsRequest out;
  out.method = std::move(request.method);
  out.url = std::move(request.url);
  out.headers = std::move(request.headers);
  out.body = std::move(request.body);
  RawAnswer answer;
  // Tells a stop made by our own handlers from a failed transfer, since both end the exchange
  // early.
  bool too_large = false;
  network::HttpsHandler handler;
  handler.on_head = [&](const network::HttpsHead& head) {
    answer.status = head.status;
    answer.headers = head.headers;
    // Refuses on the announced length before any body is kept. The count in on_body is still
    // needed, as a length may be missing or not checked.
    if (request.check_declared_length && head.content_length &&
        *head.content_length > request.limit) {
      too_large = true;
      return false;
    }
    return true;
  };
  handler.on_body = [&](std::span<const char> piece) {
    // A body of exactly limit bytes passes; one byte more does not.
    if (answer.body.size() + piece.size() > request.limit) {
      too_large = true;
      return false;
    }
    answer.body.append(piece.data(), piece.size());
    return true;
  };
  auto done = client->exchange(out, handler);
  // Wiped before the result is looked at, so success and failure both pass through here.
  wipe_text(out.body);
  for (auto& header : out.headers) wipe_text(header);
  if (too_large) return std::unexpected(RawFailure::too_large);
  if (!done) return std::unexpected(RawFailure::unavailable);
  return answer;
}

core::Result<core::OrderedJson> request_json(const AccountClient& client,
                                             const network::Url& api_base,
                                             const JsonRequest& request) {
  if (!valid_path(request.path)) return core::fail(std::string(kInvalidOperation));
  auto url = account_api_url(api_base, request.path);
  if (!url) return core::fail(std::string(kServiceUnavailable));

  RawRequest raw;
  raw.method = request.method;
  raw.url = url->href();
  raw.headers.push_back("Authorization: Bearer " + request.access_token);
  raw.headers.emplace_back("Accept: application/json");
  if (request.idempotency_key)
    raw.headers.push_back("Idempotency-Key: " + *request.idempotency_key);
  if (request.body) {
    auto text = core::dump_compact(*request.body);
    if (!text) return core::fail(std::string(kInvalidOperation));
    raw.body = std::move(*text);
    raw.headers.emplace_back("Content-Type: application/json");
  }
  auto answer = exchange(client, std::move(raw));
  if (!answer) {
    return core::fail(std::string(answer.error() == RawFailure::too_large ? kResponseTooLarge
                                                                          : kServiceUnavailable));
  }
  // A success status is not enough: a body that is not JSON gives kInvalidResponse.
  if (answer->status >= 200 && answer->status <= 299) {
    auto value = core::parse_ordered_json(answer->body);
    if (!value) return core::fail(std::string(kInvalidResponse));
    return std::move(*value);
  }
  auto code = error_member(answer->body);
  // Only these two codes keep their own name on a 401; another code, or none, becomes
  // kSessionExpired.
  if (answer->status == 401) {
    if (code && (*code == "reauthentication_required" || *code == "invalid_credentials"))
      return core::fail(std::move(*code));
    return core::fail(std::string(kSessionExpired));
  }
  if (code) return core::fail(std::move(*code));
  // Reached when the body names no error: a 503 with an HTML page becomes "http_503".
  return core::fail("http_" + std::to_string(answer->status));
}

}  // namespace ostrel::desktop::accounts
