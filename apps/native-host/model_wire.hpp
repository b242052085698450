#pragma once
// The model engine, probes and discovery as the native host serves them:
// their codes as the protocol's error codes, and the engine's start.
#include <memory>
#include <string>

#include "apps/native-host/dispatch.hpp"
#include "apps/native-host/error_code.hpp"
#include "apps/native-host/output_sink.hpp"
#include "platform/core/result.hpp"
#include "providers/model-engine/model_code.hpp"
#include "providers/model-engine/model_engine.hpp"

namespace ostrel::native_host {

ErrorCode from_model(models::Code code);

// The engine on `model-dispatch.sqlite3` in the database root, writing its
// event lines through the sink; the code every model operation answers
// when it cannot start.
core::Result<std::unique_ptr<models::ModelEngine>, ErrorCode> start_model_engine(
    const std::string& db_root, Sink sink);

// The service worker's "service.probe" and "service.discover" on the
// system keychain and the system proxy.
dispatch::ServiceFn model_services();

}  // namespace ostrel::native_host
