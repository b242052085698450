#include "apps/desktop/agent/runtime_bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "platform/core/digest.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop::agent {
namespace {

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

core::Result<std::string> read_all(int fd) {
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return core::fail("bundle_invalid");
    if (got == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(got) >= core::kDigestInputLimit)
      return core::fail("resource_limit");
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

// The file's bytes, refused when it is a symbolic link or not a regular file.
core::Result<std::string> read_runtime_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode) || !S_ISREG(info.st_mode))
    return core::fail("bundle_invalid");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return core::fail("bundle_invalid");
  auto bytes = read_all(fd);
  ::close(fd);
  return bytes;
}

core::Result<std::string> read_manifest(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::fail("bundle_unavailable");
  auto bytes = read_all(fd);
  ::close(fd);
  if (!bytes) return core::fail("bundle_unavailable");
  return bytes;
}

bool exact_text(const core::Json& manifest, const char* key, std::string_view expected) {
  auto it = manifest.find(key);
  return it != manifest.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

}  // namespace

core::Result<VerifiedRuntime> verify_runtime(const std::filesystem::path& resource_dir,
                                             std::string_view target) {
  if (resource_dir.empty()) return core::fail("bundle_unavailable");
  std::error_code ec;
  VerifiedRuntime runtime;
  runtime.folder = std::filesystem::canonical(resource_dir / "runtime", ec);
  if (ec) return core::fail("bundle_unavailable");
  auto text = OSTREL_TRY(read_manifest(runtime.folder / "manifest.json"));
  auto manifest = core::parse_json(text);
  if (!manifest) return core::fail("bundle_invalid");
  if (!exact_text(*manifest, "buildVersion", kRuntimeBuildVersion) ||
      !exact_text(*manifest, "target", target))
    return core::fail("bundle_invalid");
  if (auto flag = manifest->find("optionalExtensionsBundled");
      flag != manifest->end() && flag->is_boolean())
    runtime.optional_extensions = flag->get<bool>();
  const core::Json* listed = nullptr;
  if (auto files = manifest->find("files"); files != manifest->end() && files->is_object())
    listed = &*files;
  for (std::string_view name : kRuntimeFiles) {
    if (!runtime.optional_extensions && name.starts_with("craft-")) continue;
    const auto path = runtime.folder / std::string(name);
    auto bytes = OSTREL_TRY(read_runtime_file(path));
    auto digest = OSTREL_TRY(core::digest(bytes));
    const core::Json* expected = nullptr;
    if (listed) {
      if (auto it = listed->find(name); it != listed->end() && it->is_string()) expected = &*it;
    }
    if (!expected || expected->get_ref<const std::string&>() != digest)
      return core::fail("bundle_integrity");
    if (name == "worker.mjs") runtime.worker_bytes = std::move(bytes);
    runtime.files.emplace(std::string(name), path);
  }
  return runtime;
}

std::optional<std::filesystem::path> launch_environment(const char* value) {
  if (!value) return std::nullopt;
  std::filesystem::path path(value);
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
