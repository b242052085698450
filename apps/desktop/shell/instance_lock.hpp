#pragma once
// One program per application-data folder. Its stores (the dataset catalog,
// task and reader stores) are written by one process at a time, so a second
// program on the same folder, with a window or headless, refuses to start
// instead of racing the first. The lock is an advisory lock on the folder
// itself, which the kernel drops when its holder ends however it ends, so a
// killed program never leaves a stale lock behind.
#include <filesystem>
#include <string>

#include "platform/core/result.hpp"

namespace ostrel::desktop {

class InstanceLock {
 public:
  // Errors: the folder is held by another program (a sentence naming the
  // folder), or it cannot be opened or locked.
  static core::Result<InstanceLock> acquire(const std::filesystem::path& app_data_dir);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace ostrel::desktop
