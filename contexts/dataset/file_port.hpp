#pragma once
// The file system calls of the dataset library behind one thin virtual port,
// so tests can fail or interrupt any step of a catalog or dataset file write
// on real files. Each method has the system call's contract: -1 and errno on
// failure. A test port overrides a few and forwards the rest.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace ostrel::dataset {

class FilePort {
 public:
  virtual ~FilePort() = default;

  virtual int open(const char* path, int flags, mode_t mode);
  virtual ssize_t write(int fd, const void* buffer, std::size_t size);
  virtual ssize_t read(int fd, void* buffer, std::size_t size);
  virtual int fsync(int fd);
  virtual int fchmod(int fd, mode_t mode);
  virtual int chmod(const char* path, mode_t mode);
  virtual int close(int fd);
  virtual int rename(const char* from, const char* to);
  virtual int unlink(const char* path);
  virtual int mkdir(const char* path, mode_t mode);
  virtual int lstat(const char* path, struct stat* out);
};

// The port in use; the real calls unless a test installed another.
FilePort& file_port();

// Installs a port for the current scope (tests), restoring the previous one.
class ScopedFilePort {
 public:
  explicit ScopedFilePort(FilePort& port);
  ~ScopedFilePort();
  ScopedFilePort(const ScopedFilePort&) = delete;
  ScopedFilePort& operator=(const ScopedFilePort&) = delete;

 private:
  FilePort* previous_;
};

}  // namespace ostrel::dataset
