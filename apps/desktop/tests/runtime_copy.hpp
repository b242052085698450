#pragma once
// Copies of the build's runtime folder for tests and benchmarks that need one
// of their own: a host script replaced, the optional files left out, or a
// manifest to break. Without gtest, so the benchmarks can use it too.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/digest.hpp"
#include "platform/core/json.hpp"
#include "platform/webview/backend_module.hpp"

namespace ostrel::desktop::testing {

#ifdef OSTREL_DESKTOP_EXE
// The built program's GTK backend module: the build tree lays out bin/ and
// lib/ostrel/ as an install does.
inline std::filesystem::path built_backend_module() {
  return std::filesystem::path(OSTREL_DESKTOP_EXE).parent_path().parent_path() / "lib" / "ostrel" /
         webview::kGtkBackendModuleFile;
}

// <root>/bin/ostrel-desktop and, unless `with_backend` is false, the backend
// module it loads for a window in <root>/lib/ostrel (hard links where the
// file system allows, else copies). Returns the program's path.
inline std::filesystem::path link_program(const std::filesystem::path& root,
                                          bool with_backend = true) {
  namespace fs = std::filesystem;
  auto link = [](const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to);
  };
  link(OSTREL_DESKTOP_EXE, root / "bin" / "ostrel-desktop");
  if (with_backend && fs::exists(built_backend_module()))
    link(built_backend_module(), root / "lib" / "ostrel" / webview::kGtkBackendModuleFile);
  return root / "bin" / "ostrel-desktop";
}
#endif

// Hex SHA-256 of a file's bytes, as a runtime manifest lists them.
inline std::string file_sha256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  core::Sha256 sha;
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
    sha.update(std::string_view(buffer, static_cast<std::size_t>(in.gcount())));
  return sha.finish_hex();
}

#ifdef OSTREL_RESOURCE_DIR
// The build's resource folder: the runtime folder beside the built program,
// laid out as an install lays it out.
inline const std::filesystem::path kBuildResourceDir = OSTREL_RESOURCE_DIR;

// The optional files of the runtime folder: the press and craft extensions
// and the craft runtime's files (the agent host's own craft module stays).
inline bool optional_runtime_file(std::string_view name) {
  return name.starts_with("press/") || name.starts_with("craft/") || name.starts_with("craft-");
}

// <root>/resources/runtime: a copy of the build's runtime folder (its two
// programs hard-linked where the file system allows), with each of
// `replace` (name, file) put in place of the named file and its digest
// updated in the manifest. Without `optional` the optional files stay out
// and the manifest says so. Returns <root>/resources.
inline std::filesystem::path copy_runtime_folder(
    const std::filesystem::path& root,
    const std::vector<std::pair<std::string, std::filesystem::path>>& replace = {},
    bool optional = true) {
  namespace fs = std::filesystem;
  const fs::path from = kBuildResourceDir / "runtime";
  const fs::path to = root / "resources" / "runtime";
  fs::remove_all(to);
  fs::create_directories(to);
  core::Json manifest = core::Json::parse(std::ifstream(from / "manifest.json"));
  core::Json files = core::Json::object();
  for (auto& [name, digest] : manifest["files"].items()) {
    if (!optional && optional_runtime_file(name)) continue;
    fs::create_directories((to / name).parent_path());
    std::error_code ec;
    if (name == "node" || name == "ostrel-native-host")
      fs::create_hard_link(from / name, to / name, ec);
    if (ec || !fs::exists(to / name)) fs::copy_file(from / name, to / name);
    files[name] = digest;
  }
  for (const auto& [name, file] : replace) {
    fs::remove(to / name);
    fs::copy_file(file, to / name);
    files[name] = file_sha256(to / name);
  }
  manifest["files"] = std::move(files);
  manifest["optionalExtensionsBundled"] = optional;
  std::ofstream(to / "manifest.json", std::ios::trunc) << manifest.dump(2) << '\n';
  return root / "resources";
}
#endif

}  // namespace ostrel::desktop::testing
