/*
 * Loads and saves a vault's identity registry, a JSON file in the app-private folder under the
 * vault root. Files are reached step by step through directory descriptors, and links below the
 * root are not followed. Saving writes a temporary file and renames it over the live one, so a
 * reader sees either the old registry or the new one. The registry object tracks whether it is
 * dirty, and flush writes only then.
 */
#include "apps/desktop/knowledge/vault_identity_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/core/ids.hpp"

namespace ostrel::desktop::knowledge {
namespace {

namespace kb = ostrel::kb;
using kb::StoreResult;
using kb::StoreStatus;
using kb::StoreErrorCode;
using kb::rejected;

constexpr std::string_view kOstrelDir = ".ostrel";
constexpr std::string_view kRegistryLeaf = "objectref-registry.json";

// Owns one descriptor and closes it on destruction. A move leaves -1 behind, so the descriptor is
// closed once. Move assignment is deleted because it would first have to close the descriptor
// already held.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Sorts the errno of a failed root open into three errors; whatever is not a permission or file
// type problem is reported as a missing vault.
kb::StoreError root_error(int error_number) {
  if (error_number == EACCES || error_number == EPERM) {
    return kb::StoreError::make(kb::StoreErrorCode::PermissionDenied, "permission denied");
  }
  if (error_number == ENOTDIR || error_number == ELOOP) {
    return kb::StoreError::make(kb::StoreErrorCode::NotADirectory, "the vault root is not a directory");
  }
  return kb::StoreError::make(kb::StoreErrorCode::VaultNotFound, "cannot open the vault root");
}

// The root itself may be a symbolic link, since this open has no O_NOFOLLOW, unlike the opens
// below it.
StoreResult<Fd> open_root(const std::filesystem::path& root) {
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return core::fail(root_error(errno));
  return fd;
}

// The live file's bytes, nullopt when there is none.
StoreResult<std::optional<std::string>> read_registry(const Fd& root) {
  Fd dir(::openat(root.get(), std::string(kOstrelDir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    // A vault without the folder simply has no registry yet. Other errors, a link in the folder's
    // place among them, are failures and must not be taken for an empty registry.
    if (errno == ENOENT) return std::optional<std::string>{};
    return core::fail(rejected(StoreErrorCode::ReadFailed, "cannot open the app-private directory", kOstrelDir));
  }
  Fd file(::openat(dir.get(), std::string(kRegistryLeaf).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return core::fail(rejected(StoreErrorCode::ReadFailed, "cannot read the identity registry",
                                   kb::identity::kRegistryPath));
  }
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    // A signal interrupted the read before any data arrived, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return core::fail(rejected(StoreErrorCode::ReadFailed, "cannot read the identity registry",
                                     kb::identity::kRegistryPath));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // Checked after each chunk, so memory use stays within one 64 KiB buffer above the budget. An
    // oversized file is an error and is not cut short.
    if (bytes.size() > kIdentityFileBudget) {
      return core::fail(rejected(StoreErrorCode::ConfigCorrupt, "the identity registry is larger than its budget",
                                     kb::identity::kRegistryPath));
    }
  }
  return std::optional<std::string>(std::move(bytes));
}

// write may take fewer bytes than asked: if 4 of 10 are taken, the loop goes on with the remaining
// 6. A result of zero counts as failure, which avoids looping forever.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Temporary sibling, fsync, rename over the live file, fsync of the folder.
StoreStatus flush(const std::filesystem::path& root, kb::identity::IdentityRegistry& registry) {
  if (!registry.dirty()) return {};
  // Encoding comes before any disk work, so an encoding failure leaves the vault untouched.
  auto bytes = registry.pretty_bytes();
  if (!bytes) return core::fail(kb::StoreError::make(kb::StoreErrorCode::Internal, "cannot encode the identity registry"));
  auto rootfd = OSTREL_TRY(open_root(root));
  const std::string dir_name(kOstrelDir);
  // An existing entry is fine here; the open that follows checks that it is a real directory and
  // not a link.
  if (::mkdirat(rootfd.get(), dir_name.c_str(), 0700) != 0 && errno != EEXIST) {
    return core::fail(rejected(StoreErrorCode::PersistFailed, "cannot create the app-private directory", kOstrelDir));
  }
  Fd dir(::openat(rootfd.get(), dir_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return core::fail(rejected(StoreErrorCode::PathEscape, "resolved path escapes the vault root", kOstrelDir));
  // The random suffix keeps writers apart, with the process id as fallback. O_EXCL below refuses a
  // name that is already taken.
  const std::string temp = "." + std::string(kRegistryLeaf) + ".tmp-" + core::random_hex(8).value_or(std::to_string(::getpid()));
  Fd file(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  auto failed = [&](std::string_view what) -> StoreStatus {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return core::fail(rejected(StoreErrorCode::PersistFailed, std::string(what), kb::identity::kRegistryPath));
  };
  // Does not go through failed, which would unlink the name: the file there may belong to another
  // writer.
  if (!file) return core::fail(rejected(StoreErrorCode::PersistFailed, "cannot create the temporary registry file",
                                            kb::identity::kRegistryPath));
  if (!write_all(file.get(), *bytes)) return failed("cannot write the identity registry");
  // The data must reach the disk before the rename, or a crash could leave the live name pointing
  // at an incomplete file.
  if (::fsync(file.get()) != 0) return failed("cannot flush the identity registry");
  if (::renameat(dir.get(), temp.c_str(), dir.get(), std::string(kRegistryLeaf).c_str()) != 0) {
    return failed("cannot replace the identity registry");
  }
  (void)::fsync(dir.get());
  // Reached only after the rename, so an earlier failure leaves the registry dirty and a later
  // flush tries again.
  registry.drop_legacy_bytes();
  registry.mark_flushed();
  return {};
}

// Lets the registry call back into this file's read and flush for one root. The path argument of
// read_bounded is ignored, as the location is fixed.
class FileIo final : public kb::identity::RegistryFileIo {
 public:
  explicit FileIo(std::filesystem::path root) : root_(std::move(root)) {}
  StoreResult<std::optional<std::string>> read_bounded(std::string_view) override {
    auto fd = OSTREL_TRY(open_root(root_));
    return read_registry(fd);
  }
  StoreStatus flush_ordinary(kb::identity::IdentityRegistry& registry) override { return flush(root_, registry); }

 private:
  std::filesystem::path root_;
};

}  // namespace

// Reads only: a vault without a registry file gets an empty registry in memory, and nothing is
// written until a flush.
StoreResult<kb::identity::IdentityRegistry> VaultIdentityFiles::load(const std::filesystem::path& root) {
  auto fd = OSTREL_TRY(open_root(root));
  auto bytes = OSTREL_TRY(read_registry(fd));
  if (!bytes) return kb::identity::IdentityRegistry::empty();
  return kb::identity::IdentityRegistry::from_bytes(*bytes);
}

StoreResult<std::string> VaultIdentityFiles::ensure_persisted(const std::filesystem::path& root,
                                                              kb::identity::IdentityRegistry& registry) {
  auto fd = OSTREL_TRY(open_root(root));
  // A registry that is not dirty would be skipped by flush, so it is marked when no file exists
  // yet or when it still carries legacy bytes. Otherwise a clean registry causes no write.
  if (!OSTREL_TRY(read_registry(fd)) || registry.legacy_bytes()) registry.mark_dirty();
  OSTREL_TRY_VOID(flush(root, registry));
  // Returned only after the flush succeeded, so the caller does not receive an id that failed to
  // be saved.
  return registry.file().vault_instance_id;
}

StoreResult<std::string> VaultIdentityFiles::fork_copy(const std::filesystem::path& root,
                                                       kb::identity::IdentityRegistry& registry) {
  // The adapter lives only for this call; the registry does the fork and uses it for its file
  // access.
  FileIo io(root);
  return registry.fork_copy(io);
}

}  // namespace ostrel::desktop::knowledge
