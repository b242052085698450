/*
 * Checks search payloads, sends queries to the search endpoint over HTTPS and reduces the answers
 * to a small fixed shape. Both entry points run request and then project_response inside a
 * keychain callback, so the API key is in hand only while that callback runs. The probe reports a
 * failed search as data, while execute returns it as an error and first has the grant matched to
 * the query, host and endpoint and authorized by the egress. Sizes are bounded for the query, the
 * answer body, the result fields and the final output.
 */
#include "apps/native-host/native_search.hpp"

#include <string.h>

#include <span>

#include "platform/core/digest.hpp"
#include "platform/network/https_client.hpp"
#include "platform/network/public_address.hpp"

namespace ostrel::native_host::native_search {

namespace {

std::unexpected<ErrorCode> code(ErrorCode c) { return std::unexpected(c); }

// The explicit length 3 is needed because the set starts with NUL: built from the bare literal,
// the view would be empty and would match nothing.
bool valid_text(const Json& value, std::size_t limit = kQueryLimit) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return !text.empty() && text.size() <= limit &&
         text.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos;
}

bool canonical_uuid(const Json& value) {
  return value.is_string() && credentials::valid_handle(value.get<std::string>());
}

// The JSON library keeps a parsed non-negative integer as unsigned, but one built in code from a
// signed type stays signed, so both forms are accepted. -1 and 1.5 fail.
bool non_negative_integer(const Json& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// Words separated by single spaces, no white space at either end.
bool normal_spacing(const std::string& query) {
  // Rebuilds the query from its words and compares. "a b" passes; "a  b", "a\tb" and " a" are each
  // rebuilt differently and fail, as does a query of white space alone, which is rebuilt as an
  // empty string.
  std::string joined;
  std::size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < query.size()) {
    while (i < query.size() && space(query[i])) ++i;
    std::size_t start = i;
    while (i < query.size() && !space(query[i])) ++i;
    // After trailing white space no word follows, so start equals i and no separator may be added.
    if (i > start) {
      if (!joined.empty()) joined += ' ';
      joined.append(query, start, i - start);
    }
  }
  return joined == query;
}

// One pooled client for every search: connections are kept between
// requests, each new one checked at socket-open time like a fresh one. A
// body is never sent twice, as with a one-shot request.
class CurlTransport final : public SearchTransport {
 public:
  CurlTransport() {
    network::HttpsClientOptions options;
    options.retries = false;
    // A failed build leaves client_ empty; the object still exists and each post then answers
    // transport_unavailable.
    if (auto built = network::HttpsClient::build(options)) client_ = std::move(*built);
  }

  // The first header must be the one that carries the key, since that is the one wiped after the
  // exchange; the list must not be empty.
  core::Result<HttpAnswer, ErrorCode> post(const std::string& url,
                                           const std::vector<std::string>& headers,
                                           const std::string& body) override {
    if (!client_) return code(ErrorCode::transport_unavailable);
    network::HttpsRequest r;
    r.method = "POST";
    r.url = url;
    r.headers = headers;
    r.body = body;
    r.timeout = kRequestTime;
    // The hosts of the test connect-to setting are spared by the client.
    r.allow_address = network::public_address;
    // Every answer's body counts against the limit, whatever its status.
    HttpAnswer answer;
    // Shared by both handlers and read after the exchange, so that a stop caused by the size limit
    // can be told from a network failure.
    bool oversized = false;
    network::HttpsHandler handler;
    handler.on_head = [&](const network::HttpsHead& head) {
      answer.status = head.status;
      // A declared length over the limit stops the exchange before any body is kept. The length is
      // optional, so on_body has to count as well.
      oversized = head.content_length && *head.content_length > kAnswerLimit;
      return !oversized;
    };
    handler.on_body = [&](std::span<const char> bytes) {
      // Tested before the append, so the body never grows past kAnswerLimit: with 262000 bytes
      // held, a chunk of 200 would make 262200, over 262144, and is dropped whole.
      oversized = answer.body.size() + bytes.size() > kAnswerLimit;
      if (!oversized) answer.body.append(bytes.data(), bytes.size());
      return !oversized;
    };
    auto done = client_->exchange(r, handler);
    // r.headers is a copy of the caller's list, so the key in it is wiped here; request wipes its
    // own string.
    explicit_bzero(r.headers.front().data(), r.headers.front().size());
    // Must come before the test of done, or an oversized answer could be reported as
    // transport_unavailable.
    if (oversized) return code(ErrorCode::resource_limit);
    if (!done) return code(ErrorCode::transport_unavailable);
    return answer;
  }

 private:
  network::HttpsClientHandle client_;
};

}  // namespace

std::unique_ptr<SearchTransport> curl_transport() { return std::make_unique<CurlTransport>(); }

// Hashes the canonical JSON of an object with the single member "query", not the bare text.
// Whoever issues a grant must compute queryDigest over the same form, or execute answers
// scope_denied.
core::Result<std::string, ErrorCode> digest_query(std::string_view query) {
  auto text = core::canonical_json(Json{{"query", std::string(query)}});
  if (!text) return code(ErrorCode::protocol_error);
  auto hex = core::digest(*text);
  if (!hex) return code(ErrorCode::protocol_error);
  return *hex;
}

// Sends one search and returns the parsed answer without looking at its shape; project_response
// does that. It must be called while the keychain callback still holds api_key.
core::Result<Json, ErrorCode> request(const Service& service, std::string_view query,
                                      std::string_view api_key, int result_count) {
  if (query.empty() || query.size() > kQueryLimit || api_key.empty()) {
    return code(ErrorCode::protocol_error);
  }
  // The body is assembled as text; the query is the only part from outside, so it alone goes
  // through the JSON string escaping.
  std::string body =
      R"({"include_answer":false,"include_images":false,"include_raw_content":false,"max_results":)" +
      std::to_string(result_count) + R"(,"query":)";
  if (!core::append_json_string(body, query)) return code(ErrorCode::protocol_error);
  body += R"(,"search_depth":"basic"})";
  std::vector<std::string> headers = {"Authorization: Bearer " + std::string(api_key),
                                      "Content-Type: application/json"};
  auto answer = service.transport->post(service.endpoint(), headers, body);
  // Done before the first look at the answer, so that every return below leaves the header wiped.
  explicit_bzero(headers.front().data(), headers.front().size());
  if (!answer) return code(answer.error());
  // Kept apart from other refusals so that the probe can name a rejected key as the reason. Any
  // other status outside 200 to 299, such as 302 or 500, becomes endpoint_rejected.
  if (answer->status == 401 || answer->status == 403) return code(ErrorCode::authentication_failed);
  if (answer->status < 200 || answer->status > 299) return code(ErrorCode::endpoint_rejected);
  auto parsed = core::parse_json(answer->body);
  if (!parsed) return code(ErrorCode::response_invalid);
  return std::move(*parsed);
}

// Keeps only content, title and url of at most five results. One malformed result among those read
// fails the whole answer instead of being skipped.
Outcome project_response(const Json& answer, bool require_results) {
  if (!answer.is_object() || !answer.contains("results") || !answer["results"].is_array()) {
    return code(ErrorCode::response_invalid);
  }
  Json projected = Json::array();
  for (const Json& item : answer["results"]) {
    // Leaves the loop before the next item is checked, so a malformed sixth result does no harm to
    // the answer.
    if (projected.size() == 5) break;
    if (!item.is_object()) return code(ErrorCode::response_invalid);
    // The lookup on a const object needs the member to exist, hence the contains test and a null
    // pointer for an absent one.
    const Json* title = item.contains("title") ? &item["title"] : nullptr;
    const Json* url = item.contains("url") ? &item["url"] : nullptr;
    const Json* content = item.contains("content") ? &item["content"] : nullptr;
    // The null and type tests must stay ahead of the get_ref calls, which throw on a value that is
    // not a string. An empty content is accepted, an empty title is not.
    if (!title || !title->is_string() || title->get_ref<const std::string&>().empty() ||
        title->get_ref<const std::string&>().size() > 1024 || !url || !url->is_string() ||
        url->get_ref<const std::string&>().size() < 8 ||
        url->get_ref<const std::string&>().size() > 2048 ||
        !url->get_ref<const std::string&>().starts_with("https://") || !content ||
        !content->is_string() || content->get_ref<const std::string&>().size() > 16384) {
      return code(ErrorCode::response_invalid);
    }
    projected.push_back(Json{{"content", *content}, {"title", *title}, {"url", *url}});
  }
  // The probe demands at least one result as proof of a working key; execute accepts none and then
  // returns the output "[]" with a sourceCount of 0.
  if (require_results && projected.empty()) return code(ErrorCode::response_invalid);
  auto text = core::canonical_json(projected);
  if (!text) return code(ErrorCode::response_invalid);
  // Needed beside the limits on single fields: five contents of 16384 bytes already make 81920,
  // more than the 65536 allowed here.
  if (text->size() > kOutputLimit) return code(ErrorCode::resource_limit);
  // The output member is a string that holds JSON text, not a nested array.
  return Json{{"output", *text}, {"provider", "tavily"}, {"sourceCount", projected.size()}};
}

// Only a bad payload or a keychain failure comes back as an error. Once the key has been read, the
// outcome is an object with a status of "passed" or "failed".
Outcome probe(const Json& payload, const Service& service) {
  if (!payload.is_object() || payload.size() != 2 || !payload.contains("credentialRef") ||
      !payload.contains("query") || !canonical_uuid(payload["credentialRef"]) ||
      !payload["query"].is_string() || payload["query"].get_ref<const std::string&>().empty() ||
      payload["query"].get_ref<const std::string&>().size() > kProbeQueryLimit ||
      payload["query"].get_ref<const std::string&>().find('\0') != std::string::npos) {
    return code(ErrorCode::protocol_error);
  }
  auto done = service.keychain.with_secret(
      payload["credentialRef"].get<std::string>(), [&](std::string_view key) -> Json {
        auto answer = request(service, payload["query"].get<std::string>(), key, 1);
        // Transport failures, oversized answers and bodies that are not JSON all share the reason
        // "endpoint_rejected"; "response_invalid" is left for parsed answers that project_response
        // refuses.
        if (!answer) {
          return Json{{"reason", answer.error() == ErrorCode::authentication_failed
                                     ? "authentication_failed"
                                     : "endpoint_rejected"},
                      {"status", "failed"}};
        }
        if (!project_response(*answer, true)) {
          return Json{{"reason", "response_invalid"}, {"status", "failed"}};
        }
        return Json{{"reason", nullptr}, {"status", "passed"}};
      });
  if (!done) return code(from_credentials(done.error()));
  return std::move(*done);
}

// Runs in a fixed order: shape of the payload, digest of the query, remaining grant members,
// scope, egress verdict, and only then the keychain and the network.
Outcome execute(const Json& payload, const std::string& host_generation,
                network::ControlledEgress& egress, const Service& service) {
  static const char* const kGrantMembers[] = {
      "grantId",         "principalId",    "conversationId",  "runId",
      "effectId",        "policyRevision", "queryDigest",     "endpointTemplate",
      "templateVersion", "hostGeneration", "revocationEpoch", "expiresAtUnixSecs"};
  if (!payload.is_object() || payload.size() != 3 || !payload.contains("query") ||
      !payload.contains("credentialRef") || !payload.contains("grant")) {
    return code(ErrorCode::protocol_error);
  }
  const Json& query = payload["query"];
  const Json& g = payload["grant"];
  // The size of 12 together with the loop over kGrantMembers means the grant has exactly those
  // members, with no unknown extra.
  if (!query.is_string() || query.get_ref<const std::string&>().empty() ||
      query.get_ref<const std::string&>().size() > kQueryLimit ||
      query.get_ref<const std::string&>().find('\0') != std::string::npos ||
      !normal_spacing(query.get<std::string>()) || !canonical_uuid(payload["credentialRef"]) ||
      !g.is_object() || g.size() != 12) {
    return code(ErrorCode::protocol_error);
  }
  for (const char* member : kGrantMembers) {
    if (!g.contains(member)) return code(ErrorCode::protocol_error);
  }
  if (!valid_text(g["queryDigest"]) || !valid_text(g["grantId"]) || !canonical_uuid(g["grantId"])) {
    return code(ErrorCode::protocol_error);
  }
  auto digest = digest_query(query.get<std::string>());
  if (!digest) return code(digest.error());
  // A well-formed digest of another query is a matter of scope, not of protocol. This is decided
  // before the other members are checked, so it wins over an error in them.
  if (g["queryDigest"] != *digest) return code(ErrorCode::scope_denied);
  for (const char* member : {"principalId", "conversationId", "runId", "effectId", "policyRevision",
                             "endpointTemplate", "templateVersion", "hostGeneration"}) {
    if (!valid_text(g[member])) return code(ErrorCode::protocol_error);
  }
  // Both are read as uint64 below, where a negative number would turn into a huge one.
  if (!non_negative_integer(g["revocationEpoch"]) ||
      !non_negative_integer(g["expiresAtUnixSecs"])) {
    return code(ErrorCode::protocol_error);
  }
  if (g["hostGeneration"] != host_generation || g["endpointTemplate"] != service.endpoint() ||
      g["templateVersion"] != kTemplateVersion) {
    return code(ErrorCode::scope_denied);
  }
  // Both structs are filled by position, so the order here must follow their declarations; two
  // swapped strings would still compile.
  network::SearchQueryGrant grant{g["principalId"].get<std::string>(),
                                  g["conversationId"].get<std::string>(),
                                  g["runId"].get<std::string>(),
                                  g["effectId"].get<std::string>(),
                                  g["policyRevision"].get<std::string>(),
                                  g["queryDigest"].get<std::string>(),
                                  g["endpointTemplate"].get<std::string>(),
                                  g["templateVersion"].get<std::string>(),
                                  g["hostGeneration"].get<std::string>(),
                                  g["revocationEpoch"].get<std::uint64_t>(),
                                  g["expiresAtUnixSecs"].get<std::uint64_t>()};
  network::SearchRequest outgoing{grant.principal_id,
                                  grant.conversation_id,
                                  grant.run_id,
                                  grant.effect_id,
                                  grant.policy_revision,
                                  grant.query_digest,
                                  grant.template_version,
                                  grant.host_generation,
                                  service.endpoint(),
                                  std::nullopt,
                                  grant.revocation_epoch,
                                  2048,
                                  5};
  // Comes before with_secret, so a refused grant never causes the key to be read.
  auto verdict = egress.authorize(grant, outgoing);
  if (verdict == network::EgressVerdict::expired) return code(ErrorCode::grant_expired);
  if (verdict != network::EgressVerdict::authorized) return code(ErrorCode::scope_denied);
  auto done = service.keychain.with_secret(
      payload["credentialRef"].get<std::string>(), [&](std::string_view key) -> Outcome {
        auto answer = request(service, query.get<std::string>(), key, 5);
        if (!answer) return code(answer.error());
        return project_response(*answer, false);
      });
  // Two layers of failure: done itself fails when the keychain does, while a search error sits in
  // the Outcome inside it and is passed on by the last return.
  if (!done) return code(from_credentials(done.error()));
  return std::move(*done);
}

}  // namespace ostrel::native_host::native_search
