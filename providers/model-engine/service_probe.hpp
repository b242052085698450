#pragma once
// "service.probe": one authenticated GET to a fixed endpoint of a model
// service (balance, model list or key information), chosen from a built-in
// table the request can only select from, and an observation of whether
// the endpoint took the credential and answered in the expected shape.
// Everything after the request is formed is an observation, not an error.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"
#include "platform/network/system_proxy.hpp"
#include "providers/model-engine/model_code.hpp"
#include "providers/model-engine/model_engine.hpp"

namespace ostrel::models {

inline constexpr std::size_t kMaxProbeBody = 65'536;
inline constexpr std::chrono::seconds kServiceTimeout{10};

struct ProbeRow {
  std::string url;
  std::string endpoint_class;
  std::string validator;
};

// The table row the snapshot names exactly, with method "GET".
std::optional<ProbeRow> supported_probe(const core::Json& snapshot);

// 36 characters, hyphens at 8, 13, 18, 23, hexadecimal digits of either
// case, version 1 to 8 at 14, variant 8, 9, a, b (either case) at 19.
bool service_uuid(const core::Json& value);

bool validate_balance_body(std::string_view body);
bool validate_model_list_body(std::string_view body);
bool validate_openrouter_key_body(std::string_view body);

core::Json observation(std::string_view endpoint_class, std::string_view status,
                       std::optional<std::string_view> reason, std::size_t response_bytes);

class ServiceProbe {
 public:
  ServiceProbe(std::shared_ptr<SecretPort> secrets, std::shared_ptr<network::ProxySource> proxies)
      : secrets_(std::move(secrets)), proxies_(std::move(proxies)) {}

  // The observation record, or "protocol_error", "probe_unsupported",
  // "credential_unavailable", "transport_unavailable".
  core::Result<core::Json, Code> probe(const core::Json& payload);

 private:
  core::Result<core::Json, Code> execute(std::string_view secret, const ProbeRow& row);
  std::shared_ptr<SecretPort> secrets_;
  std::shared_ptr<network::ProxySource> proxies_;
};

}  // namespace ostrel::models
