#pragma once
// VeskoProcess: one running extension runtime host (the bundle's node
// running vesko-host.mjs) and its frame channel on the child's standard
// input and output. launch() verifies every bundle file against the
// manifest's digests, starts the child with an empty environment, binds the
// owner channel and completes the handshake; call() sends one request and
// waits for its correlated response. A reader thread owns the child's
// output; when it stops (end of output or any frame it cannot accept),
// every pending call fails with "host_unavailable". Dropping the process
// kills and reaps the child and joins the reader.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/extension/runtime_protocol.hpp"
#include "apps/desktop/shell/runtime_target.hpp"
#include "platform/core/child_process.hpp"

namespace ostrel::desktop::extension {

// The bundle's "target": the platform this build runs on.
inline constexpr std::string_view kBundleTarget = kRuntimeTarget;
inline constexpr std::string_view kBundleVersion = "0.1.1";
inline constexpr std::string_view kAppDataScope = "ostrel.desktop.vesko";

// Answers an owner request of the host (operation, input).
using OwnerHandler = std::function<Result<Json>(const std::string& operation, const Json& input)>;
// Answers a "user-mcp." owner request with the bundle's native host and the
// runtime's user MCP data root.
using UserMcpHandler = std::function<Result<Json>(const std::filesystem::path& native_host,
                                                  const std::filesystem::path& data_root,
                                                  const std::string& operation, const Json& input)>;
inline constexpr std::string_view kUserMcpDataRoot = "user-mcp-data-v1";

// The installed remote packages' roots, as the runtime host receives them
// when the runtime folder lacks the optional extensions.
struct RemoteRoots {
  std::vector<std::string> source_roots;
  std::optional<std::string> press_source_root;
  std::vector<std::string> craft_source_roots;  // empty or exactly three
};

struct LaunchContext {
  std::filesystem::path resource_dir;  // holds "runtime"; empty: unresolved
  std::filesystem::path app_data_dir;  // holds "vesko-v1"; empty: unresolved
  std::string native_session;
  std::optional<std::string> account_environment;
  std::function<void(std::string_view stage)> mark;  // start-up marks; may be empty
  OwnerHandler owner;                 // empty: every owner request is "owner_unavailable"
  UserMcpHandler user_mcp;            // empty: "user-mcp." requests go to `owner`
  std::optional<RemoteRoots> remote;  // none: no remote packages
  // Test-only settings the child gets beside its own (with the test commands).
  std::vector<core::EnvironmentVariable> test_environment;
  // The wait for one operation's response (the protocol's table by default).
  std::function<std::chrono::milliseconds(std::string_view operation)> deadline;
};

class VeskoProcess {
 public:
  static Result<std::shared_ptr<VeskoProcess>> launch(const LaunchContext& context);
  ~VeskoProcess();
  VeskoProcess(const VeskoProcess&) = delete;
  VeskoProcess& operator=(const VeskoProcess&) = delete;

  Result<Json> call(const std::string& operation, Json input, const std::string& idempotency_key);
  // Kills the child and waits for it; errors (already gone) are ignored.
  void terminate();
  // True once the child has exited (and is reaped); a failed inquiry counts
  // as still running.
  bool exited();
  const std::string& host_epoch() const;
  int pid() const;
  // Calls waiting for a response (tests watch the slots drain).
  std::size_t pending_count() const;

  struct State;

 private:
  explicit VeskoProcess(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace ostrel::desktop::extension
