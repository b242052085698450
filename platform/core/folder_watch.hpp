#pragma once
// FolderWatch: watches of single folders (not the folders below them), read
// when the owner asks instead of on a thread of their own. It tells only
// that something may have changed, for a cache to forget what it knew:
// - a name of a watched folder: created, removed, moved in or out, or its
//   attributes changed;
// - a watched folder itself: its attributes changed, it was removed or
//   moved, its file system was unmounted (the watch then ends by itself);
// - everything: the kernel's queue overflowed, or a file system was mounted
//   or unmounted anywhere (a mount moves names without any folder event).
//
// `watch` refuses folders whose changes it could miss or misname: on a
// network or user-space file system another machine or process may change
// names unseen, and where case is ignored an event may spell a name other
// than the watcher does.
//
// The Linux implementation is one non-blocking inotify descriptor and the
// mount table's change flag (/proc/self/mountinfo).
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/core/file_change_notifier.hpp"
#include "platform/core/result.hpp"

namespace ostrel::core {

class FolderWatch {
 public:
  virtual ~FolderWatch() = default;
  // Watches the folder `dir_fd` is open on (an O_PATH descriptor will do), so
  // the watch is on that very folder whatever its path names now. The answer
  // is the watch's id; one folder watched twice has one id, and each `watch`
  // is ended by one `unwatch`.
  virtual Result<int, NotifierError> watch(int dir_fd) = 0;
  virtual void unwatch(int id) = 0;
  // Reports every change since the last drain as (id, name), the name empty
  // for the folder itself; answers false when changes were lost, and then
  // nothing learned before the drain holds.
  virtual bool drain(const std::function<void(int id, std::string_view name)>& changed) = 0;
};

Result<std::unique_ptr<FolderWatch>, NotifierError> make_folder_watch();

}  // namespace ostrel::core
