/*
 * Supplies what file-layer tests are built from: a scratch folder, direct reads and writes that
 * bypass the port, child processes, and SysPort subclasses that fail or count chosen calls. A test
 * sets up a port, lets the code under test run through it, then reads its counters to learn
 * whether the fault was reached. Calls that are not failed go on to SysPort, so the files stay
 * real. The counters are plain members of the port object, so calls made in a forked child do not
 * show in the parent's copy.
 */
#pragma once
// Real directories, a fault-injecting system port, second writers in child
// processes, and unprivileged children for the permission cases.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "contexts/knowledge-base/vault_fs/sys_port.hpp"
#include "platform/core/tests/temp_dir.hpp"

namespace ostrel::kb::testing {

inline constexpr uid_t kNobody = 65534;

// A temporary folder with its path as text, as the file layer takes it.
class TempDir : public core::testing::TempDir {
 public:
  TempDir() : core::testing::TempDir("ostrel-kb-") {}
  const std::string& path() const { return text(); }
  // Joins as plain text, so a rel with a leading slash stays under the folder, where
  // std::filesystem::path would let it replace the whole path.
  std::string operator/(std::string_view rel) const { return text() + "/" + std::string(rel); }
};

// The ASSERT macros need a void function and return from this helper alone; the calling test runs
// on after a failure. The mode counts when the file is created, less the umask; an existing file
// is truncated and keeps its mode.
inline void write_file(const std::string& path, std::string_view bytes, mode_t mode = 0644) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

inline std::string read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Stands for every failed open, a refused permission as much as a missing file. A read error
  // later on ends the loop like the end of the file.
  if (fd < 0) return "<missing>";
  std::string out;
  char buffer[65536];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Returns a sorted set, hidden names included, so a test can compare it with a literal. A missing
// directory throws, which means an empty result also proves the directory exists.
inline std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    out.insert(entry.path().filename().string());
  }
  return out;
}

// Looks at the direct children of dir and does not descend.
inline bool has_temporary(const std::string& dir) {
  for (const auto& name : names_in(dir)) {
    if (name.find(".ostrel-wtmp-") != std::string::npos) return true;
  }
  return false;
}

// A view of the caller's memory, not a copy: the text must outlive the span.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Runs fn in a child process: a second program acting on the same files.
inline void as_second_process(const std::function<void()>& fn) {
  // The child works on a copy of this process's memory, so variables that fn changes stay
  // unchanged in the parent; effects on files are what carries over.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // An EXPECT that fails inside fn is recorded in the child's copy of the test state, and the
    // child still exits with 0. To make the parent fail, fn has to end the child with another
    // code.
    fn();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Runs fn as the unprivileged user nobody (root cannot meet EACCES) and
// returns the text it produced.
inline std::string as_nobody(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "<pipe failed>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Without root there is nothing to drop, and fn runs as the current user.
    if (::geteuid() == 0) {
      // The groups go first and the user last, because after setuid the process no longer has the
      // right to change its groups.
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
        ::_exit(3);
    }
    const std::string out = fn();
    const ssize_t written = ::write(fds[1], out.data(), out.size());
    ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 4);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n = 0;
  // Drains the pipe before waiting: a child with more text than the pipe holds would block in
  // write while the parent blocked in waitpid. Closing the parent's write end first is what lets
  // this loop meet the end of the text.
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return out;
}

// A directory that nobody can enter and list: under a world-searchable parent.
inline std::string world_searchable(const TempDir& dir) {
  ::chmod(dir.path().c_str(), 0755);
  return dir.path();
}

// The values index the table in call_name, so a new entry needs its name at the same position
// there.
enum class Call {
  OpenAt,
  MkdirAt,
  UnlinkAt,
  RenameAt,
  RenameAt2,
  LinkAt,
  FstatAt,
  Fstat,
  Read,
  Write,
  Fsync,
  StartWriteback,
  Fchmod
};

inline const char* call_name(Call call) {
  // Same order as Call: Call::Read has the value 8, and names[8] is "read".
  static const char* names[] = {"openat", "mkdirat",         "unlinkat", "renameat", "renameat2",
                                "linkat", "fstatat",         "fstat",    "read",     "write",
                                "fsync",  "start_writeback", "fchmod"};
  return names[static_cast<int>(call)];
}

// Fails the nth call of one kind (counting from 1) with an error number;
// every other call goes to the real system.
class FaultPort : public SysPort {
 public:
  // With nth 2, the second call fails and the third goes through; with repeat, the third and later
  // ones fail too. An nth of 0 without repeat fails nothing and merely counts.
  FaultPort(Call call, int nth, int error_number, bool repeat = false)
      : call_(call), nth_(nth), error_(error_number), repeat_(repeat) {}

  // Faults delivered so far. Zero after a run means the code never got to the nth call.
  int hits() const { return hits_; }
  // Calls of the chosen kind, the failed ones included.
  int calls() const { return count_; }

  int openat(int d, const char* n, int f, mode_t m) override {
    return fault(Call::OpenAt) ? -1 : SysPort::openat(d, n, f, m);
  }
  int mkdirat(int d, const char* n, mode_t m) override {
    return fault(Call::MkdirAt) ? -1 : SysPort::mkdirat(d, n, m);
  }
  int unlinkat(int d, const char* n, int f) override {
    return fault(Call::UnlinkAt) ? -1 : SysPort::unlinkat(d, n, f);
  }
  int renameat(int a, const char* b, int c, const char* d) override {
    return fault(Call::RenameAt) ? -1 : SysPort::renameat(a, b, c, d);
  }
  int renameat2(int a, const char* b, int c, const char* d, unsigned f) override {
    return fault(Call::RenameAt2) ? -1 : SysPort::renameat2(a, b, c, d, f);
  }
  int linkat(int a, const char* b, int c, const char* d, int f) override {
    return fault(Call::LinkAt) ? -1 : SysPort::linkat(a, b, c, d, f);
  }
  int fstatat(int d, const char* n, struct stat* s, int f) override {
    return fault(Call::FstatAt) ? -1 : SysPort::fstatat(d, n, s, f);
  }
  int fstat(int fd, struct stat* s) override {
    return fault(Call::Fstat) ? -1 : SysPort::fstat(fd, s);
  }
  int stat_with_birth(int d, const char* n, struct stat* s, struct timespec* b,
                      bool* has) override {
    // Shares the FstatAt count with fstatat, so nth runs over both kinds together.
    return fault(Call::FstatAt) ? -1 : SysPort::stat_with_birth(d, n, s, b, has);
  }
  ssize_t read(int fd, void* b, std::size_t n) override {
    return fault(Call::Read) ? -1 : SysPort::read(fd, b, n);
  }
  ssize_t write(int fd, const void* b, std::size_t n) override {
    return fault(Call::Write) ? -1 : SysPort::write(fd, b, n);
  }
  int fsync(int fd) override { return fault(Call::Fsync) ? -1 : SysPort::fsync(fd); }
  // Counted as Fsync, so a fault on syncing hits whichever of the two the code uses.
  int fdatasync(int fd) override { return fault(Call::Fsync) ? -1 : SysPort::fdatasync(fd); }
  int start_writeback(int fd) override {
    return fault(Call::StartWriteback) ? -1 : SysPort::start_writeback(fd);
  }
  int fchmod(int fd, mode_t m) override {
    return fault(Call::Fchmod) ? -1 : SysPort::fchmod(fd, m);
  }

 private:
  // On true the caller returns -1 without reaching the system, so a failed call changes nothing on
  // disk. Calls of other kinds leave the count alone.
  bool fault(Call call) {
    if (call != call_) return false;
    ++count_;
    if (count_ == nth_ || (repeat_ && count_ > nth_)) {
      ++hits_;
      errno = error_;
      return true;
    }
    return false;
  }
  Call call_;
  int nth_;
  int error_;
  bool repeat_;
  int count_ = 0;
  int hits_ = 0;
};

// Fails the first fsync of one folder (by device and inode) with EIO; every
// other call goes to the real system.
class FolderSyncFault : public SysPort {
 public:
  // The folder must exist by now. Its device and inode are kept instead of its path, so the fault
  // follows the folder through a rename.
  explicit FolderSyncFault(const std::filesystem::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) std::abort();
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  int hits() const { return hits_; }
  int fsync(int fd) override {
    struct stat st {};
    // The check on hits_ makes the fault a single one: a second sync of the same folder goes
    // through.
    if (hits_ == 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev_ &&
        st.st_ino == ino_) {
      ++hits_;
      errno = EIO;
      return -1;
    }
    return SysPort::fsync(fd);
  }

 private:
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int hits_ = 0;
};

// Counts the opens of one leaf name, every call going on as it would, so a
// test can see how often a file is read.
class CountingOpens : public SysPort {
 public:
  explicit CountingOpens(std::string leaf) : leaf_(std::move(leaf)) {}
  int openat(int dir, const char* name, int flags, mode_t mode) override {
    // Compares the whole name argument, so "a/b" does not count for the leaf "b". Counting comes
    // before the call, so failed opens are included.
    if (leaf_ == name) ++opens;
    return SysPort::openat(dir, name, flags, mode);
  }
  int opens = 0;

 private:
  std::string leaf_;
};

// Aborts because ASSERT cannot be used in a function that returns a value.
inline VaultScope bind_or_die(const std::string& root) {
  auto scope = VaultScope::bind(root);
  if (!scope) std::abort();
  return std::move(*scope);
}

}  // namespace ostrel::kb::testing
