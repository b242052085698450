#pragma once
// The operations this host serves, each named once: the schema versions
// that list it, the gate it passes, the queue that serves it and the
// handler run there. The frame loop, the dispatcher's submit and enqueue,
// and the workers look a request up here rather than matching its name;
// the handshake's outcome is the one `Session` they all read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "apps/native-host/credential_port.hpp"
#include "apps/native-host/error_code.hpp"
#include "apps/native-host/protocol.hpp"
#include "platform/core/result.hpp"

namespace ostrel::models {
class ModelEngine;
}

namespace ostrel::native_host::operations {

using core::Json;
using Outcome = core::Result<Json, ErrorCode>;

// What a query whose payload arrived compressed may spend.
inline constexpr std::uint64_t kEncodedQueryBudget = 67108864;

// What the accepted handshake settled; the dispatcher keeps the one copy.
struct Session {
  std::string schema;  // the accepted handshake's schema version; empty before it
  bool service_probe = false;
  bool model_discovery = false;
  bool filesystem_effects = false;

  bool open() const { return !schema.empty(); }
};

enum class Gate {
  handshake,           // a handshake of another version than the accepted one conflicts
  v1_session,          // refused under a v2 handshake
  v2_session,          // needs a v2 handshake
  session,             // needs a handshake
  service_probe,       // needs a handshake that asked for the feature
  model_discovery,     // likewise
  filesystem_effects,  // likewise
};

enum class Queue {
  handshake,  // answered by the dispatcher at once
  model,      // answered by the frame loop on the model engine
  storage,
  credential,
  service,
  filesystem,
  search,  // the last three run the serving functions the host is given
};

using StorageHandler = storage::Outcome<Json> (*)(storage::Database&, const protocol::Request&);
using CredentialHandler = Outcome (*)(CredentialPort&, const protocol::Request&);
using ModelHandler = Outcome (*)(models::ModelEngine&, const protocol::Request&,
                                 const std::string& host_generation);
using Handler = std::variant<std::monostate, StorageHandler, CredentialHandler, ModelHandler>;

struct Operation {
  std::string_view name;
  bool v1 = false;  // listed under "runvale-native/v1"
  bool v2 = false;  // listed under "runvale-native/v2"
  Gate gate = Gate::session;
  Queue queue = Queue::storage;
  Handler handler;
};

// The row of `name`; a name the table lacks gets an unlisted row that needs
// a handshake and is refused by the storage worker.
const Operation& find(std::string_view name);

// A refusal the frame loop answers before the request is journaled.
std::optional<ErrorCode> frame_refusal(const Operation& operation, const protocol::Request& request,
                                       const Session& session);

// A refusal that is the journaled request's answer.
std::optional<ErrorCode> session_refusal(const Operation& operation, const Session& session);

}  // namespace ostrel::native_host::operations
