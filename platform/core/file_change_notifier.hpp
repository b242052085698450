#pragma once
// FileChangeNotifier: a recursive watch of one folder tree. Events carry a
// kind and absolute paths and reach the handler on the notifier's own
// thread, in the order the system reported them.
//
// The Linux implementation keeps one inotify watch per directory:
// - a new directory (created or moved in) is watched first and then listed,
//   each entry reported as created, so files made before its watch existed
//   are not missed (a file may then be reported twice);
// - the halves of a rename within the tree are paired by their cookie into
//   one event of mode `Both` (old path, new path); a half without its
//   partner is `From` (moved out) or `To` (moved in);
// - the watch map follows directory renames and forgets directories that
//   were removed or moved out;
// - a lost queue (the kernel's queue overflowed) is one event with `rescan`
//   set and the root as its path, after which every directory is watched
//   again;
// - running out of watches is the `TooManyWatches` error, its text naming
//   the limit that was hit.
// Symbolic links are reported, never followed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace ostrel::core {

enum class FileChangeKind : std::uint8_t { Any, Access, Create, Modify, Remove, Other };
enum class ModifyKind : std::uint8_t { Any, Data, Metadata, Name, Other };
enum class RenameMode : std::uint8_t { Any, To, From, Both, Other };

struct FileChangeEvent {
  FileChangeKind kind = FileChangeKind::Any;
  ModifyKind modify = ModifyKind::Any;  // for Modify
  RenameMode rename = RenameMode::Any;  // for Modify with ModifyKind::Name
  std::vector<std::string> paths;       // absolute
  bool rescan = false;                  // events were lost; the paths hold the root
};

enum class NotifierErrorKind : std::uint8_t {
  Generic,
  Io,
  PathNotFound,
  WatchNotFound,
  InvalidConfig,
  TooManyWatches,
};

struct NotifierError {
  NotifierErrorKind kind = NotifierErrorKind::Generic;
  int error_number = 0;  // for Io
  std::string text;
};

using FileChangeHandler = std::function<void(const Result<FileChangeEvent, NotifierError>&)>;

class FileChangeNotifier {
 public:
  virtual ~FileChangeNotifier() = default;
  // Watches `root` and every folder below it until the notifier is dropped.
  // One root per notifier; a failed call leaves nothing watched.
  virtual Status<NotifierError> watch_recursive(const std::string& root) = 0;
};

struct NotifierOptions {
  // How long the reader waits for the second half of a rename whose first
  // half ended a read.
  std::chrono::milliseconds rename_pair_wait{10};
  // Called on the reader's thread between watching a folder that appeared
  // and listing it: the window in which a change is seen both ways.
  std::function<void(const std::string& folder)> before_listing;
};

// The handler is called on the notifier's thread and must not block long.
Result<std::unique_ptr<FileChangeNotifier>, NotifierError> make_file_change_notifier(
    FileChangeHandler handler, NotifierOptions options = {});

// The CamelCase name of an error number's class ("NotFound",
// "PermissionDenied", …; "Uncategorized" for the rest).
std::string_view io_error_class_name(int error_number);

}  // namespace ostrel::core
