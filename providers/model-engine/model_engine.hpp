#pragma once
// `ModelEngine`: "model.open", "model.cancel" and "model.status". Open
// validates and journals a dispatch under one lock and returns at once; the
// provider call runs on the engine's stream loop (one thread driving every
// transfer, with blocking steps on a pool of their own) and ends every
// dispatch with exactly one "end" line, after its final journal state is
// written, whatever the network does.
//
// Lock order: the state lock and the client pool's lock are never held
// together; a dispatch's own state is touched on the loop thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"
#include "platform/network/system_proxy.hpp"
#include "providers/model-engine/model_code.hpp"
#include "providers/model-engine/output_queue.hpp"

namespace ostrel::credentials {
class Keychain;
}

namespace ostrel::models {

inline constexpr std::size_t kMaxActiveDispatches = 32;
inline constexpr std::chrono::milliseconds kEmitRetry{2};
inline constexpr std::size_t kMaxRefusalBody = 1'048'576;

// Access to the credential store: runs `action` with the secret of the
// handle. Failures: "protocol_error" for a handle the store refuses,
// "credential_unavailable" for a secret that is missing or unreadable.
class SecretPort {
 public:
  virtual ~SecretPort() = default;
  virtual core::Status<Code> with_secret(std::string_view handle,
                                         const std::function<void(std::string_view)>& action) = 0;
};

// The system keychain under the native host's credential service.
std::shared_ptr<SecretPort> keychain_secrets();
// Another store of the same service (the development store in tests).
std::shared_ptr<SecretPort> keychain_secrets(const credentials::Keychain& keychain);

// "Authorization: Bearer <secret>", or none when the secret cannot be a
// header value.
std::optional<std::string> bearer_header(std::string_view secret);

struct EngineOptions {
  std::string journal_path;
  LineSink sink;
  std::shared_ptr<SecretPort> secrets;
  std::shared_ptr<network::ProxySource> proxies;
  std::function<void()> fatal;           // default: exit status 3
  std::function<std::uint64_t()> clock;  // Unix milliseconds; default: the system clock
};

class ModelEngine {
 public:
  // "storage_unavailable" (journal) or "resource_limit" (threads).
  static core::Result<std::unique_ptr<ModelEngine>, Code> create(EngineOptions options);
  ~ModelEngine();
  ModelEngine(const ModelEngine&) = delete;
  ModelEngine& operator=(const ModelEngine&) = delete;

  core::Result<core::Json, Code> open(std::string_view request_id, std::string_view host_generation,
                                      const core::Json& payload);
  core::Result<core::Json, Code> control(std::string_view host_generation,
                                         const core::Json& payload, bool cancel);

  std::size_t active() const;

  struct Impl;

 private:
  explicit ModelEngine(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace ostrel::models
