#pragma once
// The agent host's part of the runtime bundle: the manifest's build version
// and target, then each runtime file, in table order, read without
// following a symbolic link and compared with the digest the manifest lists
// for it. Nothing is run before every file has passed.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace ostrel::desktop::agent {

inline constexpr std::string_view kRuntimeBuildVersion = "0.1.1";
// In the application-data folder: the agent runtime's files as last verified.
inline constexpr std::string_view kRuntimeRecordName = "runtime-verified-agent.json";

struct VerifiedRuntime {
  std::filesystem::path folder;  // canonical "runtime" folder
  bool optional_extensions = true;
  std::map<std::string, std::filesystem::path, std::less<>> files;
  std::string worker_bytes;  // the verified bytes of "worker.mjs"

  const std::filesystem::path& file(std::string_view name) const {
    return files.find(name)->second;
  }
};

// Errors: "bundle_unavailable", "bundle_invalid", "bundle_integrity",
// "resource_limit", "integrity_unavailable". With `remember_at`, the files
// that passed are remembered there and not read again while unchanged.
core::Result<VerifiedRuntime> verify_runtime(const std::filesystem::path& resource_dir,
                                             std::string_view target,
                                             const std::filesystem::path& remember_at = {});

// The value of an environment variable when it is an absolute path that
// exists (following symbolic links); otherwise none.
std::optional<std::filesystem::path> launch_environment(const char* value);

// "sha256:" and the 64-digit digest of the bytes.
core::Result<std::string> worker_digest(std::string_view bytes);

}  // namespace ostrel::desktop::agent
