/*
 * Checks the runner's own bundle against its manifest, and turns a user's stdio server definition
 * into a bubblewrap command line plus a digest of what it will run. Both jobs hash files through
 * file_digest, which reports through whichever set of codes it is given. The first failure ends
 * the work and comes back as a code string. In launch the order matters: files are pinned and the
 * digest compared before a directory is created, and the sandbox arguments are put together last
 * from paths already resolved.
 */
#include "apps/native-host/user_mcp_launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "platform/core/digest.hpp"
#include "platform/core/text.hpp"

namespace ostrel::native_host::user_mcp {

namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> code(std::string_view c) { return std::unexpected(std::string(c)); }

const BundleCodes& mcp_codes() {
  // Filled by position, so the order must follow the fields of BundleCodes; they are all strings,
  // and a swap would still compile. The last entry, for a listed file that is absent, shares its
  // code with an invalid bundle.
  static const BundleCodes codes{"USER_MCP_BUNDLE_UNAVAILABLE", "USER_MCP_BUNDLE_INVALID",
                                 "USER_MCP_BUNDLE_INTEGRITY",   "USER_MCP_FILE_UNAVAILABLE",
                                 "USER_MCP_FILE_LIMIT",         "USER_MCP_BUNDLE_INVALID"};
  return codes;
}

// Resolves every link, "." and ".." through the file system, so it gives nothing for a path that
// does not exist.
std::optional<std::string> canonical(const std::string& path) {
  std::array<char, PATH_MAX> buffer{};
  if (::realpath(path.c_str(), buffer.data()) == nullptr) return std::nullopt;
  return std::string(buffer.data());
}

// Components of a path with repeated and trailing separators dropped.
std::vector<std::string> parts(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view name = path.substr(0, slash);
    // "/a//b/./c/" becomes a, b, c, while ".." stays a component and so never matches a resolved
    // path. The leading slash is lost too: "a/b" and "/a/b" compare equal, which is why launch
    // tests for the slash itself.
    if (!name.empty() && name != ".") out.emplace_back(name);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The instance id becomes a directory name under the data root; allowing hex digits alone keeps
// slashes and dots out of it.
bool hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (core::hex_value(c) < 0) return false;
  }
  return true;
}

// Creates a directory and its parents; it must then be itself, not a link.
Coded<std::string> own_directory(const std::string& path) {
  std::error_code ec;
  // A directory that already exists is no error, so an instance keeps its directory from one run
  // to the next.
  fs::create_directories(path, ec);
  if (ec) return code("USER_MCP_DATA_UNAVAILABLE");
  auto resolved = canonical(path);
  // If /data/x is a link to /other, the resolved parts are "other" against "data", "x", and the
  // path is refused.
  if (!resolved || parts(*resolved) != parts(path)) return code("USER_MCP_DATA_INVALID");
  return *resolved;
}

// System directories the server may read: /usr, and the top-level links
// into it that a merged-/usr system has.
void system_binds(Json& args) {
  args.push_back("--ro-bind");
  args.push_back("/usr");
  args.push_back("/usr");
  for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64"}) {
    // lstat, not stat: a link such as /bin must be seen as a link, to be made again inside the
    // sandbox instead of bound as a directory. Names the host lacks are skipped.
    struct stat st {};
    if (::lstat(top, &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      std::array<char, PATH_MAX> target{};
      // readlink adds no terminator, so the string is built from the returned length.
      ssize_t n = ::readlink(top, target.data(), target.size() - 1);
      if (n <= 0) continue;
      args.push_back("--symlink");
      args.push_back(std::string(target.data(), static_cast<std::size_t>(n)));
      args.push_back(top);
    } else if (S_ISDIR(st.st_mode)) {
      args.push_back("--ro-bind");
      args.push_back(top);
      args.push_back(top);
    }
  }
  for (const char* file : {"/etc/ld.so.cache", "/etc/ld.so.conf"}) {
    // The "-try" form lets the launch go on when the host has no such file.
    args.push_back("--ro-bind-try");
    args.push_back(file);
    args.push_back(file);
  }
}

// HOME, PATH and TMPDIR are set by launch itself. The others can make the loader, Python or Node
// load code that the pinned digests do not cover.
bool forbidden_env(std::string_view name) {
  return name == "HOME" || name == "PATH" || name == "TMPDIR" || name == "PYTHONPATH" ||
         name == "NODE_OPTIONS" || name.starts_with("DYLD_") || name.starts_with("LD_");
}

}  // namespace

Coded<std::string> bundle_directory() {
  auto exe = canonical("/proc/self/exe");
  // The plain "unavailable" is not a runner code; fixed_resources replaces it with its own.
  if (!exe) return code("unavailable");
  auto parent = fs::path(*exe).parent_path();
  if (parent.empty()) return code("unavailable");
  return parent.string();
}

Coded<std::string> file_digest(const std::string& path, std::uint64_t limit,
                               const BundleCodes* codes) {
  const BundleCodes& c = codes ? *codes : mcp_codes();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return code(c.file_unavailable);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asked of the open descriptor, so type and size belong to the very file that is read. Anything
  // but a regular file, a directory for instance, gets the limit code as well.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > limit) {
    return code(c.file_limit);
  }
  core::Sha256 sha;
  std::array<std::uint8_t, 1 << 16> chunk{};
  std::uint64_t total = 0;
  while (true) {
    ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return code(c.file_unavailable);
    }
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    // The file grew past its limit while being read.
    if (total > limit) return code(c.file_limit);
    sha.update(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(got)));
  }
  return sha.finish_hex();
}

Coded<std::vector<std::string>> check_bundle(const std::string& directory,
                                             const std::vector<std::string>& names,
                                             const BundleCodes& codes) {
  int fd = ::open((directory + "/manifest.json").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return code(codes.unavailable);
  std::string text;
  std::array<char, 65536> chunk{};
  bool failed = false;
  while (true) {
    ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Zero is the end of the file and a negative count a failure; the flag carries the
      // difference past the close.
      failed = got < 0;
      break;
    }
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (failed) return code(codes.unavailable);
  auto manifest = core::parse_json(text);
  if (!manifest) return code(codes.invalid);
  std::vector<std::string> paths;
  for (const std::string& name : names) {
    std::string path = directory + "/" + name;
    struct stat st {};
    // lstat keeps a link from passing as the file it points to: it is refused as invalid, while an
    // absent name has its own code.
    if (::lstat(path.c_str(), &st) != 0) return code(codes.missing);
    if (!S_ISREG(st.st_mode)) return code(codes.invalid);
    auto digest = file_digest(path, kBundleFileLimit, &codes);
    if (!digest) return code(digest.error());
    const Json* files =
        manifest->is_object() && manifest->contains("files") ? &manifest->at("files") : nullptr;
    // The tests run left to right, so the lookup by name happens only once the entry is known to
    // exist. The manifest holds bare hex digits here, without the prefix launch_digest adds.
    if (files == nullptr || !files->is_object() || !files->contains(name) ||
        !files->at(name).is_string() || files->at(name) != *digest) {
      return code(codes.integrity);
    }
    paths.push_back(std::move(path));
  }
  return paths;
}

Coded<Resources> fixed_resources(std::optional<std::string> directory) {
  if (!directory) {
    auto found = bundle_directory();
    if (!found) return code("USER_MCP_BUNDLE_UNAVAILABLE");
    directory = *found;
  }
  // The paths come back in the order of the names, and the return below relies on that: node
  // first, worker second.
  auto paths = check_bundle(*directory, {"node", std::string(kWorkerScript)}, mcp_codes());
  if (!paths) return code(paths.error());
  return Resources{(*paths)[0], (*paths)[1]};
}

Coded<std::string> literal(std::string_view path) {
  if (!core::is_valid_utf8(path) || !path.starts_with('/') ||
      path.find_first_of("\n\r\"\\") != std::string_view::npos) {
    return code("USER_MCP_PATH_INVALID");
  }
  return "\"" + std::string(path) + "\"";
}

Coded<std::string> launch_digest(const Json& definition, const Json& pins) {
  // Canonical JSON makes the digest independent of the order in which the definition's members
  // were written.
  auto text = core::canonical_json(Json{{"definition", definition}, {"pins", pins}});
  if (!text) return code("USER_MCP_CONFIGURATION_INVALID");
  return std::string(core::kContentHashPrefix) + core::digest(*text).value_or("");
}

Coded<std::optional<Launch>> launch(const Json& request) {
  // Read without a check for presence, as are dataRoot and instanceId below: the caller must pass
  // a request that has these members.
  const Json& definition = request["execution"]["definition"];
  if (!definition.contains("transport") || definition["transport"] != "stdio") {
    // Another transport is a success with nothing to launch, not an error.
    return std::optional<Launch>();
  }
  struct stat st {};
  if (::stat(std::string(kSandboxTool).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return code("USER_MCP_ISOLATION_UNAVAILABLE");
  }
  const Json* command = definition.contains("command") ? &definition["command"] : nullptr;
  if (command == nullptr || !command->is_string() ||
      !command->get_ref<const std::string&>().starts_with('/')) {
    return code("USER_MCP_COMMAND_INVALID");
  }
  auto program = canonical(command->get<std::string>());
  if (!program) return code("USER_MCP_COMMAND_INVALID");
  const Json* args = definition.contains("args") ? &definition["args"] : nullptr;
  if (args == nullptr || !args->is_array() || args->size() > kMaxArgs) {
    return code("USER_MCP_COMMAND_INVALID");
  }
  // The program's digest comes first, then one for each absolute-path argument in order; reads
  // holds the matching paths. With arguments "-u" and "/srv/a.py" both lists have two entries.
  // Reordering the pins would change every launch digest.
  Json pins = Json::array();
  auto pinned = file_digest(*program, kBundleFileLimit);
  if (!pinned) return code(pinned.error());
  pins.push_back(*pinned);
  std::vector<std::string> reads = {*program};
  for (const Json& arg : *args) {
    if (!arg.is_string()) return code("USER_MCP_COMMAND_INVALID");
    const std::string& text = arg.get_ref<const std::string&>();
    // A program receives its arguments as C strings, so a NUL would cut this one short.
    if (text.size() > kMaxArgBytes || text.find('\0') != std::string::npos) {
      return code("USER_MCP_COMMAND_INVALID");
    }
    // Only arguments that begin with a slash are pinned and bound. Each must be a regular file
    // within the smaller limit, so a directory here refuses the launch.
    if (!text.starts_with('/')) continue;
    auto path = canonical(text);
    if (!path) return code("USER_MCP_ARG_PATH_INVALID");
    auto digest = file_digest(*path, kArgFileLimit);
    if (!digest) return code(digest.error());
    pins.push_back(*digest);
    reads.push_back(*path);
  }
  auto digest = launch_digest(definition, pins);
  if (!digest) return code(digest.error());
  // Without an earlier digest the launch goes ahead, and the one just computed is returned for the
  // caller to repeat later.
  if (request.contains("launchDigest") && request["launchDigest"].is_string() &&
      request["launchDigest"] != *digest) {
    return code("USER_MCP_EXECUTABLE_CHANGED");
  }

  const Json& data_root = request["dataRoot"];
  const Json& instance_id = request["instanceId"];
  if (!data_root.is_string() || !instance_id.is_string()) return code("USER_MCP_DATA_INVALID");
  const std::string& root = data_root.get_ref<const std::string&>();
  auto root_canonical = canonical(root);
  if (!root_canonical) return code("USER_MCP_DATA_UNAVAILABLE");
  // The root must already be in resolved form: one reached through a link is refused, while a
  // trailing slash does no harm.
  if (!root.starts_with('/') || parts(root) != parts(*root_canonical) ||
      !hex64(instance_id.get_ref<const std::string&>())) {
    return code("USER_MCP_DATA_INVALID");
  }
  auto instance = own_directory(*root_canonical + "/" + instance_id.get<std::string>());
  if (!instance) return code(instance.error());
  // New directories take their mode from the umask, and an old one may have had its mode changed,
  // so it is set on each launch. The tmp directory lies inside and is shielded by this one.
  if (::chmod(instance->c_str(), 0700) != 0) return code("USER_MCP_DATA_UNAVAILABLE");
  auto tmp = own_directory(*instance + "/tmp");
  if (!tmp) return code(tmp.error());

  for (const std::string& path : reads) {
    // Only the refusal matters here: the quoted text is dropped, and the sandbox gets the plain
    // paths.
    if (auto quoted = literal(path); !quoted) return code(quoted.error());
  }
  if (auto quoted = literal(*instance); !quoted) return code(quoted.error());

  Json env = Json::object();
  if (definition.contains("env") && definition["env"].is_object()) {
    for (auto it = definition["env"].begin(); it != definition["env"].end(); ++it) {
      // One reserved name or non-string value refuses the whole launch instead of being left out.
      if (forbidden_env(it.key()) || !it->is_string()) return code("USER_MCP_ENV_INVALID");
      env[it.key()] = *it;
    }
  }
  env["HOME"] = *instance;
  env["TMPDIR"] = *tmp;
  env["PATH"] = "/usr/bin:/bin";

  // No new session: the server stays in the runner's process group, so the
  // runner's group kill reaches it. The runner starts us with no
  // controlling terminal, so none is within the server's reach either.
  // Every capability goes, whoever runs us: a server that kept them (as
  // root, or as the owner of its user namespace) could remount its
  // read-only binds writable and change the host's files through them.
  Json sandbox = Json::array({"--unshare-all", "--die-with-parent", "--cap-drop", "ALL", "--proc",
                              "/proc", "--dev", "/dev"});
  // Bubblewrap mounts in the order given, so /usr must be in place before a pinned file beneath it
  // is bound.
  system_binds(sandbox);
  for (const std::string& path : reads) {
    for (const char* word : {"--ro-bind", path.c_str(), path.c_str()}) sandbox.push_back(word);
  }
  // The one host directory bound writable. It keeps its host path inside the sandbox, so HOME and
  // TMPDIR hold there too.
  for (const std::string& word :
       {std::string("--bind"), *instance, *instance, std::string("--chdir"), *instance}) {
    sandbox.push_back(word);
  }
  // Ends bubblewrap's own options; what follows is the server's command line, even where an
  // argument looks like an option.
  sandbox.push_back("--");
  sandbox.push_back(*program);
  for (const Json& arg : *args) sandbox.push_back(arg);

  // The command is the sandbox tool; the user's program appears only among its arguments.
  Launch result{Json{{"args", std::move(sandbox)},
                     {"command", std::string(kSandboxTool)},
                     {"cwd", *instance},
                     {"env", std::move(env)}},
                std::move(*digest)};
  return std::optional<Launch>(std::move(result));
}

}  // namespace ostrel::native_host::user_mcp
