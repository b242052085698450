/*
 * Forwards the vault's file operations to the Linux calls and selects the port that sys() hands
 * out. The base methods leave errno as the call set it, and SystemPort adds the two openat2 walks
 * that the base answers with ENOSYS. One process-wide atomic pointer holds the installed port,
 * with null standing for the real one. ScopedSysPort swaps that pointer and later puts the old
 * value back, so nested scopes must end in the reverse order of their start.
 */
#include "contexts/knowledge-base/vault_fs/sys_port.hpp"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace ostrel::kb {
namespace {

// The real calls, with the one-call walk the base port leaves out.
class SystemPort final : public SysPort {
 public:
  int open_dir_beneath(int dir, const char* path) override {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // O_NOFOLLOW guards just the last name; these flags apply to every step of the walk, so a link
    // in the middle fails too, as does an absolute path or a ".." that would leave `dir`.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
  }
  int open_file_beneath(int dir, const char* path, int flags) override {
    // The mode stays zero, which openat2 requires when nothing is created, so `flags` should be
    // ones for opening an existing file.
    open_how how{};
    how.flags = static_cast<std::uint64_t>(O_RDONLY | O_NOFOLLOW | O_CLOEXEC | flags);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
  }
};

SysPort& real_port() {
  // Never destroyed: descriptors closed during exit (a store held by a
  // static or a pool thread still finishing) must still reach it.
  static SysPort* const port = new SystemPort;
  return *port;
}

// Not owned: an installed port must outlive its scope and any call still running through it.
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

int SysPort::stat_with_birth(int dir, const char* name, struct stat* out, struct timespec* birth,
                             bool* has_birth) {
  struct statx sx {};
  if (::statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    // Only a kernel without statx takes the fallback; errors such as ENOENT are the answer itself
    // and go back with errno intact.
    if (errno != ENOSYS) return -1;
    *has_birth = false;
    // `birth` is left unwritten on this path, so callers must test *has_birth before reading it.
    return ::fstatat(dir, name, out, AT_SYMLINK_NOFOLLOW);
  }
  // The same fields, converted the way the C library's own fstatat does.
  *out = {};
  // statx gives device numbers in two halves; joined by makedev they compare equal to the st_dev
  // that fstat reports for the same file.
  out->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out->st_ino = sx.stx_ino;
  out->st_mode = sx.stx_mode;
  out->st_nlink = sx.stx_nlink;
  out->st_uid = sx.stx_uid;
  out->st_gid = sx.stx_gid;
  out->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  out->st_size = static_cast<off_t>(sx.stx_size);
  out->st_blksize = static_cast<blksize_t>(sx.stx_blksize);
  out->st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
  out->st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
  out->st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  out->st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
  *has_birth = (sx.stx_mask & STATX_BTIME) != 0;
  // Asking for STATX_BTIME does not promise it: the returned mask says whether the file system
  // supplied a birth time, and without that bit the field has no meaning.
  if (*has_birth) *birth = {sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  return 0;
}

ssize_t SysPort::read(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }
ssize_t SysPort::pread(int fd, void* buffer, std::size_t size, off_t offset) {
  return ::pread(fd, buffer, size, offset);
}
ssize_t SysPort::write(int fd, const void* buffer, std::size_t size) {
  return ::write(fd, buffer, size);
}
int SysPort::fsync(int fd) { return ::fsync(fd); }
int SysPort::fdatasync(int fd) { return ::fdatasync(fd); }
// Offset 0 with length 0 means the whole file. This gives no durability, so a caller that needs it
// must still call fsync or fdatasync.
int SysPort::start_writeback(int fd) { return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }
int SysPort::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
// A plain dup would clear close-on-exec and let the copy leak into a program started by exec. The
// copy shares its file offset with the original, so a directory reader must rewind it first.
int SysPort::dup(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
DIR* SysPort::fdopendir(int fd) { return ::fdopendir(fd); }
int SysPort::close(int fd) { return ::close(fd); }
int SysPort::open_dir_beneath(int, const char*) {
  errno = ENOSYS;
  return -1;
}
int SysPort::open_file_beneath(int, const char*, int) {
  errno = ENOSYS;
  return -1;
}

SysPort& sys() {
  // The acquire pairs with the release in ScopedSysPort, so a thread that sees a newly installed
  // port also sees it fully constructed.
  SysPort* port = current_port.load(std::memory_order_acquire);
  return port ? *port : real_port();
}

ScopedSysPort::ScopedSysPort(SysPort& port)
    : previous_(current_port.exchange(&port, std::memory_order_acq_rel)) {}

ScopedSysPort::~ScopedSysPort() { current_port.store(previous_, std::memory_order_release); }

}  // namespace ostrel::kb
