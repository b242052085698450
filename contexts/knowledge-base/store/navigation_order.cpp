/*
 * Keeps a custom order of each folder's entries in one JSON file, which maps a folder's path to
 * the ordered paths of its children. A change takes the lock file, reads and validates the stored
 * order, edits it in memory and persists it through a temporary file and a rename. Each persist
 * gives the order a fresh revision, by which `write_navigation_order` refuses a caller who started
 * from an older one. Moves and renames made elsewhere are carried into the order by
 * `relocate_navigation_order`.
 */
#include "contexts/knowledge-base/store/navigation_order.hpp"

#include <sys/file.h>

#include <algorithm>
#include <set>

#include "contexts/knowledge-base/store/move_fence.hpp"
#include "contexts/knowledge-base/store/store_paths.hpp"
#include "contexts/knowledge-base/store/store_state.hpp"
#include "contexts/knowledge-base/store/structure_paths.hpp"
#include "contexts/knowledge-base/vault_fs/disk_full.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "platform/core/ids.hpp"

namespace ostrel::kb {
namespace {

using Code = StoreErrorCode;
using core::OrderedJson;

constexpr std::string_view kSiblings = "invalid navigation siblings";
constexpr std::string_view kInvalidOrder = "invalid navigation order";

StoreStatus check_named(std::string_view rel) {
  OSTREL_TRY(assert_admissible_rel(rel));
  return refuse_private(rel);
}

StoreResult<std::string> serialised(const NavigationOrder& order) {
  auto text = core::dump_compact(order.to_json());
  if (!text) return core::fail(invalid(std::string(kInvalidOrder)));
  // The limit that applies on reading is checked before writing too, so an order too large to be
  // read back never replaces a readable one.
  if (text->size() > kNavigationOrderMaxBytes)
    return core::fail(invalid("navigation order too large"));
  return std::move(*text);
}

StoreResult<std::string> fresh_revision() {
  auto id = core::new_uuid_v4();
  if (!id) return core::fail(StoreError::make(Code::Internal, "the random source is unavailable"));
  return std::move(*id);
}

// The folder's listed entries that are not links, as vault paths.
StoreResult<std::vector<std::string>> listed_children(Held& held, std::string_view folder) {
  // The vault root is the empty string here, but nullopt for `list_level`.
  auto nodes = OSTREL_TRY(list_level(
      held, folder.empty() ? std::nullopt : std::optional<std::string_view>(folder),
      [](std::string_view) { return true; }, false));
  std::vector<std::string> out;
  out.reserve(nodes.size());
  for (auto& node : nodes) {
    if (!node.symlink) out.push_back(std::move(node.rel_path));
  }
  return out;
}

// `from` becomes `to`, and everything below `from` moves below `to`.
std::string relocated(const std::string& path, std::string_view from, std::string_view to) {
  if (path == from) return std::string(to);
  // The rest of the path keeps its leading slash: with `from` "A" and `to` "B/A", "A/x.md" gives
  // "/x.md" and so "B/A/x.md".
  if (is_at_or_below(path, from)) return std::string(to) + path.substr(from.size());
  return path;
}

// The bytes are synced under a temporary name before the rename, so a reader finds either the old
// order or the whole new one, even after a crash.
StoreStatus write_temp_and_replace(const DirFd& dir, std::string_view bytes) {
  const std::string temp = ".navigation-order-" + OSTREL_TRY(fresh_revision()) + ".tmp";
  const std::string temp_rel = ".ostrel/" + temp;
  auto file = OSTREL_TRY(create_leaf_exclusive(dir, temp, temp_rel));
  const auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  const bool written =
      write_all(file.get(), data) && retry_eintr([&] { return sys().fsync(file.get()); }) == 0;
  // Saved before the close and the unlink, which can overwrite errno; otherwise a full disk could
  // be reported as a plain write failure.
  const int error_number = errno;
  file.reset();
  if (!written) {
    (void)unlink_leaf(dir, temp, temp_rel);
    return core::fail(unless_disk_full(
        error_number, StoreError::make(Code::WriteFailed, "cannot save navigation order")));
  }
  if (auto renamed = rename_leaf(dir, temp, leaf_of(kNavigationOrderPath), kNavigationOrderPath);
      !renamed) {
    (void)unlink_leaf(dir, temp, temp_rel);
    return renamed;
  }
  // The rename has already happened, so an error from here on means the new order is in place but
  // may not survive a crash.
  if (auto synced = sync_dir(dir, ".ostrel"); !synced) {
    if (is_disk_full(synced.error())) return synced;
    return core::fail(StoreError::with_path(Code::WriteFailed, "cannot sync the parent directory",
                                            kNavigationOrderPath));
  }
  return {};
}

}  // namespace

// Busy locks and stale revisions are reported through this as well as bad data, all as
// ConfigCorrupt, so only the message tells them apart.
StoreError invalid(std::string message) {
  return StoreError::make(Code::ConfigCorrupt, std::move(message));
}

OrderedJson NavigationOrder::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["version"] = version;
  out["revision"] = revision;
  OrderedJson map = OrderedJson::object();
  for (const auto& [folder, children] : folders) map[folder] = children;
  out["folders"] = std::move(map);
  return out;
}

StoreResult<NavigationOrder> parse_navigation_order(std::string_view bytes) {
  const auto bad = [] { return core::fail(invalid("invalid navigation order JSON")); };
  auto parsed = core::parse_ordered_json(bytes);  // refuses repeated keys
  // Together with the three `contains` checks below, a size of exactly 3 refuses extra keys as
  // well as missing ones.
  if (!parsed || !parsed->is_object() || parsed->size() != 3) return bad();
  const auto& value = *parsed;
  if (!value.contains("version") || !value.contains("revision") || !value.contains("folders"))
    return bad();
  const auto& version = value["version"];
  const auto& revision = value["revision"];
  const auto& folders = value["folders"];
  if (!version.is_number_unsigned() || !revision.is_string() || !folders.is_object()) return bad();
  // Checked before the narrowing cast, which would turn 4294967297 into 1 and let it pass as the
  // supported version.
  if (version.get<std::uint64_t>() > UINT32_MAX) return bad();
  NavigationOrder order;
  order.version = static_cast<std::uint32_t>(version.get<std::uint64_t>());
  order.revision = revision.get<std::string>();
  for (const auto& [folder, children] : folders.items()) {
    if (!children.is_array()) return bad();
    std::vector<std::string> list;
    list.reserve(children.size());
    for (const auto& child : children) {
      if (!child.is_string()) return bad();
      list.push_back(child.get<std::string>());
    }
    order.folders.emplace(folder, std::move(list));
  }
  return order;
}

// Run on each order read from disk and again before each write, so the rules hold on both sides of
// the file.
StoreStatus validate(const NavigationOrder& order) {
  if (order.version != 1 || order.folders.size() > kNavigationMaxFolders ||
      order.revision.size() > kNavigationMaxRevision) {
    return core::fail(invalid(std::string(kInvalidOrder)));
  }
  // Counts the children of all folders together; the limit is not per folder.
  std::size_t total = 0;
  for (const auto& [folder, children] : order.folders) {
    // The empty key stands for the vault root and is no path to check.
    if (!folder.empty()) OSTREL_TRY_VOID(check_named(folder));
    std::set<std::string_view> seen;
    for (const auto& child : children) {
      OSTREL_TRY_VOID(check_named(child));
      // A child must sit directly in its folder and appear once: under "a", "a/b.md" is accepted
      // but "a/c/d.md" is refused, its parent being "a/c".
      if (parent_of(child) != folder || !seen.insert(child).second ||
          ++total > kNavigationMaxChildren) {
        return core::fail(invalid(std::string(kSiblings)));
      }
    }
  }
  return {};
}

// Requested children refill, in their new order, the places that requested children held in
// `stored`; the others stay put and what is left over goes to the end. Stored [a, b, c, d] with
// requested [d, e, b] gives [a, d, c, e, b]. A name repeated in `requested` stays repeated, for
// `validate` to refuse.
std::vector<std::string> merge_children(const std::vector<std::string>& stored,
                                        const std::vector<std::string>& requested) {
  const std::set<std::string_view> wanted(requested.begin(), requested.end());
  std::vector<std::string> out;
  out.reserve(stored.size() + requested.size());
  std::size_t cursor = 0;
  for (const auto& child : stored) {
    if (wanted.contains(child) && cursor < requested.size()) {
      out.push_back(requested[cursor++]);
    } else {
      out.push_back(child);
    }
  }
  for (; cursor < requested.size(); ++cursor) out.push_back(requested[cursor]);
  return out;
}

namespace {

StoreResult<NavigationOrder> read_navigation_order_at(const DirFd& folder, std::string_view leaf) {
  // O_NONBLOCK keeps the open from hanging on a FIFO of this name, which the regular-file check
  // below then refuses.
  auto file = open_leaf_read_flags(folder, leaf, kNavigationOrderPath, O_NONBLOCK);
  if (!file) {
    // A file not there yet is no error: the caller gets a default order to start from.
    if (file.error().code() == Code::NotFound) return NavigationOrder{};
    return core::fail(std::move(file).error());
  }
  struct stat st {};
  if (retried_fstat(file->get(), &st) != 0)
    return core::fail(invalid("cannot inspect navigation order"));
  if (!S_ISREG(st.st_mode)) return core::fail(invalid("navigation order is not a file"));
  std::vector<std::uint8_t> bytes;
  if (!read_fd_bounded(file->get(), kNavigationOrderMaxBytes, bytes))
    return core::fail(invalid("cannot read navigation order"));
  if (bytes.size() > kNavigationOrderMaxBytes)
    return core::fail(invalid("navigation order too large"));
  auto order = OSTREL_TRY(parse_navigation_order(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  OSTREL_TRY_VOID(validate(order));
  return order;
}

}  // namespace

StoreResult<NavigationOrder> read_navigation_order(const VaultScope& scope) {
  auto parent = scope.descend_to_parent(kNavigationOrderPath, false);
  if (!parent) {
    if (parent.error().code() == Code::NotFound) return NavigationOrder{};
    return core::fail(std::move(parent).error());
  }
  return read_navigation_order_at(parent->dir, parent->leaf);
}

// Reads through the folder handle the lock holds, so the order comes from the same directory as
// the lock file.
StoreResult<NavigationOrder> read_navigation_order(const NavigationLock& lock) {
  return read_navigation_order_at(lock.folder(), leaf_of(kNavigationOrderPath));
}

StoreResult<NavigationLock> navigation_lock(const VaultScope& scope) {
  return navigation_lock(scope, nullptr);
}

// An `app` folder is borrowed and must outlive the returned lock; without one, the lock owns the
// folder it opened. The lock lasts as long as its descriptor stays open.
StoreResult<NavigationLock> navigation_lock(const VaultScope& scope, const DirFd* app) {
  NavigationLock lock{
      OwnedFd(), app ? FolderRef::borrowing(*app)
                     : FolderRef::owning(std::move(
                           OSTREL_TRY(scope.descend_to_parent(kNavigationLockPath, true)).dir))};
  // O_NOFOLLOW refuses a symbolic link at the lock's name, and O_CLOEXEC keeps the descriptor, and
  // the lock with it, out of programs started meanwhile.
  const int fd = retry_eintr([&] {
    return sys().openat(lock.folder().get(), "navigation-order.lock",
                        O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
  });
  if (fd < 0) return core::fail(invalid("cannot lock navigation order"));
  // Owned before the checks below, so that each early return closes it.
  lock.file = OwnedFd(fd);
  struct stat st {};
  if (retried_fstat(fd, &st) != 0) return core::fail(invalid("cannot inspect navigation lock"));
  if (!S_ISREG(st.st_mode)) return core::fail(invalid(std::string(kNavigationBusy)));
  // Does not wait: a held lock is answered as busy at once. A flock belongs to the open file, so a
  // second `navigation_lock` in the same process is refused too while the first is held.
  if (retry_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0)
    return core::fail(invalid(std::string(kNavigationBusy)));
  return lock;
}

// Takes no lock itself: the caller must hold a NavigationLock from its read until this returns.
// The new revision is set in the caller's `order` even when the write then fails, so such an order
// should be discarded.
StoreStatus persist_navigation_order(const VaultScope& scope, NavigationOrder& order) {
  OSTREL_TRY_VOID(validate(order));
  order.revision = OSTREL_TRY(fresh_revision());
  const auto bytes = OSTREL_TRY(serialised(order));
  auto parent = OSTREL_TRY(scope.descend_to_parent(kNavigationOrderPath, true));
  return write_temp_and_replace(parent.dir, bytes);
}

StoreResult<NavigationOrder> write_navigation_order(Held& held, std::string_view folder,
                                                    const std::vector<std::string>& children,
                                                    std::string_view expected_revision) {
  const VaultScope& scope = held.scope();
  OSTREL_TRY_VOID(cross_vault_move::assert_available(scope));
  auto lock = OSTREL_TRY(navigation_lock(scope, held.data.locked_app()));
  auto order = OSTREL_TRY(read_navigation_order(lock));
  // Compared under the lock, so no other lock holder can change the order between this check and
  // the write.
  if (order.revision != expected_revision)
    return core::fail(invalid(std::string(kNavigationStale)));
  // A folder without a stored order gets an empty list here, and the merge then yields just the
  // requested children.
  auto& entry = order.folders[std::string(folder)];
  entry = merge_children(entry, children);
  OSTREL_TRY_VOID(validate(order));
  const auto listed = OSTREL_TRY(listed_children(held, folder));
  const std::set<std::string_view> present(listed.begin(), listed.end());
  // Only the requested children must exist. Stored ones that are gone from the folder stay in the
  // list and keep their places.
  for (const auto& child : children) {
    if (!present.contains(child)) return core::fail(invalid(std::string(kNavigationFolderChanged)));
  }
  OSTREL_TRY_VOID(persist_navigation_order(scope, order));
  return order;
}

// A failure is returned as a message, not an error, because the move itself has already been done;
// nullopt means there is nothing to report.
std::optional<std::string> relocate_navigation_order(Held& held, std::string_view from,
                                                     std::string_view to) {
  if (from == to) return std::nullopt;
  auto attempt = [&]() -> StoreStatus {
    auto lock = OSTREL_TRY(navigation_lock(held.scope(), held.data.locked_app()));
    auto order = OSTREL_TRY(read_navigation_order(lock));
    if (order.folders.empty()) return {};
    // A rename within one folder keeps the entry's place in the list; a move to another folder
    // takes it out of the old list.
    const bool moved_between = parent_of(from) != parent_of(to);
    decltype(order.folders) next;
    for (const auto& [key, children] : order.folders) {
      std::vector<std::string> kept;
      kept.reserve(children.size());
      for (const auto& child : children) {
        if (moved_between && child == from) continue;
        kept.push_back(relocated(child, from, to));
      }
      next.insert_or_assign(relocated(key, from, to), std::move(kept));
    }
    if (moved_between) {
      const std::string destination(parent_of(to));
      const auto listed = OSTREL_TRY(listed_children(held, destination));
      auto& list = next[destination];
      // An entry left from an earlier file of this name would make `to` appear twice, which
      // `validate` refuses.
      std::erase(list, std::string(to));
      std::set<std::string_view> have(list.begin(), list.end());
      // Collected apart from `list`, since growing it could move the strings that `have` points
      // into.
      std::vector<std::string> added;
      for (const auto& path : listed) {
        if (path != to && !have.contains(path)) added.push_back(path);
      }
      list.insert(list.end(), added.begin(), added.end());
      list.emplace_back(to);
    }
    // Without a change nothing is written, so the revision that callers hold stays current.
    if (next == order.folders) return {};
    order.folders = std::move(next);
    return persist_navigation_order(held.scope(), order);
  };
  auto done = attempt();
  if (done) return std::nullopt;
  return "文件已移动或改名，但自定义排序更新失败：" + done.error().message();
}

}  // namespace ostrel::kb
