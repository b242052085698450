#pragma once
// The file-system effect tools of "filesystem.effect": bounded listing,
// glob and grep under one granted root, creation of new files, and the
// conversion tools (fs_conversion.hpp).
//
// Every path is opened one name at a time relative to an already opened
// directory, never following a symbolic link, so a rename racing a call
// cannot lead it outside the root. Refused names (".git", ".env", the
// host's own databases...) are refused in paths and left out of walks;
// credential names (".aws", ".netrc", ".env.production"...) are left out of
// walks and refused to writes, as is a vault's app-private data
// (platform/core/protected_names.hpp). No file is ever replaced. Each call
// opens and closes its own descriptors.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/native-host/error_code.hpp"
#include "apps/native-host/fs_glob.hpp"
#include "platform/core/checked_open.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::native_host::native_fs {

using core::Json;
using Outcome = core::Result<Json, ErrorCode>;

inline constexpr std::size_t kWriteLimit = 1048576;
// The temporary sibling a "write@1" file is written under first.
inline constexpr std::string_view kWriteTempPrefix = ".ostrel-write-";
inline constexpr std::size_t kDirectoryNames = 4096;
inline constexpr std::size_t kWalkEntries = 4096;
inline constexpr std::size_t kGrepLines = 4096;
inline constexpr std::size_t kOutputBudget = 65536;
inline constexpr std::uint64_t kReadLimit = 16777216;
inline constexpr std::string_view kTruncatedHint =
    "Result truncated at the search budget; narrow the path or pattern for complete results.";

// An owned descriptor, closed with its owner.
using Fd = core::UniqueFd;

// The system calls through which created files are written, replaceable so
// tests can make them fail.
struct WriteCalls {
  ssize_t (*write)(int, const void*, std::size_t);
  int (*fsync)(int);
};
WriteCalls& write_calls();

// When a call's answer is no longer awaited (the dispatcher has answered for
// it): a walk checks it between entries and files and every kDeadlineStride
// bytes it reads, and ends with "outcome_unknown" once it has passed, so one
// call over a huge tree cannot hold the worker for minutes.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr std::size_t kDeadlineStride = 4 * 1048576;
inline bool past(Deadline deadline) { return std::chrono::steady_clock::now() >= deadline; }

// The operation: decodes the payload and runs the tool it names.
Outcome execute(const Json& payload, Deadline deadline = Deadline::max());

struct Root {
  std::string path;  // rebuilt from the opened names
  Fd fd;
};
// Opens `root` name by name from "/" (directories only, no links, no
// protected names, not "/" itself).
core::Result<Root, ErrorCode> root_fd(std::string_view root);
// The names of `path` below `root_path`.
core::Result<std::vector<std::string>, ErrorCode> relative_parts(std::string_view root_path,
                                                                 std::string_view path);
bool is_protected(std::string_view name);
// Whether a tool may create a file or folder at the root's `names`: not in
// a credential folder or file, nor in a vault's app-private data (names
// under ".ostrel" or beginning ".ostrel-"), whatever the caller was let do.
bool may_write(std::string_view root_path, const std::vector<std::string>& names);

core::Result<Fd, ErrorCode> open_dir_at(int directory, std::string_view name);
core::Result<Fd, ErrorCode> open_regular(int directory, std::string_view name);
// The name's bytes, refused when they hold a NUL.
core::Result<std::string, ErrorCode> cstring(std::string_view name);

// Pushes the directory's ".gitignore" as a layer when it holds a rule.
void push_ignore_layer(int directory, const std::string& prefix, std::vector<IgnoreLayer>& layers);

struct WalkEntry {
  std::string path;  // root-relative
  bool directory = false;
};
core::Status<ErrorCode> collect(int directory, const std::string& prefix, bool recursive,
                                std::vector<WalkEntry>& entries, std::vector<IgnoreLayer>& layers,
                                bool& truncated, Deadline deadline = Deadline::max(),
                                std::string_view root_path = {});

// "list@1", "glob@1" and "grep@1" (tool is the toolVersion text).
Outcome enumerate(std::string_view root, std::string_view path, std::string_view tool,
                  const Json* pattern, Deadline deadline = Deadline::max());

// Appends `piece` if it fits the output budget, else its longest prefix
// that ends on a character boundary; false when it did not fit whole.
bool push_bounded(std::string& output, std::string_view piece);

// "write@1": the file is written under a temporary sibling and linked to
// its name, never replacing one.
Outcome create_file(std::string_view root, std::string_view path, std::string_view content);

// Flushes a directory's entries (a new name in it) to stable storage.
bool sync_directory(int directory);

}  // namespace ostrel::native_host::native_fs
