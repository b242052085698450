/*
 * Holds the table that ties each operation name to its schema versions, gate, queue and handler,
 * and decides from a row and the session whether a request may run. Lookup gives a row for any
 * name, so callers need no null check. Refusals come in two steps: frame_refusal compares schema
 * versions, then session_refusal asks for an open session and the features it settled. The
 * handlers read payload members without checking them, so a request must have passed
 * protocol::validate first.
 */
#include "apps/native-host/operation_table.hpp"

#include <array>

#include "apps/native-host/model_wire.hpp"
#include "providers/model-engine/model_engine.hpp"

namespace ostrel::native_host::operations {

namespace {

using protocol::Request;

std::unexpected<ErrorCode> code(ErrorCode c) { return std::unexpected(c); }

// An absent handle would give an empty string; validation has already required a UUID there.
std::string handle_of(const Request& r) { return r.payload.value("handle", std::string()); }

// Success echoes only the handle, so a stored secret never appears in an answer.
Outcome handle_answer(core::Status<ErrorCode> done, const std::string& handle) {
  if (!done) return code(done.error());
  return Json{{"handle", handle}};
}

Outcome model_answer(core::Result<Json, models::Code> answer) {
  if (!answer) return code(from_model(answer.error()));
  return std::move(*answer);
}

// Names must be unique, as find returns the first match. Rows with an empty handler are served
// elsewhere, so code that runs handlers must not expect a function in them. The version flags and
// the gate are separate tests: the flags are matched against the request's own schema, the gate
// against the session's.
const std::array kOperations{
    Operation{"handshake", true, true, Gate::handshake, Queue::handshake, {}},
    Operation{"bootstrap", true, true, Gate::session, Queue::storage,
              StorageHandler{[](storage::Database& engine, const Request& r) {
                return engine.bootstrap(r.payload);
              }}},
    Operation{"batch", true, true, Gate::session, Queue::storage,
              StorageHandler{[](storage::Database& engine, const Request& r) {
                return engine.batch(r.payload);
              }}},
    Operation{"query", true, true, Gate::session, Queue::storage,
              StorageHandler{[](storage::Database& engine, const Request& r) {
                // A compressed payload can be small on the wire and large once unpacked, so such a
                // query runs under an explicit budget.
                return r.storage_encoded ? engine.query_with_budget(r.payload, kEncodedQueryBudget)
                                         : engine.query(r.payload);
              }}},
    Operation{"operationStatus", true, true, Gate::session, Queue::storage,
              StorageHandler{[](storage::Database& engine, const Request& r) {
                // The lookup in the const payload needs operationId to be there as a string, which
                // check_payload ensures.
                return engine.operation_status(r.payload["operationId"].get<std::string>());
              }}},
    Operation{"credential.store", true, false, Gate::v1_session, Queue::credential,
              CredentialHandler{[](CredentialPort& store, const Request& r) {
                std::string handle = handle_of(r);
                return handle_answer(
                    store.store(handle, r.payload["secret"].get_ref<const std::string&>()), handle);
              }}},
    Operation{"credential.remove", true, true, Gate::session, Queue::credential,
              CredentialHandler{[](CredentialPort& store, const Request& r) {
                std::string handle = handle_of(r);
                return handle_answer(store.remove(handle), handle);
              }}},
    Operation{"credential.inspect", true, true, Gate::session, Queue::credential,
              CredentialHandler{[](CredentialPort& store, const Request& r) -> Outcome {
                // Asking about an unknown handle is not an error in itself: the answer carries the
                // exists flag, and only a failing store gives an error.
                std::string handle = handle_of(r);
                auto exists = store.inspect(handle);
                if (!exists) return code(exists.error());
                return Json{{"exists", *exists}, {"handle", handle}};
              }}},
    Operation{"model.open", false, true, Gate::v2_session, Queue::model,
              ModelHandler{
                  [](models::ModelEngine& engine, const Request& r, const std::string& generation) {
                    return model_answer(engine.open(r.request_id, generation, r.payload));
                  }}},
    Operation{"model.cancel", false, true, Gate::v2_session, Queue::model,
              ModelHandler{
                  [](models::ModelEngine& engine, const Request& r, const std::string& generation) {
                    // The last argument is the only difference between the two calls of control:
                    // true for model.cancel, false for model.status.
                    return model_answer(engine.control(generation, r.payload, true));
                  }}},
    Operation{"model.status", false, true, Gate::v2_session, Queue::model,
              ModelHandler{
                  [](models::ModelEngine& engine, const Request& r, const std::string& generation) {
                    return model_answer(engine.control(generation, r.payload, false));
                  }}},
    Operation{"search.probe", false, true, Gate::session, Queue::search, {}},
    Operation{"search.dispatch", false, true, Gate::session, Queue::search, {}},
    Operation{"service.probe", false, true, Gate::service_probe, Queue::service, {}},
    Operation{"service.discover", false, true, Gate::model_discovery, Queue::service, {}},
    Operation{"filesystem.effect", false, true, Gate::filesystem_effects, Queue::filesystem, {}},
};

// With both version flags false, protocol::validate refuses any name that ends up here.
const Operation kUnlisted{"", false, false, Gate::session, Queue::storage, {}};

}  // namespace

// The reference points into static storage and stays valid for the whole run.
const Operation& find(std::string_view name) {
  for (const Operation& operation : kOperations) {
    if (operation.name == name) return operation;
  }
  return kUnlisted;
}

// Looks only at schema versions. A repeated handshake of the accepted version passes; one of the
// other version is a conflict.
std::optional<ErrorCode> frame_refusal(const Operation& operation, const Request& request,
                                       const Session& session) {
  switch (operation.gate) {
    case Gate::handshake:
      if (session.open() && session.schema != request.schema_version)
        return ErrorCode::protocol_conflict;
      return std::nullopt;
    case Gate::v1_session:
      // Before a handshake the schema is empty, which is not v2, so the request passes here and
      // session_refusal turns it down.
      if (session.schema == protocol::kSchemaV2) return ErrorCode::unauthorized;
      return std::nullopt;
    case Gate::v2_session:
      // An empty schema differs from v2 too, so this gate also catches a request sent before the
      // handshake.
      if (session.schema != protocol::kSchemaV2) return ErrorCode::protocol_error;
      return std::nullopt;
    default: return std::nullopt;
  }
}

// The open test covers every gate, so a first handshake would be refused as well; this function is
// meant for the operations that follow it. A feature gate then fails unless the session has its
// flag set.
std::optional<ErrorCode> session_refusal(const Operation& operation, const Session& session) {
  if (!session.open()) return ErrorCode::protocol_error;
  switch (operation.gate) {
    case Gate::service_probe:
      if (!session.service_probe) return ErrorCode::probe_unsupported;
      return std::nullopt;
    case Gate::model_discovery:
      if (!session.model_discovery) return ErrorCode::discovery_unsupported;
      return std::nullopt;
    case Gate::filesystem_effects:
      if (!session.filesystem_effects) return ErrorCode::protocol_error;
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace ostrel::native_host::operations
