#pragma once
// Remote extension packages: the state directory, the runs of the remote
// package manager (the runtime folder's node running
// remote-package-manager.mjs, once per operation) and the verified list of
// installed packages, InstalledRemote.
//
// Every run re-verifies the runtime files it uses against the runtime
// manifest, runs the manager with an emptied environment, drains both of
// its output streams to their ends and is bounded: "resolve" at start-up
// and every verb but "install" by a wall-clock limit, "install" by how long
// it may go without a sign of progress. A run past its bound is killed with
// its process group. The state directory is private (0700, ours); a state
// directory open to others or owned by someone else is refused.
//
// Errors are the "remote_" codes, or the manager's own UPPER_SNAKE code
// from its last "REMOTE_ERROR " line.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/child_process.hpp"
#include "platform/core/guarded.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop::extension {

using RemoteError = std::string;
template <class T>
using RemoteResult = core::Result<T, RemoteError>;

inline constexpr std::string_view kRemoteStateDir = "vesko-remote-v1";
inline constexpr std::size_t kManagerOutputLimit = 32768;
inline constexpr std::size_t kManagerErrorLimit = 65536;
inline constexpr std::size_t kDiagnosticLimit = 4096;
inline constexpr std::size_t kResolvedPackageLimit = 32;
inline constexpr std::size_t kSourceRootLimit = 32;
inline constexpr std::size_t kPackageIdLimit = 128;
inline constexpr std::size_t kVersionLimit = 80;
inline constexpr std::size_t kErrorCodeLimit = 80;
// Test-only: "<resolve ms>,<run ms>,<idle ms>" in place of the bounds below.
inline constexpr const char* kRemoteTimeoutsVariable = "OSTREL_TEST_REMOTE_TIMEOUTS_MS";

struct RemoteTimeouts {
  std::chrono::milliseconds resolve{10'000};  // the start-up "resolve"
  std::chrono::milliseconds run{60'000};      // every verb but "install"
  std::chrono::milliseconds idle{120'000};    // "install" without progress
};
// The defaults, or the test-only setting when it is set and well formed.
RemoteTimeouts remote_timeouts_from_environment();

struct InstalledRemote {
  std::vector<std::filesystem::path> source_roots;
  std::vector<std::filesystem::path> craft_source_roots;
  std::optional<std::filesystem::path> press_source_root;
  std::optional<std::string> press_resources_digest;
  std::optional<std::filesystem::path> craft_runtime_root;
  std::set<std::string> package_ids;
  friend bool operator==(const InstalledRemote&, const InstalledRemote&) = default;
};

// The application's record, managed for its life; readers clone it.
struct InstalledRemoteState {
  core::Guarded<InstalledRemote> value;
};

// What a manager run needs of the application.
struct RemoteContext {
  std::filesystem::path resource_dir;               // holds "runtime"; empty: none
  std::filesystem::path app_data_dir;               // empty: none
  std::shared_ptr<InstalledRemoteState> installed;  // none: not managed
  RemoteTimeouts timeouts;
  // Variables kept through the emptied environment (name, value): the
  // test-only connect-to and CA settings when they are set.
  std::vector<core::EnvironmentVariable> kept_environment;
  // Sends one "vesko-remote-progress" payload to every window.
  std::function<void(const core::OrderedJson& payload)> progress;
};

// The kept variables of this process's environment.
std::vector<core::EnvironmentVariable> remote_kept_environment();

bool valid_package_id(std::string_view id);
bool valid_version(std::string_view version);

// The canonical state root, created 0700 if missing, ours and private.
RemoteResult<std::filesystem::path> state_root(const std::filesystem::path& app_data_dir);
RemoteResult<std::filesystem::path> child_path(const std::filesystem::path& state_root,
                                               const std::filesystem::path& directory,
                                               const std::filesystem::path& relative);
RemoteResult<InstalledRemote> read_resolved(const core::Json& list,
                                            const std::filesystem::path& state_root);

struct ManagerArgs {
  std::optional<std::string> package_id;
  std::optional<std::string> version;
  std::optional<std::string> mirror;
};
RemoteResult<core::Json> manager_request(const RemoteContext& context, std::string_view verb,
                                         const ManagerArgs& args = {});

// Never fails: trouble is one line on standard error and an empty record.
InstalledRemote resolve_at_startup(const RemoteContext& context);

// The progress reader's judgement of one error-stream line.
struct ProgressLine {
  enum class Kind { progress, phase, ignored, diagnostic } kind = Kind::diagnostic;
  std::string phase;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
};
ProgressLine classify_progress_line(std::string_view line);

// The error code of a failed run: the last "REMOTE_ERROR " line's usable
// code, else "remote_manager_unavailable".
std::string failed_run_code(std::string_view error_stream);

// Creates the running install's cancel file; nothing when none runs.
core::Status<RemoteError> cancel_remote_install();
// The registered cancel file (tests watch a run register and clear it).
std::optional<std::filesystem::path> active_cancel_file();

}  // namespace ostrel::desktop::extension
