#pragma once
// Shared by the store benchmarks: vaults of plain notes in folders, made once
// per shape and removed at exit, and a port that counts the registry's
// writes (renames onto its live name), its log appends (opens of the log for
// appending) and every sync (fsync and fdatasync).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>

#include "contexts/knowledge-base/vault_fs/sys_port.hpp"

namespace ostrel::kb::bench {

inline std::string folder_name(int i) { return "folder-" + std::to_string(i); }

// `folders` folders named by folder_name, each with `per_folder` notes of
// `note_bytes` bytes whose first 16 bytes differ from every other note's.
// Made once per (prefix, folders, per_folder); `after_made` runs once on a
// vault just made.
template <class AfterMade>
const std::string& note_vault(const std::string& prefix, int folders, int per_folder,
                              std::size_t note_bytes, AfterMade after_made) {
  using Shape = std::tuple<std::string, int, int>;
  static std::map<Shape, std::string> made;
  const Shape shape{prefix, folders, per_folder};
  if (auto it = made.find(shape); it != made.end()) return it->second;
  std::string root = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(root.data())) std::abort();
  std::string body(note_bytes, 'n');
  for (int f = 0; f < folders; ++f) {
    const std::string folder = root + "/" + folder_name(f);
    std::filesystem::create_directories(folder);
    for (int i = 0; i < per_folder; ++i) {
      body.replace(0, 16, std::to_string(1'000'000'000'000'000 + f * 1'000'000 + i));
      const std::string path = folder + "/note-" + std::to_string(i) + ".md";
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size()))
        std::abort();
      ::close(fd);
    }
  }
  after_made(root);
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ec;
      for (const auto& [key, path] : made) std::filesystem::remove_all(path, ec);
    });
    return true;
  }();
  (void)cleanup;
  return made.emplace(shape, std::move(root)).first->second;
}

struct RegistryWriteCounter final : SysPort {
  std::atomic<long> registry_writes{0};
  std::atomic<long> log_appends{0};
  std::atomic<long> syncs{0};
  int openat(int dir, const char* name, int flags, mode_t mode) override {
    if (std::strcmp(name, "registry-journal") == 0 && (flags & O_APPEND) != 0) ++log_appends;
    return SysPort::openat(dir, name, flags, mode);
  }
  int renameat(int from_dir, const char* from, int to_dir, const char* to) override {
    if (std::strcmp(to, "objectref-registry.json") == 0) ++registry_writes;
    return SysPort::renameat(from_dir, from, to_dir, to);
  }
  int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                unsigned flags) override {
    if (std::strcmp(to, "objectref-registry.json") == 0) ++registry_writes;
    return SysPort::renameat2(from_dir, from, to_dir, to, flags);
  }
  int fsync(int fd) override {
    ++syncs;
    return SysPort::fsync(fd);
  }
  int fdatasync(int fd) override {
    ++syncs;
    return SysPort::fdatasync(fd);
  }
};

}  // namespace ostrel::kb::bench
