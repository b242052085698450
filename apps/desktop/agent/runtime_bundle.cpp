/*
 * Checks the agent's runtime folder against its manifest through the shared bundle verifier and
 * hands back the paths and worker bytes that passed. This part supplies the agent's own file
 * table, build version and rule for optional files. Two small helpers vet a path taken from the
 * environment and give bytes a prefixed digest.
 */
#include "apps/desktop/agent/runtime_bundle.hpp"

#include <sys/stat.h>

#include <array>

#include "platform/core/bundle_manifest.hpp"
#include "platform/core/digest.hpp"

namespace ostrel::desktop::agent {
namespace {

// The array size must match the list: with fewer names than 17 the rest would be empty names, and
// with more it does not compile.
constexpr std::array<std::string_view, 17> kRuntimeFiles = {
    "node",
    "package.json",
    "agent-host.mjs",
    "remote-package-manager.mjs",
    "official-distribution.json",
    "vesko-service.mjs",
    "craft-content-runtime.mjs",
    "craft-skia.node",
    "craft-font.otf",
    "craft-font-LICENSE",
    "craft-serif.otf",
    "craft-serif-LICENSE",
    "worker.mjs",
    "example-worker.mjs",
    "ostrel-native-host",
    "schema.sql",
    "edgeone-sdk-worker.mjs",
};

// Every name with this prefix is optional, fonts and licences included, so a new required file
// must not begin with "craft-".
bool optional_runtime_file(std::string_view name) { return name.starts_with("craft-"); }

}  // namespace

core::Result<VerifiedRuntime> verify_runtime(const std::filesystem::path& resource_dir,
                                             std::string_view target,
                                             const std::filesystem::path& remember_at) {
  // Joined with an empty path, "runtime" would be looked up relative to the working directory.
  if (resource_dir.empty()) return core::fail("bundle_unavailable");
  auto bundle = OSTREL_TRY(
      core::verify_bundle(resource_dir / "runtime", {.build_version = kRuntimeBuildVersion,
                                                     .target = target,
                                                     .files = kRuntimeFiles,
                                                     .optional_file = optional_runtime_file,
                                                     .keep = "worker.mjs",
                                                     .remember_at = remember_at}));
  VerifiedRuntime runtime;
  runtime.folder = std::move(bundle.folder);
  runtime.optional_extensions = bundle.optional_extensions;
  runtime.files = std::move(bundle.files);
  // Callers get the worker's bytes as they were verified and need not read the file again, when it
  // might have changed.
  runtime.worker_bytes = std::move(bundle.kept);
  return runtime;
}

std::optional<std::filesystem::path> launch_environment(const char* value) {
  if (!value) return std::nullopt;
  std::filesystem::path path(value);
  // A relative path would depend on the working directory, so it counts as unset, as does a path
  // that cannot be examined.
  if (!path.is_absolute()) return std::nullopt;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return path;
}

core::Result<std::string> worker_digest(std::string_view bytes) {
  auto digest = OSTREL_TRY(core::digest(bytes));
  return std::string(core::kContentHashPrefix) + digest;
}

}  // namespace ostrel::desktop::agent
