#include "platform/core/bundle_manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/digest.hpp"
#include "platform/core/json.hpp"

namespace ostrel::core {
namespace {

constexpr std::size_t kReadPiece = std::size_t{1} << 16;

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Reads `fd` to its end, each piece handed to `take`; "resource_limit" once
// the total reaches the digest limit, `unreadable` on a read error.
template <class Take>
Status<> read_pieces(int fd, const char* unreadable, Take take) {
  char buffer[kReadPiece];
  std::uint64_t total = 0;
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(unreadable);
    if (got == 0) return {};
    total += static_cast<std::uint64_t>(got);
    if (total >= kDigestInputLimit) return fail("resource_limit");
    take(std::string_view(buffer, static_cast<std::size_t>(got)));
  }
}

Result<std::string> read_manifest(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("bundle_unavailable");
  FdCloser closer{fd};
  std::string text;
  if (!read_pieces(fd, "bundle_unavailable", [&](std::string_view piece) { text += piece; }))
    return fail("bundle_unavailable");
  return text;
}

// The file's digest (and its bytes when `keep`), refused when it is a
// symbolic link or not a regular file.
Result<std::string> file_digest(const std::filesystem::path& path, std::string* keep) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode) || !S_ISREG(info.st_mode))
    return fail("bundle_invalid");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail("bundle_invalid");
  FdCloser closer{fd};
  Sha256 hash;
  OSTREL_TRY_VOID(read_pieces(fd, "bundle_invalid", [&](std::string_view piece) {
    hash.update(piece);
    if (keep) keep->append(piece);
  }));
  return hash.finish_hex();
}

bool exact_text(const Json& manifest, const char* key, std::string_view expected) {
  auto it = manifest.find(key);
  return it != manifest.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

}  // namespace

Result<VerifiedBundle> verify_bundle(const std::filesystem::path& folder, const BundleSpec& spec) {
  std::error_code ec;
  VerifiedBundle bundle;
  bundle.folder = std::filesystem::canonical(folder, ec);
  if (ec) return fail("bundle_unavailable");
  auto text = OSTREL_TRY(read_manifest(bundle.folder / "manifest.json"));
  auto manifest = parse_json(text);
  if (!manifest || !manifest->is_object() ||
      !exact_text(*manifest, "buildVersion", spec.build_version) ||
      !exact_text(*manifest, "target", spec.target))
    return fail("bundle_invalid");
  if (auto flag = manifest->find("optionalExtensionsBundled");
      flag != manifest->end() && flag->is_boolean())
    bundle.optional_extensions = flag->get<bool>();
  const Json* listed = nullptr;
  if (auto files = manifest->find("files"); files != manifest->end() && files->is_object())
    listed = &*files;
  for (std::string_view name : spec.files) {
    if (!bundle.optional_extensions && spec.optional_file && spec.optional_file(name)) continue;
    const auto path = bundle.folder / std::string(name);
    std::string* keep = !spec.keep.empty() && name == spec.keep ? &bundle.kept : nullptr;
    auto digest = OSTREL_TRY(file_digest(path, keep));
    const Json* expected = nullptr;
    if (listed) {
      if (auto it = listed->find(name); it != listed->end() && it->is_string()) expected = &*it;
    }
    if (!expected || expected->get_ref<const std::string&>() != digest)
      return fail("bundle_integrity");
    bundle.files.emplace(std::string(name), path);
  }
  return bundle;
}

}  // namespace ostrel::core
