#pragma once
// The user MCP runner's own bundle check and the sandboxed launch of a user's
// stdio server. The server runs under bubblewrap in fresh namespaces (no
// network, no view of other processes), dies with its parent, stays in its
// caller's process group, and sees only
// the system's /usr, its pinned files (the command and every absolute-path
// argument, bound read-only) and its private instance directory, the one
// place it may write. The launch digest binds the definition to the digests
// of those pinned files, so a caller that repeats an earlier digest has the
// server refused once anything it runs has changed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::native_host::user_mcp {

using core::Json;
// Failures are the runner's "USER_MCP_..." codes.
template <class T>
using Coded = core::Result<T, std::string>;

inline constexpr std::uint64_t kBundleFileLimit = 268435456;  // 256 MiB
inline constexpr std::uint64_t kArgFileLimit = 4194304;       // 4 MiB
inline constexpr std::size_t kMaxArgs = 64;
inline constexpr std::size_t kMaxArgBytes = 4096;
inline constexpr std::string_view kSandboxTool = "/usr/bin/bwrap";
inline constexpr std::string_view kWorkerScript = "user-mcp-worker.mjs";

// The directory of the running executable.
Coded<std::string> bundle_directory();

// Codes a bundle check reports, so the connector runner can use its own.
struct BundleCodes {
  std::string unavailable, invalid, integrity;
  std::string file_unavailable, file_limit;
  std::string missing;  // a listed file that is not there
};

// Checks that each name in the bundle directory is a regular file (not a
// link) whose digest "manifest.json" lists; their paths.
Coded<std::vector<std::string>> check_bundle(const std::string& directory,
                                             const std::vector<std::string>& names,
                                             const BundleCodes& codes);

struct Resources {
  std::string node;
  std::string worker;
};
// "node" and "user-mcp-worker.mjs" of the bundle beside the executable
// (or in `directory` when given).
Coded<Resources> fixed_resources(std::optional<std::string> directory = std::nullopt);

// SHA-256 of a regular file of at most `limit` bytes, as 64 hex digits.
Coded<std::string> file_digest(const std::string& path, std::uint64_t limit,
                               const BundleCodes* codes = nullptr);

// The path in double quotes; refused when not UTF-8, relative, or holding a
// line feed, carriage return, double quote or backslash.
Coded<std::string> literal(std::string_view path);

struct Launch {
  Json description;  // {command, args, cwd, env}
  std::string digest;
};
// For a "stdio" server the launch and its digest; nothing for any other
// transport. `request` is the runner's request object.
Coded<std::optional<Launch>> launch(const Json& request);

// "sha256:" + the digest of {"definition", "pins"} in canonical JSON.
Coded<std::string> launch_digest(const Json& definition, const Json& pins);

}  // namespace ostrel::native_host::user_mcp
