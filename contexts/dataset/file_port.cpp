/*
 * Gives the dataset library its file system calls through one replaceable object. file_port()
 * hands out the installed port, or the real one when none is installed, and ScopedFilePort swaps
 * the installed one for its own lifetime. The pointer is shared by the whole process and has no
 * lock, so it must not change while another thread is fetching a port.
 */
#include "contexts/dataset/file_port.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace ostrel::dataset {
namespace {

FilePort& real_port() {
  // Never destroyed: descriptors may still be closed during exit.
  static FilePort* port = new FilePort();
  return *port;
}

FilePort* current = nullptr;

}  // namespace

int FilePort::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t FilePort::write(int fd, const void* buffer, std::size_t size) {
  return ::write(fd, buffer, size);
}
ssize_t FilePort::read(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }
int FilePort::fsync(int fd) { return ::fsync(fd); }
int FilePort::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int FilePort::chmod(const char* path, mode_t mode) { return ::chmod(path, mode); }
int FilePort::close(int fd) { return ::close(fd); }
int FilePort::rename(const char* from, const char* to) { return ::rename(from, to); }
int FilePort::unlink(const char* path) { return ::unlink(path); }
int FilePort::mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int FilePort::lstat(const char* path, struct stat* out) { return ::lstat(path, out); }

FilePort& file_port() { return current ? *current : real_port(); }

// Nested scopes must end in reverse order, since each puts back the pointer it found.
ScopedFilePort::ScopedFilePort(FilePort& port) : previous_(current) { current = &port; }
ScopedFilePort::~ScopedFilePort() { current = previous_; }

}  // namespace ostrel::dataset
