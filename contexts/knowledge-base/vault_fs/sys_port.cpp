#include "contexts/knowledge-base/vault_fs/sys_port.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace ostrel::kb {
namespace {

SysPort& real_port() {
  // Never destroyed: descriptors closed during exit (a store held by a
  // static or a pool thread still finishing) must still reach it.
  static SysPort* const port = new SysPort;
  return *port;
}

std::atomic<SysPort*> current_port{nullptr};

}  // namespace

int SysPort::openat(int dir, const char* name, int flags, mode_t mode) {
  return ::openat(dir, name, flags, mode);
}
int SysPort::mkdirat(int dir, const char* name, mode_t mode) { return ::mkdirat(dir, name, mode); }
int SysPort::unlinkat(int dir, const char* name, int flags) { return ::unlinkat(dir, name, flags); }
int SysPort::renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat(from_dir, from, to_dir, to);
}
int SysPort::renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  return ::renameat2(from_dir, from, to_dir, to, flags);
}
int SysPort::linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return ::linkat(from_dir, from, to_dir, to, flags);
}
int SysPort::symlinkat(const char* target, int dir, const char* name) {
  return ::symlinkat(target, dir, name);
}
ssize_t SysPort::readlinkat(int dir, const char* name, char* buffer, std::size_t size) {
  return ::readlinkat(dir, name, buffer, size);
}
int SysPort::fstatat(int dir, const char* name, struct stat* out, int flags) {
  return ::fstatat(dir, name, out, flags);
}
int SysPort::fstat(int fd, struct stat* out) { return ::fstat(fd, out); }

int SysPort::birth_time(int dir, const char* name, struct timespec* out) {
  struct statx sx {};
  if (::statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0) return -1;
  if ((sx.stx_mask & STATX_BTIME) == 0) {
    errno = ENODATA;
    return -1;
  }
  out->tv_sec = sx.stx_btime.tv_sec;
  out->tv_nsec = sx.stx_btime.tv_nsec;
  return 0;
}

ssize_t SysPort::read(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }
ssize_t SysPort::write(int fd, const void* buffer, std::size_t size) {
  return ::write(fd, buffer, size);
}
int SysPort::fsync(int fd) { return ::fsync(fd); }
int SysPort::start_writeback(int fd) { return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }
int SysPort::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int SysPort::dup(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
DIR* SysPort::fdopendir(int fd) { return ::fdopendir(fd); }
int SysPort::close(int fd) { return ::close(fd); }

SysPort& sys() {
  SysPort* port = current_port.load(std::memory_order_acquire);
  return port ? *port : real_port();
}

ScopedSysPort::ScopedSysPort(SysPort& port)
    : previous_(current_port.exchange(&port, std::memory_order_acq_rel)) {}

ScopedSysPort::~ScopedSysPort() { current_port.store(previous_, std::memory_order_release); }

}  // namespace ostrel::kb
