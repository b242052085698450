/*
 * Connects the model engine, the service probe and model discovery to the native host. The
 * engine's event lines go straight to the sink, while probes and discovery return their answers as
 * outcomes. Errors of all three pass through from_model, so callers see only the protocol's codes.
 */
#include "apps/native-host/model_wire.hpp"

#include <filesystem>

#include "providers/model-engine/dispatch_journal.hpp"
#include "providers/model-engine/model_discovery.hpp"
#include "providers/model-engine/service_probe.hpp"

namespace ostrel::native_host {

// The switch has no default, so a compiler that warns about unhandled enumerators points to a new
// code missing here. The return after it covers values outside the enumeration.
ErrorCode from_model(models::Code code) {
  using models::Code;
  switch (code) {
    case Code::protocol_error: return ErrorCode::protocol_error;
    case Code::resource_limit: return ErrorCode::resource_limit;
    case Code::scope_denied: return ErrorCode::scope_denied;
    case Code::protocol_conflict: return ErrorCode::protocol_conflict;
    case Code::command_conflict: return ErrorCode::command_conflict;
    case Code::storage_unavailable: return ErrorCode::storage_unavailable;
    case Code::credential_unavailable: return ErrorCode::credential_unavailable;
    case Code::transport_unavailable: return ErrorCode::transport_unavailable;
    case Code::probe_unsupported: return ErrorCode::probe_unsupported;
    case Code::discovery_unsupported: return ErrorCode::discovery_unsupported;
    case Code::provider_unavailable: return ErrorCode::provider_unavailable;
    // Codes of a running call: they travel in event lines, never as an
    // operation's answer.
    case Code::egress_unavailable:
    case Code::outcome_unknown:
    case Code::authentication_failed:
    case Code::provider_error:
    case Code::model_mismatch:
    case Code::cancelled: return ErrorCode::outcome_unknown;
  }
  return ErrorCode::outcome_unknown;
}

core::Result<std::unique_ptr<models::ModelEngine>, ErrorCode> start_model_engine(
    const std::string& db_root, Sink sink) {
  models::EngineOptions options;
  options.journal_path = (std::filesystem::path(db_root) / models::kDispatchJournalFile).string();
  // The callback holds the sink itself, not a reference to this function's parameter, which is
  // gone once the function returns.
  options.sink = [sink = std::move(sink)](std::string_view line) { sink->write_line(line); };
  auto engine = models::ModelEngine::create(std::move(options));
  if (!engine) return core::fail(from_model(engine.error()));
  return std::move(*engine);
}

dispatch::ServiceFn model_services() {
  auto secrets = models::keychain_secrets();
  auto proxies = network::system_proxy_source();
  auto probe = std::make_shared<models::ServiceProbe>(secrets, proxies);
  auto discovery = std::make_shared<models::ModelDiscovery>(secrets, proxies);
  // The function holds the probe and the discovery by shared pointer, so its copies use the same
  // two objects. Operations other than "service.probe" go to discovery, so only the two service
  // operations belong here.
  return [probe, discovery](const protocol::Request& request) -> dispatch::Outcome {
    auto answer = request.operation == "service.probe" ? probe->probe(request.payload)
                                                       : discovery->discover(request.payload);
    if (!answer) return core::fail(from_model(answer.error()));
    return std::move(*answer);
  };
}

}  // namespace ostrel::native_host
