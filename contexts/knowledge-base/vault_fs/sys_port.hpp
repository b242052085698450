#pragma once
// The system calls of the vault file layer, behind one thin virtual port so
// tests can make any call fail (EIO, ENOSPC, EINTR, a failing fsync) on real
// files. Each method has the system call's contract: -1 and errno on failure.
// The default methods are the real calls; a test port overrides a few and
// forwards the rest to the base class.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace ostrel::kb {

class SysPort {
 public:
  virtual ~SysPort() = default;

  virtual int openat(int dir, const char* name, int flags, mode_t mode);
  virtual int mkdirat(int dir, const char* name, mode_t mode);
  virtual int unlinkat(int dir, const char* name, int flags);
  virtual int renameat(int from_dir, const char* from, int to_dir, const char* to);
  virtual int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
  virtual int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags);
  virtual int symlinkat(const char* target, int dir, const char* name);
  virtual ssize_t readlinkat(int dir, const char* name, char* buffer, std::size_t size);
  virtual int fstatat(int dir, const char* name, struct stat* out, int flags);
  virtual int fstat(int fd, struct stat* out);
  // fstatat without following a link, and the birth time in the same call
  // when the file system keeps one (*has_birth false otherwise).
  virtual int stat_with_birth(int dir, const char* name, struct stat* out, struct timespec* birth,
                              bool* has_birth);
  virtual ssize_t read(int fd, void* buffer, std::size_t size);
  virtual ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset);
  virtual ssize_t write(int fd, const void* buffer, std::size_t size);
  virtual int fsync(int fd);
  virtual int fdatasync(int fd);
  // Starts writing a file's dirty pages without waiting (a hint; may fail).
  virtual int start_writeback(int fd);
  virtual int fchmod(int fd, mode_t mode);
  virtual int dup(int fd);
  virtual DIR* fdopendir(int fd);
  virtual int close(int fd);
  // The directory `path` (several names) below `dir`, opened in one call
  // that follows no symbolic link anywhere and reaches nothing outside
  // `dir`; -1 and errno. This port answers ENOSYS, as does a kernel without
  // the call: the caller then opens the names one by one through `openat`,
  // which is what a test port sees. Only the real calls' port opens here.
  virtual int open_dir_beneath(int dir, const char* path);
  // The file `path` (several names) below `dir`, opened with `flags` (none
  // for reading) under the same rules as open_dir_beneath; ENOSYS here too.
  virtual int open_file_beneath(int dir, const char* path, int flags);
};

// The port in use; the real calls unless a test installed another.
SysPort& sys();

// Installs a port for the current scope (tests), restoring the previous one.
class ScopedSysPort {
 public:
  explicit ScopedSysPort(SysPort& port);
  ~ScopedSysPort();
  ScopedSysPort(const ScopedSysPort&) = delete;
  ScopedSysPort& operator=(const ScopedSysPort&) = delete;

 private:
  SysPort* previous_;
};

}  // namespace ostrel::kb
