/*
 * Writes archive content under a staging name and gives it the target name only once it is
 * complete and checked. For a folder export a Tree records each object made, supplies the open
 * folder descriptors while entries are copied, compares the disk with its record before the
 * rename, and undoes the work in reverse on failure. Saving one file follows the same path without
 * a Tree and keeps a single identity. Both run the probe before touching the disk, and both let a
 * failed removal replace the error that came first.
 */
#include "contexts/archive/zip_export.hpp"

#include <algorithm>
#include <filesystem>

#include "contexts/knowledge-base/vault_fs/sys_port.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/text.hpp"

namespace ostrel::archive {
namespace {

// The file layer names a path in its messages; the export drops them.
constexpr std::string_view kNoPath = "";

// Writes chunks to an open file through the file layer's port.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(const kb::FileFd& file) : file_(file) {}
  ZipStatus write(std::span<const std::uint8_t> chunk) override {
    // A write may take fewer bytes than offered: if 20,000 of a 32,768-byte chunk are taken, the
    // next turn offers the remaining 12,768.
    while (!chunk.empty()) {
      const ssize_t n =
          kb::retry_eintr([&] { return kb::sys().write(file_.get(), chunk.data(), chunk.size()); });
      // Zero counts as failure too, because the chunk is not empty here and repeating a call
      // without progress might never end.
      if (n <= 0) return core::fail(io_error());
      chunk = chunk.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  // Borrowed, so the file must outlive the sink; both users still need it for the sync after the
  // copy.
  const kb::FileFd& file_;
};

// Has to run after the last write and before the rename, so that the target name does not appear
// ahead of its data; a delayed write error can also surface here.
ZipStatus sync_data(const kb::FileFd& file) {
  if (kb::retry_eintr([&] { return kb::sys().fdatasync(file.get()); }) != 0) {
    return core::fail(io_error());
  }
  return {};
}

// The scope is needed only to reach the folder; the descriptor is moved out and outlives it.
ZipResult<kb::DirFd> open_destination(const std::string& path) {
  auto scope = kb::VaultScope::bind(path);
  if (!scope) return core::fail(store_error(scope.error()));
  auto dir = scope->descend_to_dir("");
  if (!dir) return core::fail(store_error(dir.error()));
  return std::move(*dir);
}

// Asks the open descriptor, not the name, so the identity is that of the file just created even if
// the name was replaced meanwhile.
ZipResult<kb::InodeId> identity_of(const kb::FileFd& file) {
  auto inspected = kb::inspect_open(file, kNoPath);
  if (!inspected) return core::fail(ZipError::cleanup_failed);
  return inspected->id;
}

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // On the last segment slash is npos; npos - start is still no less than what remains, so
    // substr stops at the end of path. "a/b" gives "a", then "b".
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Keys carry no leading slash: an empty parent with "a" gives "a", and "a" with "b" gives "a/b".
// Created::parent uses the same form, so it can be looked up in dirs_.
std::string child_key(std::string_view parent, std::string_view segment) {
  if (parent.empty()) return std::string(segment);
  std::string key(parent);
  key.push_back('/');
  key.append(segment);
  return key;
}

// Steps 5 to 9 of a folder export: the content, verification and
// publication; any failure leaves the rollback to the caller.
ZipStatus fill_and_publish(const Archive& archive, Tree& tree, const kb::DirFd& dest,
                           std::string_view staging, std::string_view folder, const Probe& probe) {
  // Entries may come in any order: with "a/b.txt" before "a", the folder is made for the file and
  // then simply found again.
  for (const Entry& entry : archive.entries()) {
    OSTREL_TRY_VOID(probe());
    if (entry.directory) {
      OSTREL_TRY_VOID(tree.directory(entry.path));
      continue;
    }
    // For "docs/a/x.txt" the last slash is at 6, so the parent is "docs/a" and the leaf "x.txt";
    // without a slash the file goes straight into the staging folder.
    const std::size_t slash = entry.path.rfind('/');
    const std::string_view parent = slash == std::string::npos
                                        ? std::string_view()
                                        : std::string_view(entry.path).substr(0, slash);
    const std::string_view leaf = slash == std::string::npos
                                      ? std::string_view(entry.path)
                                      : std::string_view(entry.path).substr(slash + 1);
    OSTREL_TRY_VOID(tree.directory(parent));
    kb::FileFd file = OSTREL_TRY(tree.create_file(parent, leaf));
    OSTREL_TRY_VOID(probe());
    FileSink sink(file);
    OSTREL_TRY_VOID(archive.copy(entry.path, probe, sink));
    OSTREL_TRY_VOID(sync_data(file));
  }
  OSTREL_TRY_VOID(probe());
  if (!tree.unchanged()) return core::fail(ZipError::cleanup_failed);
  // The Tree works through open descriptors, which stay usable even if the staging folder is moved
  // away; this checks that the name about to be renamed still leads to that folder.
  if (!matches(dest, staging, tree.root_identity())) return core::fail(ZipError::cleanup_failed);
  if (auto renamed = kb::rename_exclusive(dest, staging, dest, folder, kNoPath); !renamed) {
    return core::fail(store_error(renamed.error()));
  }
  return {};
}

}  // namespace

std::string staging_name() {
  auto id = core::new_uuid_v4();
  // Without randomness the name is still fresh enough to try: creation is
  // exclusive, and a taken name fails as target_exists.
  return std::string(kStagingPrefix) +
         (id ? *id : std::string("00000000-0000-4000-8000-000000000000"));
}

// An early refusal before any content is copied. The name can still be taken afterwards, so the
// exclusive rename remains the deciding check.
ZipStatus check_free(const kb::DirFd& dir, std::string_view name) {
  if (kb::inode_at(dir, name, kNoPath)) return core::fail(ZipError::target_exists);
  return {};
}

// A name that cannot be read does not match, so callers treat a vanished object like a replaced
// one.
bool matches(const kb::DirFd& dir, std::string_view name, const kb::InodeId& id) {
  auto found = kb::inode_at(dir, name, kNoPath);
  return found && *found == id;
}

ZipResult<Tree> Tree::make(kb::DirFd root) {
  auto id = kb::inode_at(root, ".", kNoPath);
  if (!id) return core::fail(ZipError::cleanup_failed);
  Tree tree;
  tree.root_identity_ = *id;
  // The root has the empty key, so the parent of a top-level object is found like any other.
  tree.dirs_.emplace(std::string(), std::move(root));
  return tree;
}

// Walks rel downwards and makes only what dirs_ lacks: for "a/b" with "a" present, just "b" is
// made, under the descriptor of "a". The returned pointer survives later additions, since map
// nodes do not move.
ZipResult<const kb::DirFd*> Tree::directory(std::string_view rel) {
  std::string parent;
  if (!rel.empty()) {
    for (std::string_view segment : split(rel)) {
      std::string key = child_key(parent, segment);
      if (!dirs_.contains(key)) {
        // find cannot miss: parent is empty, or its key was found or added on the previous turn.
        const kb::DirFd& at = dirs_.find(parent)->second;
        if (auto made = kb::make_dir(at, segment, kNoPath); !made) {
          return core::fail(store_error(made.error()));
        }
        auto opened = kb::open_dir_at(at, segment, kNoPath);
        if (!opened) return core::fail(store_error(opened.error()));
        auto id = kb::inode_at(*opened, ".", kNoPath);
        if (!id) return core::fail(ZipError::cleanup_failed);
        // Recorded after its parent, an order that rollback relies on.
        created_.push_back(Created{parent, std::string(segment), *id, true});
        dirs_.emplace(key, std::move(*opened));
      }
      parent = std::move(key);
    }
  }
  return &dirs_.find(parent)->second;
}

ZipResult<kb::FileFd> Tree::create_file(std::string_view parent, std::string_view name) {
  const kb::DirFd& at = *OSTREL_TRY(directory(parent));
  auto file = kb::create_leaf_exclusive(at, name, kNoPath);
  if (!file) return core::fail(store_error(file.error()));
  const kb::InodeId id = OSTREL_TRY(identity_of(*file));
  created_.push_back(Created{std::string(parent), std::string(name), id, false});
  return std::move(*file);
}

// The first pass checks that recorded names still lead to the recorded objects. The second
// compares each folder's listing with the record, which reveals additions the first pass cannot
// see.
bool Tree::unchanged() const {
  for (const Created& made : created_) {
    if (!matches(dirs_.find(made.parent)->second, made.name, made.identity)) return false;
  }
  for (const auto& [key, fd] : dirs_) {
    auto listed = kb::read_dir_entries(fd, kNoPath);
    if (!listed) return false;
    std::size_t expected = 0;
    // Files and subfolders both count, but only direct children: a folder given x.txt and sub
    // expects 2, whatever sub holds.
    for (const Created& made : created_) expected += made.parent == key ? 1 : 0;
    if (listed->size() != expected) return false;
    for (const kb::DirEntryInfo& row : *listed) {
      const bool ours = std::any_of(created_.begin(), created_.end(), [&](const Created& made) {
        return made.parent == key && made.name == row.name;
      });
      if (!ours) return false;
    }
  }
  return true;
}

ZipStatus Tree::rollback(const kb::DirFd& dest, std::string_view staging) {
  bool clean = true;
  // Backwards, so that folders are emptied before their own turn: "a", "a/b", "a/b/x" are removed
  // as x, b, a. A failure does not stop the loop; the rest is still tried.
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
    const kb::DirFd& parent = dirs_.find(it->parent)->second;
    if (!matches(parent, it->name, it->identity)) {
      clean = false;
      continue;
    }
    auto removed = it->directory ? kb::remove_dir_empty(parent, it->name, kNoPath)
                                 : kb::unlink_leaf(parent, it->name, kNoPath);
    if (!removed) clean = false;
  }
  if (matches(dest, staging, root_identity_)) {
    if (!kb::remove_dir_empty(dest, staging, kNoPath)) clean = false;
  } else {
    clean = false;
  }
  if (!clean) return core::fail(ZipError::cleanup_failed);
  return {};
}

ZipStatus extract(const Archive& archive, const std::string& dest, std::string_view folder_name,
                  const Probe& probe) {
  // The name, the probe and the destination are checked before anything is created, so these early
  // returns leave nothing to undo.
  const std::string folder = OSTREL_TRY(safe_leaf(folder_name));
  OSTREL_TRY_VOID(probe());
  const kb::DirFd dir = OSTREL_TRY(open_destination(dest));
  OSTREL_TRY_VOID(check_free(dir, folder));
  const std::string staging = staging_name();
  if (auto made = kb::make_dir(dir, staging, kNoPath); !made) {
    return core::fail(store_error(made.error()));
  }
  auto root = kb::open_dir_at(dir, staging, kNoPath);
  if (!root) return core::fail(ZipError::cleanup_failed);
  Tree tree = OSTREL_TRY(Tree::make(std::move(*root)));
  auto done = fill_and_publish(archive, tree, dir, staging, folder, probe);
  if (done) return {};
  // A rollback failure takes precedence, because the caller must learn that something stayed
  // behind; after a full rollback the first error is returned.
  OSTREL_TRY_VOID(tree.rollback(dir, staging));
  return done;
}

ZipStatus save_file(const Archive& archive, std::string_view path, const std::string& target,
                    const Probe& probe) {
  OSTREL_TRY_VOID(probe());
  const std::filesystem::path chosen(target);
  const std::string parent_path = chosen.parent_path().string();
  const std::string leaf = chosen.filename().string();
  // A bare "a.txt" has no parent path and is refused, so the target must name its folder; a
  // trailing slash leaves the leaf empty and is refused too.
  if (parent_path.empty() || leaf.empty() || !core::is_valid_utf8(leaf)) {
    return core::fail(ZipError::path_invalid);
  }
  const std::string name = OSTREL_TRY(safe_leaf(leaf));
  const kb::DirFd dir = OSTREL_TRY(open_destination(parent_path));
  OSTREL_TRY_VOID(check_free(dir, name));
  const std::string staging = staging_name();
  auto file = kb::create_leaf_exclusive(dir, staging, kNoPath);
  if (!file) return core::fail(store_error(file.error()));
  const kb::InodeId id = OSTREL_TRY(identity_of(*file));

  // A lambda, so that each early return inside it arrives at the one cleanup below.
  auto publish = [&]() -> ZipStatus {
    OSTREL_TRY_VOID(probe());
    FileSink sink(*file);
    OSTREL_TRY_VOID(archive.copy(path, probe, sink));
    OSTREL_TRY_VOID(sync_data(*file));
    OSTREL_TRY_VOID(probe());
    if (!matches(dir, staging, id)) return core::fail(ZipError::cleanup_failed);
    if (auto renamed = kb::rename_exclusive(dir, staging, dir, name, kNoPath); !renamed) {
      return core::fail(store_error(renamed.error()));
    }
    return {};
  };
  auto done = publish();
  if (done) return {};
  // The identity is compared first, so unlink runs only while the staging name still leads to the
  // file made here.
  if (!matches(dir, staging, id) || !kb::unlink_leaf(dir, staging, kNoPath)) {
    return core::fail(ZipError::cleanup_failed);
  }
  return done;
}

}  // namespace ostrel::archive
