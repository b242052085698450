#pragma once
// Web search: "search.probe" checks that a stored API key works,
// "search.dispatch" runs one search under a single-use grant checked by
// ControlledEgress. The key is read from the keychain for the length of one
// call and goes only into the request's Authorization header.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/native-host/error_code.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"
#include "platform/credentials/keychain.hpp"
#include "platform/network/controlled_egress.hpp"

namespace ostrel::native_host::native_search {

using core::Json;
using Outcome = core::Result<Json, ErrorCode>;

inline constexpr std::string_view kDefaultApiHost = "api.tavily.com";
inline constexpr std::string_view kTemplateVersion = "tavily-search/v1";
inline constexpr std::size_t kProbeQueryLimit = 128;
inline constexpr std::size_t kQueryLimit = 4096;
inline constexpr std::size_t kAnswerLimit = 262144;
inline constexpr std::size_t kOutputLimit = 65536;
inline constexpr std::chrono::seconds kRequestTime{20};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// How a search request travels. Failures: transport_unavailable, or
// resource_limit for an answer over its limit.
class SearchTransport {
 public:
  virtual ~SearchTransport() = default;
  virtual core::Result<HttpAnswer, ErrorCode> post(const std::string& url,
                                                   const std::vector<std::string>& headers,
                                                   const std::string& body) = 0;
};

// One pooled HTTPS client: no proxy, no redirect, HTTP/1.1, 20 s, public
// addresses only, checked for every connection opened (the hosts of
// OSTREL_TEST_CONNECT_TO aside), OSTREL_TEST_CA_FILE trusted.
std::unique_ptr<SearchTransport> curl_transport();

struct Service {
  std::string api_host = std::string(kDefaultApiHost);
  credentials::Keychain keychain;
  SearchTransport* transport;
  std::string endpoint() const { return "https://" + api_host + "/search"; }
};

Outcome probe(const Json& payload, const Service& service);
Outcome execute(const Json& payload, const std::string& host_generation,
                network::ControlledEgress& egress, const Service& service);

core::Result<std::string, ErrorCode> digest_query(std::string_view query);
core::Result<Json, ErrorCode> request(const Service& service, std::string_view query,
                                      std::string_view api_key, int result_count);
Outcome project_response(const Json& answer, bool require_results);

}  // namespace ostrel::native_host::native_search
