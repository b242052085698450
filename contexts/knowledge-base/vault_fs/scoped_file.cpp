/*
 * Replaces, renames or reads one file through a scope bound at its parent directory. Each bind
 * splits the path, refuses private targets, opens the parent and checks the leaf against the
 * caller's snapshot. Applying or rolling back repeats the root and leaf checks first, because the
 * file may have changed since the bind. read_generated_copy works the other way round: it reads
 * the bytes and builds the snapshot that a later bind can take.
 */
#include "contexts/knowledge-base/vault_fs/scoped_file.hpp"

#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "platform/core/text.hpp"

namespace ostrel::kb {
namespace {

using Code = StoreErrorCode;

struct SplitPath {
  std::string parent;
  std::string leaf;
};

// Trailing slashes are dropped, so "/a/b.txt/" gives parent "/a" and leaf "b.txt". A bare name
// gives an empty parent, and "/" alone is refused for its empty leaf.
StoreResult<SplitPath> split_file_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  std::string_view parent =
      slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  const std::string_view leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // For "/x" the cut before the slash leaves nothing, which would look like a bare name with no
  // parent.
  if (slash == 0) parent = "/";
  if (leaf.empty() || leaf == "." || leaf == ".." || !core::is_valid_utf8(leaf))
    return core::fail(changed());
  return SplitPath{std::string(parent), std::string(leaf)};
}

// The leaf, and every directory above it, must lie outside app-private
// data: a file under some ".ostrel" folder is the store's, wherever it is.
StoreStatus refuse_private(const SplitPath& split) {
  // The policy looks at the first piece of a path, so the leaf is tested alone: a properties file
  // is refused under any parent.
  OSTREL_TRY_VOID(assert_public_target({split.leaf}));
  const std::string whole = split.parent + "/" + split.leaf;
  std::size_t start = 0;
  while (start < split.parent.size()) {
    std::size_t end = split.parent.find('/', start);
    if (end == std::string::npos) end = split.parent.size();
    // The tail is cut to begin at the private folder, again because the policy tests the first
    // piece: "/v/.Ostrel/a.md" is judged as ".Ostrel/a.md".
    if (normalize_for_policy(std::string_view(split.parent).substr(start, end - start)) ==
        ".ostrel") {
      // Only the leaf was checked as UTF-8, and this text can end up in the error.
      const std::string tail = core::utf8_lossy(std::string_view(whole).substr(start));
      return assert_public_target({tail});
    }
    start = end + 1;
  }
  return {};
}

StoreStatus require_same_root(const VaultScope& scope, const std::string& parent) {
  const bool same = OSTREL_TRY(scope.is_same_root(parent));
  if (!same) return core::fail(changed());
  return {};
}

// May hold no value; both callers then answer changed().
std::optional<std::uint64_t> mtime_ms(const struct stat& st) {
  return timespec_millis(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

struct BoundParent {
  SplitPath split;
  VaultScope scope;
  DirFd dir;
};

StoreResult<BoundParent> bind_parent(const SplitPath& split) {
  auto scope = OSTREL_TRY(VaultScope::bind(split.parent));
  auto parent = OSTREL_TRY(scope.descend_to_parent(split.leaf, false));
  return BoundParent{split, std::move(scope), std::move(parent.dir)};
}

}  // namespace

// An inode number is unique only within its device, so the key holds both: device 5, inode 77
// gives "unix:5:77".
std::string platform_key(const InodeId& id) {
  return "unix:" + std::to_string(id.dev) + ":" + std::to_string(id.ino);
}

StoreError changed() { return StoreError::make(Code::WriteFailed, "source changed before rename"); }

// Compares cheap status fields before hashing, so a file of another size or time is refused
// without being read.
StoreStatus check_leaf(const DirFd& dir, std::string_view name,
                       const FileIdentitySnapshot& snapshot) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the regular-file test below
  // could refuse it.
  auto file = OSTREL_TRY(open_leaf_read_flags(dir, name, name, O_NONBLOCK));
  const auto opened = OSTREL_TRY(inspect_open(file, name));
  struct stat st {};
  if (retried_fstat(file.get(), &st) != 0) return core::fail(changed());
  const auto modified = mtime_ms(st);
  if (!opened.is_regular_file) return core::fail(changed());
  if (platform_key(inode_of(st)) != snapshot.platform_key) return core::fail(changed());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_size < 0 || size != snapshot.byte_size || !modified ||
      *modified != snapshot.modified_ms) {
    return core::fail(changed());
  }
  // Hashed in chunks while counting, asking for at most size + 1 bytes.
  const BoundedHash seen = hash_fd_bounded(file.get(), size);
  // With size 100, a file that shrank counts fewer bytes and one that grew counts 101, so both
  // fail on the count.
  if (seen.read_error || seen.byte_count != size || seen.hash != snapshot.fingerprint) {
    return core::fail(changed());
  }
  // The descriptor stays with the opened file even if its name now leads to another, so the name
  // is looked up again after the hash.
  const InodeId named = OSTREL_TRY(inode_at(dir, name, name));
  if (named != opened.id) return core::fail(changed());
  return {};
}

StoreResult<ScopedFileWrite> ScopedFileWrite::bind(std::string_view path,
                                                   FileIdentitySnapshot snapshot) {
  auto split = OSTREL_TRY(split_file_path(path));
  OSTREL_TRY_VOID(refuse_private(split));
  auto bound = OSTREL_TRY(bind_parent(split));
  OSTREL_TRY_VOID(check_leaf(bound.dir, split.leaf, snapshot));
  return ScopedFileWrite(std::move(split.parent), std::move(split.leaf), std::move(snapshot),
                         std::move(bound.scope), std::move(bound.dir));
}

StoreResult<std::optional<bool>> ScopedFileWrite::apply(std::span<const std::uint8_t> bytes) const {
  OSTREL_TRY_VOID(require_same_root(scope_, parent_));
  OSTREL_TRY_VOID(check_leaf(dir_, name_, snapshot_));
  // No vault open sweeps this folder: what writers killed before their
  // rename left here goes at the next write.
  (void)reconcile_write_temporaries(dir_, "");
  // Nothing watches these files; the tokens go to a suppressor of this call.
  SelfWriteSuppressor suppressor;
  const Commit commit = OSTREL_TRY(write_in_dir_bounded(dir_, name_, bytes, snapshot_.fingerprint,
                                                        name_, suppressor, kScopedBudget));
  // A conflict is a successful result that carries a flag; only failures use the error side.
  if (const auto* c = std::get_if<VaultWriteConflict>(&commit))
    return std::optional<bool>(c->committed);
  // In place but not durable yet: the caller's answer for a write whose
  // outcome is open, not a success.
  if (const auto& unconfirmed = std::get<Committed>(commit).unconfirmed)
    return core::fail(*unconfirmed);
  // The empty optional means committed, since true and false both mean a conflict.
  return std::optional<bool>();
}

StoreResult<ScopedFileRename> ScopedFileRename::bind(std::string_view path,
                                                     std::string_view new_name,
                                                     FileIdentitySnapshot snapshot) {
  auto split = OSTREL_TRY(split_file_path(path));
  // A slash in the new name would lead out of the bound directory, so it must be one plain name.
  OSTREL_TRY_VOID(validate_leaf_name(new_name, new_name));
  // Both names are tested, so a rename can neither create a private name nor take one away.
  OSTREL_TRY_VOID(assert_public_target({new_name, split.leaf}));
  OSTREL_TRY_VOID(refuse_private(split));
  auto bound = OSTREL_TRY(bind_parent(split));
  OSTREL_TRY_VOID(check_leaf(bound.dir, split.leaf, snapshot));
  return ScopedFileRename(std::move(split.parent), std::move(split.leaf), std::string(new_name),
                          std::move(snapshot), std::move(bound.scope), std::move(bound.dir));
}

// One snapshot serves both directions, as a rename keeps the inode, size, modification time and
// content. If the file is edited after apply, rollback fails with changed() and leaves it under
// the new name.
StoreStatus ScopedFileRename::move(const std::string& from, const std::string& to) const {
  OSTREL_TRY_VOID(require_same_root(scope_, parent_));
  OSTREL_TRY_VOID(check_leaf(dir_, from, snapshot_));
  return rename_exclusive(dir_, from, dir_, to, to);
}

StoreStatus ScopedFileRename::apply() const { return move(from_, to_); }
StoreStatus ScopedFileRename::rollback() const { return move(to_, from_); }

StoreResult<GeneratedCopy> read_generated_copy(std::string_view path) {
  auto split = OSTREL_TRY(split_file_path(path));
  OSTREL_TRY_VOID(refuse_private(split));
  auto bound = OSTREL_TRY(bind_parent(split));
  auto file = OSTREL_TRY(open_leaf_read_flags(bound.dir, split.leaf, split.leaf, O_NONBLOCK));
  const auto opened = OSTREL_TRY(inspect_open(file, split.leaf));
  struct stat st {};
  if (retried_fstat(file.get(), &st) != 0) return core::fail(changed());
  // Exactly 6 MiB is accepted; one byte more is refused before anything is read.
  if (!opened.is_regular_file || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > kScopedBudget) {
    return core::fail(changed());
  }
  std::vector<std::uint8_t> bytes;
  // The count must match the earlier status, so a file that grew or shrank meanwhile is refused.
  if (!read_fd_bounded(file.get(), kScopedBudget, bytes) ||
      bytes.size() != static_cast<std::uint64_t>(st.st_size)) {
    return core::fail(changed());
  }
  file.reset();
  OSTREL_TRY_VOID(require_same_root(bound.scope, split.parent));
  const InodeId named = OSTREL_TRY(inode_at(bound.dir, split.leaf, split.leaf));
  if (named != opened.id) return core::fail(changed());
  const auto modified = mtime_ms(st);
  if (!modified) return core::fail(changed());
  // The fingerprint is taken from the very bytes returned, so it describes what the caller holds.
  FileIdentitySnapshot snapshot{platform_key(inode_of(st)), content_hash(bytes),
                                static_cast<std::uint64_t>(st.st_size), *modified};
  return GeneratedCopy{std::move(bytes), std::move(snapshot)};
}

}  // namespace ostrel::kb
