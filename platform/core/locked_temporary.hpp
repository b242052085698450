#pragma once
// Temporary files that tell whether their writer still runs. The writer
// creates the file exclusively and holds an exclusive advisory lock
// (flock) on it from creation until it has unlinked the name; the kernel
// drops the lock when the writer's process ends, however it ends. So a
// temporary of the writer's name form that another process can lock was
// left by a writer that stopped (a kill between create and unlink), and
// may go; one that cannot be locked belongs to a live writer and stays.
//
// Between the create and the lock another sweeper could take the
// still-unlocked file for abandoned and remove it; the writer therefore
// checks, once it holds the lock, that its name still names its file, and
// otherwise makes a new one.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/core/checked_open.hpp"
#include "platform/core/result.hpp"

namespace ostrel::core {

struct LockedTemporary {
  UniqueFd fd;       // open for writing, locked until closed
  std::string name;  // in the directory it was made in
};

// A new file in `dir_fd` named by `next_name` (called again for each
// attempt), opened write-only with O_EXCL and O_NOFOLLOW, locked. Failure:
// the errno of the create (EEXIST only after several names were taken).
Result<LockedTemporary, int> create_locked_temporary(int dir_fd,
                                                     const std::function<std::string()>& next_name,
                                                     mode_t mode = 0666);

// Removes `name` from `dir_fd` when it is a regular file of this user that
// no writer holds locked and the name still names the file that was
// checked. True when it was removed.
bool remove_abandoned_temporary(int dir_fd, std::string_view name);

// Every abandoned temporary in `dir_fd` named `prefix`, a version 4 UUID in
// text form, `suffix`: the names one writer gives its temporaries, and no
// others. The directory is synced when something went. Number removed.
std::size_t sweep_abandoned_temporaries(int dir_fd, std::string_view prefix,
                                        std::string_view suffix);

}  // namespace ostrel::core
