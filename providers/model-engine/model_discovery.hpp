#pragma once
// "service.discover": the models a configured service offers, from one
// authenticated GET to its model-list endpoint (chosen from a built-in
// table), normalised, de-duplicated (first occurrence wins) and sorted by
// model id. Every failure is an error of the operation: no partial list.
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

inline constexpr std::size_t kMaxDiscoveryBody = 4'194'304;
inline constexpr std::size_t kMaxDiscoveredModels = 1'024;

// The model-list URL the snapshot names exactly.
std::optional<std::string> supported_discovery(const core::Json& snapshot);

// {"models": [...]} or "protocol_error" / "resource_limit".
core::Result<core::Json, Code> parse_models(std::string_view body);

class ModelDiscovery {
 public:
  ModelDiscovery(std::shared_ptr<SecretPort> secrets, std::shared_ptr<network::ProxySource> proxies)
      : secrets_(std::move(secrets)), proxies_(std::move(proxies)) {}

  core::Result<core::Json, Code> discover(const core::Json& payload);

 private:
  core::Result<core::Json, Code> execute(std::string_view secret, const std::string& url);
  std::shared_ptr<SecretPort> secrets_;
  std::shared_ptr<network::ProxySource> proxies_;
};

}  // namespace ostrel::models
