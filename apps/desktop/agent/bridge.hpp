#pragma once
// Bridge: the supervisor of the one agent host process and the only way the
// rest of the desktop reaches it. launch() verifies the runtime bundle,
// settles the principal and a new generation in credential-stages.sqlite3,
// starts the bundle's node on agent-host.mjs with a cleared environment, and
// starts the reader thread that owns the host's output. exchange() sends one
// request line and waits for its reply. When the output ends or breaks the
// protocol, the reader fails every waiting request with "host_unavailable",
// kills and reaps the host, and releases what the host held; nothing starts
// it again.
//
// No GTK and no application object inside: what the bridge needs of the rest
// of the program comes in through BridgePorts.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/agent/handshake_gate.hpp"
#include "apps/desktop/ports/agent_host.hpp"
#include "platform/core/json_fwd.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop {
class AgentRuntime;
}

namespace ostrel::desktop::agent {

using core::Json;
template <class T>
using Result = core::Result<T, std::string>;

inline constexpr std::size_t kLineLimit = 33'554'432;  // bytes, both directions
inline constexpr std::size_t kPendingLimit = 256;
inline constexpr std::size_t kReadBuffer = 8192;
inline constexpr std::size_t kRequestThreadLimit = 64;
inline constexpr std::uint32_t kRpcWindowCalls = 60;
inline constexpr std::chrono::seconds kTabraOwnerAge{20};

// The longest a caller waits for the reply to a method.
std::chrono::milliseconds reply_timeout(std::string_view method);

// The document-task permits the host holds, and who is asking
// (ports/agent_host.hpp).
using desktop::HeldPermits;
using desktop::HostIdentity;

// Serves one host request (the record under its request key) and returns
// the reply's value or a failure reason. An empty service answers the kind's
// unavailability reason.
using HostService = std::function<Result<Json>(const Json& request, const HostIdentity& host)>;

struct HostServices {
  std::function<Result<Json>(const Json& request, HeldPermits& held)> tabra_permit;
  HostService conversion_pdf;
  HostService tabra_visual;
  HostService tabra_agent;
  HostService connector;
  HostService vesko;
  // Context owner requests; "tabra" ones run while the sources are open.
  HostService owner;
};

struct BridgePorts {
  // One valid event for the UI ("runvale:event"); its failure is ignored.
  std::function<void(const Json& event)> emit_event;
  // Releases every reader source held for the generation.
  std::function<void(const std::string& generation)> release_sources;
  // Releases one document-task permit still held at the end.
  std::function<void(const std::string& permit_id)> release_permit;
  HostServices services;
  std::size_t request_threads = kRequestThreadLimit;
  // Tests shorten the waits; the protocol's by default.
  std::function<std::chrono::milliseconds(std::string_view method)> reply_timeout;
  std::chrono::milliseconds gate_wait = kHandshakeWait;
};

// Press and craft roots of installed remote packages, when they are managed.
struct InstalledRemote {
  std::optional<std::string> press_runtime_root;
  std::optional<std::string> press_resources_digest;
  std::optional<std::string> craft_runtime_root;
};

struct LaunchOptions {
  std::filesystem::path resource_dir;  // holds "runtime"
  std::filesystem::path data_dir;      // the application-data directory
  std::string target;                  // the manifest's expected target
  // HOME and TMPDIR of the desktop's own environment (raw values).
  std::optional<std::string> home;
  std::optional<std::string> tmpdir;
  // Variables kept through the cleared environment (name, value).
  std::vector<std::pair<std::string, std::string>> kept_environment;
  std::optional<InstalledRemote> installed_remote;
};

class Bridge {
 public:
  // Errors: "bundle_unavailable", "bundle_invalid", "bundle_integrity",
  // "resource_limit", "integrity_unavailable", "storage_unavailable",
  // "random_unavailable", "host_unavailable".
  static Result<std::shared_ptr<Bridge>> launch(const LaunchOptions& options, BridgePorts ports);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Sends one request and waits for its reply: the result value, or a host
  // error text, "resource_limit", "host_unavailable", "outcome_unknown",
  // "protocol_error", "random_unavailable" or the handshake's error.
  Result<Json> exchange(const std::string& method, const Json& input, bool wait_for_handshake);

  // The start-up handshake; a failure stops the host.
  core::Status<std::string> initialize_startup();
  // Kills the host and waits for it; errors are ignored.
  void stop_child();
  // True while the process has not exited (a failed inquiry counts as exited).
  bool process_running();
  HandshakeGate& gate();

  // The agent_rpc window: at most 60 calls per window that opens at the
  // first call more than 1 s after the last window opened.
  core::Status<std::string> admit_rpc();
  void remove_credential_preview(const std::string& model_service_id);

  Result<Json> feed_effect_proof(const std::string& principal, const std::string& generation,
                                 const std::string& worker_digest, const std::string& effect_id,
                                 const std::string& action);
  core::Status<std::string> bind_remote_package(const std::string& package_id,
                                                const std::string& operation_id);
  core::Status<std::string> prepare_remote_package(const std::string& package_id,
                                                   const std::string& operation_id,
                                                   const InstalledRemote& installation);
  core::Status<std::string> invalidate_moved_knowledge_object(const std::string& root_ref,
                                                              const std::string& object_ref);
  // A user MCP server operation, as an owner request under this host's
  // principal, generation and worker digest, handed to the extension runtime
  // bridge; nothing is sent to the agent host. Returns the runtime's answer
  // or error unchanged.
  Result<Json> user_mcp_command(AgentRuntime& runtime, const std::string& operation,
                                const Json& input);

  const std::string& principal() const;
  const std::string& generation() const;
  const std::string& worker_digest() const;
  const std::filesystem::path& data_dir() const;
  pid_t pid() const;
  std::size_t pending_count();
  // The verified runtime file table (name to path).
  std::optional<std::filesystem::path> runtime_file(std::string_view name) const;

  struct State;

 private:
  explicit Bridge(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace ostrel::desktop::agent
