/*
 * Finds the directories the program depends on: its read-only resources, located from the running
 * executable, and its data directory, chosen from the environment with the password database as
 * last resort. Computing the data path touches no directory; ensure_app_data_dir does that
 * afterwards and creates what is missing.
 */
#include "apps/desktop/shell/app_paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ostrel::desktop {
namespace {

// Applies only to directories created here; existing ones keep their mode.
constexpr mode_t kPrivateDirMode = 0700;

std::optional<std::string> home_from_passwd() {
  struct passwd* entry = getpwuid(getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0') return std::nullopt;
  // Copied at once, since getpwuid may reuse its storage on the next call.
  return std::string(entry->pw_dir);
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // A variable set to an empty string counts as unset, so callers may read the first character of
  // a result.
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

std::filesystem::path resource_dir_for(const std::filesystem::path& program) {
  std::error_code ec;
  // /opt/x/bin/app gives /opt/x/lib/ostrel/resources. The weak form accepts a path whose last
  // parts do not exist, so a result does not prove that the directory is there.
  auto dir = std::filesystem::weakly_canonical(
      program.parent_path() / ".." / "lib" / "ostrel" / "resources", ec);
  return ec ? std::filesystem::path() : dir;
}

std::filesystem::path resource_dir() {
  // The kernel's record of the executable is its real path, so a program
  // started through a link (a package's /usr/bin link into /opt) still
  // finds the resources beside the file it really is.
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return resource_dir_for(self);
}

core::Result<std::filesystem::path> app_data_dir_path(const EnvLookup& env) {
  if (auto explicit_dir = env("OSTREL_APP_DATA_DIR")) return std::filesystem::path(*explicit_dir);
  // A relative XDG_DATA_HOME is invalid and ignored, as the XDG rules say.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && xdg->starts_with('/')) {
    return std::filesystem::path(*xdg) / kAppIdentifier;
  }
  auto home = env("HOME");
  if (!home) home = home_from_passwd();
  if (!home) return core::fail("cannot resolve the application-data directory: no home directory");
  return std::filesystem::path(*home) / ".local" / "share" / kAppIdentifier;
}

core::Result<std::filesystem::path> ensure_app_data_dir(const EnvLookup& env) {
  auto path = app_data_dir_path(env);
  if (!path) return path;
  std::vector<std::filesystem::path> missing;
  // Climbs from the target to the nearest existing directory, collecting what is missing: with
  // only /home/u present, /home/u/.local/share/app yields three entries, deepest first. A relative
  // path ends the loop when its parent becomes empty.
  for (auto p = *path; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return core::fail("application-data path is not a directory: " + p.string());
      }
      break;
    }
    if (errno == ENOTDIR) {
      return core::fail("application-data path is not a directory: " + p.string());
    }
    if (errno != ENOENT) {
      return core::fail("cannot inspect application-data path " + p.string() + ": " +
                        std::strerror(errno));
    }
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // Walked backwards, because mkdir needs the parent to exist.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted: another process may have created the directory since the check, and a
    // path with a trailing slash is listed twice, with and without it.
    if (::mkdir(it->c_str(), kPrivateDirMode) != 0 && errno != EEXIST) {
      return core::fail("cannot create application-data directory " + it->string() + ": " +
                        std::strerror(errno));
    }
  }
  return path;
}

}  // namespace ostrel::desktop
