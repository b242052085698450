/*
 * Turns raw file-change notifications for one vault into checked change reports. The notifier's
 * handler reduces an event to root-relative paths and pushes them into a channel; the watcher
 * thread takes them out a settled burst at a time, asks the disk what a path is now, filters out
 * the store's own writes and passes the rest to the callbacks. The handle, the handler and the
 * thread share one Shared block, through which the handle stops the channel or marks the watcher
 * abandoned. The notifier starts watching before the thread does, so early events wait in the
 * channel.
 */
#include "contexts/knowledge-base/watch/vault_watch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "platform/core/file_change_notifier.hpp"
#include "platform/core/text.hpp"
#include "platform/core/thread_name.hpp"
#include "platform/core/thread_owner.hpp"

namespace ostrel::kb {

// Co-owned by the handle, the notifier's handler and the watcher thread, so it stays valid
// whichever of them ends first.
struct WatchHandle::Shared {
  explicit Shared(WatchLimits limits) : channel(limits) {}
  WatchChannel channel;
  std::atomic<bool> finished{false};
  // Set when the handle was dropped from a callback on the watcher's own
  // thread: the owner, and the suppressor and flag borrowed from it, are
  // gone, so the rest of the burst must not be looked at.
  std::atomic<bool> abandoned{false};
};

namespace {

using core::FileChangeKind;
using core::ModifyKind;
using core::RenameMode;

constexpr std::string_view kUnavailable = "watch_unavailable:";

// Matches whole path components, not just a text prefix: with root "/v/a", "/v/a/n.md" gives
// "n.md", while "/v/ab" is refused because the character after the prefix is 'b', not '/'. The
// root itself gives an empty string, which classify later drops.
std::optional<std::string> relative_to(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (path == root) return std::string();
  // A root of "/" needs its own case: its slash is already part of the prefix, so the separator
  // test below would look at the first letter of the name.
  if (root == "/") {
    if (!path.starts_with('/')) return std::nullopt;
    return std::string(path.substr(1));
  }
  if (path.size() <= root.size() || !path.starts_with(root) || path[root.size()] != '/') {
    return std::nullopt;
  }
  return std::string(path.substr(root.size() + 1));
}

// The change claimed of the path at `position` of an event's paths; none
// when the event says nothing of it.
std::optional<OsChange> claim(const core::FileChangeEvent& event, std::size_t position) {
  switch (event.kind) {
    case FileChangeKind::Access: return std::nullopt;
    case FileChangeKind::Create: return OsChange::Appeared;
    case FileChangeKind::Remove: return OsChange::Disappeared;
    case FileChangeKind::Any:
    case FileChangeKind::Other: return OsChange::Changed;
    case FileChangeKind::Modify: break;
  }
  if (event.modify != ModifyKind::Name) return OsChange::Changed;
  switch (event.rename) {
    case RenameMode::To: return OsChange::Appeared;
    case RenameMode::From: return OsChange::Disappeared;
    // A two-path rename lists the old name first and the new one second. With fewer than two paths
    // the side is unknown, so the weaker Changed is claimed and the disk decides.
    case RenameMode::Both:
      if (event.paths.size() < 2) return OsChange::Changed;
      return position == 0 ? OsChange::Disappeared : OsChange::Appeared;
    case RenameMode::Any:
    case RenameMode::Other: return OsChange::Changed;
  }
  return OsChange::Changed;
}

// True when any segment starts with a dot, so everything below a hidden folder is hidden too:
// "a/.git/x" passes over "a" and stops at ".git". Empty segments, as in "a/", are not hidden.
bool hidden(std::string_view rel) {
  std::size_t start = 0;
  while (start <= rel.size()) {
    auto slash = rel.find('/', start);
    auto segment = rel.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!segment.empty() && segment.front() == '.') return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
  return false;
}

std::string_view leaf_of(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// A temporary file of this process's own guarded writes: created and
// renamed away within one save, never a document.
bool own_temporary(std::string_view rel) {
  auto pid = temporary_name_pid(leaf_of(rel));
  return pid && *pid == ::getpid();
}

StoreError unavailable(const core::NotifierError& error) {
  std::string reason;
  switch (error.kind) {
    case core::NotifierErrorKind::Generic: reason = "generic"; break;
    case core::NotifierErrorKind::Io:
      reason = "io:" + std::string(core::io_error_class_name(error.error_number));
      break;
    case core::NotifierErrorKind::PathNotFound: reason = "path-not-found"; break;
    case core::NotifierErrorKind::WatchNotFound: reason = "watch-not-found"; break;
    case core::NotifierErrorKind::InvalidConfig: reason = "invalid-config"; break;
    case core::NotifierErrorKind::TooManyWatches:
      // The limit is named so the user knows which setting to raise.
      reason = "too-many-watches (" + error.text + ")";
      break;
  }
  return StoreError::make(StoreErrorCode::Internal, std::string(kUnavailable) + reason);
}

// An unset callback is allowed. Exceptions stop here because one escaping the thread function
// would end the whole process through std::terminate.
void deliver(const WatchCallbacks& callbacks, const VaultChangeEvent& change) {
  if (!callbacks.on_change) return;
  try {
    callbacks.on_change(change);
  } catch (...) {
  }
}

void report_lost(const WatchCallbacks& callbacks) {
  if (!callbacks.on_lost) return;
  try {
    callbacks.on_lost();
  } catch (...) {
  }
}

void run_watcher(std::unique_ptr<core::FileChangeNotifier> notifier,
                 const std::shared_ptr<WatchHandle::Shared>& shared, const std::string& root,
                 SelfWriteSuppressor& suppressor, const std::atomic<bool>& show_hidden,
                 const WatchCallbacks& callbacks) {
  core::set_current_thread_name(kWatchThreadName);
  auto scope = VaultScope::bind(root);
  if (!scope) return;
  // The probe keeps a reference to the bound scope, so the scope has to be declared before it and
  // outlive it.
  FsProbe probe(*scope);
  auto abandoned = [&] { return shared->abandoned.load(std::memory_order_acquire); };
  while (auto burst = shared->channel.next_burst()) {
    if (burst->lost) report_lost(callbacks);
    // The lost callback may itself have dropped the handle, so this is checked before the borrowed
    // suppressor is touched.
    if (abandoned()) break;
    if (burst->events.empty()) continue;
    // One time for the whole burst, so that slow callbacks do not age the suppressor's tokens for
    // the paths that come later in it.
    const std::uint64_t now = suppressor.now();
    // Read once per burst: a toggle takes effect from the next one. Relaxed order is enough, since
    // the flag publishes no other data.
    const bool show = show_hidden.load(std::memory_order_relaxed);
    for (const auto& event : burst->events) {
      if (auto change = classify(event, suppressor, probe, now, show)) deliver(callbacks, *change);
      // This leaves only the inner loop. The outer one ends as well, because the handle's
      // destructor stops the channel before it sets the flag, and next_burst then answers none.
      if (abandoned()) break;
    }
  }
  // The notifier ends with the thread.
  notifier.reset();
}

}  // namespace

std::optional<LeafStat> FsProbe::stat(std::string_view rel_path) {
  auto parent = scope_.descend_to_parent(rel_path, false);
  if (!parent) return std::nullopt;
  auto stat = stat_leaf(parent->dir, parent->leaf, rel_path);
  if (!stat) return std::nullopt;
  return *stat;
}

std::optional<std::string> FsProbe::hash(std::string_view rel_path) {
  auto parent = scope_.descend_to_parent(rel_path, false);
  if (!parent) return std::nullopt;
  // O_NONBLOCK keeps the open from hanging if the leaf has been replaced by a FIFO with no writer
  // since it was checked.
  auto file = open_leaf_read_flags(parent->dir, parent->leaf, rel_path, O_NONBLOCK);
  if (!file) return std::nullopt;
  auto read = hash_fd_bounded(file->get(), kWatchHashLimit);
  // A count above the limit means the file is longer than was allowed, so the hash would not stand
  // for the whole content. A file of exactly 16777216 bytes still gets one.
  if (read.read_error || read.byte_count > kWatchHashLimit) return std::nullopt;
  return std::move(read.hash);
}

std::vector<WatchEvent> reduce_event(const core::FileChangeEvent& event, std::string_view root) {
  std::vector<WatchEvent> out;
  for (std::size_t i = 0; i < event.paths.size(); ++i) {
    // The position is that in the event's own list, not in the output. For a rename into the
    // vault, path 0 lies outside and is skipped, yet path 1 is still claimed as Appeared.
    auto change = claim(event, i);
    if (!change) continue;
    auto rel = relative_to(event.paths[i], root);
    if (!rel || !core::is_valid_utf8(*rel)) continue;
    out.push_back(WatchEvent{std::move(*rel), *change});
  }
  return out;
}

std::optional<VaultChangeEvent> classify(const WatchEvent& event, SelfWriteSuppressor& suppressor,
                                         Probe& probe, std::uint64_t burst_time, bool show_hidden) {
  const std::string& rel = event.rel_path;
  if (rel.empty() || is_app_private(rel)) return std::nullopt;
  if (!show_hidden && hidden(rel)) return std::nullopt;
  if (own_temporary(rel)) return std::nullopt;
  // Structural changes are matched by path and kind before the disk is asked. The first match
  // consumes its token and ends the search, leaving the other kinds' tokens alone.
  for (auto kind : {StructureKind::CreateFolder, StructureKind::Rename, StructureKind::Move,
                    StructureKind::Duplicate, StructureKind::Remove, StructureKind::Restore}) {
    if (suppressor.consume_structure_if_match(rel, kind, burst_time)) return std::nullopt;
  }
  auto stat = probe.stat(rel);
  // The disk outweighs the claim: a path claimed as Appeared that has gone again by now is
  // reported as Removed.
  if (!stat) return VaultChangeEvent{rel, ChangeKind::Removed, std::nullopt};
  if (stat->is_dir) {
    // A folder that merely changed is not reported; changes of its entries arrive under their own
    // paths.
    if (event.change != OsChange::Appeared) return std::nullopt;
    return VaultChangeEvent{rel, ChangeKind::Created, std::nullopt};
  }
  if (!stat->is_file && !stat->is_symlink) return std::nullopt;
  // A file deleted and written again within one burst keeps its first claim, Disappeared, but is
  // found on disk and so becomes Modified.
  const ChangeKind kind =
      event.change == OsChange::Appeared ? ChangeKind::Created : ChangeKind::Modified;
  std::optional<std::string> hash;
  // An unknown size still gets a try, since hash enforces the same limit while reading. Symlinks
  // are reported without a hash.
  if (stat->is_file && (!stat->byte_size || *stat->byte_size <= kWatchHashLimit)) {
    hash = probe.hash(rel);
  }
  // Matching on content as well as path lets an outside edit made just after the store's own save
  // through, as its hash differs. Without a hash nothing can match, and the change is reported.
  if (hash && suppressor.consume_content_if_match(rel, *hash, burst_time)) return std::nullopt;
  return VaultChangeEvent{rel, kind, std::move(hash)};
}

WatchHandle::WatchHandle(std::shared_ptr<Shared> shared, std::thread thread)
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

WatchHandle::~WatchHandle() {
  // Has to come before the join: a thread waiting in next_burst for a first event would otherwise
  // never wake.
  shared_->channel.stop();
  if (!thread_.joinable()) return;
  // A callback that dropped the last owner of the store runs this on the
  // watcher's own thread, which cannot wait for itself: the process's
  // reaper joins it once the callback returns and the thread ends.
  if (thread_.get_id() == std::this_thread::get_id()) {
    shared_->abandoned.store(true, std::memory_order_release);
    core::ThreadOwner::adopt(std::move(thread_));
    return;
  }
  thread_.join();
}

bool WatchHandle::is_finished() const {
  return !thread_.joinable() || shared_->finished.load(std::memory_order_acquire);
}

StoreResult<std::unique_ptr<WatchHandle>> spawn_watch(const std::string& root,
                                                      SelfWriteSuppressor& suppressor,
                                                      const std::atomic<bool>& show_hidden,
                                                      WatchCallbacks callbacks,
                                                      WatchLimits limits) {
  auto shared = std::make_shared<WatchHandle::Shared>(limits);
  // The handler holds the channel alone, never the watcher.
  auto made = core::make_file_change_notifier(
      [shared, root](const core::Result<core::FileChangeEvent, core::NotifierError>& event) {
        if (!event) {
          // A folder left unwatched misses its changes from now on.
          if (event.error().kind == core::NotifierErrorKind::TooManyWatches) {
            shared->channel.mark_lost();
          }
          return;
        }
        if (event->rescan) {
          shared->channel.mark_lost();
          return;
        }
        // Reduced before push takes the channel's lock, so path checks never hold up the watcher
        // thread.
        shared->channel.push(reduce_event(*event, root));
      });
  if (!made) return core::fail(unavailable(made.error()));
  auto notifier = std::move(*made);
  if (auto watched = notifier->watch_recursive(root); !watched) {
    return core::fail(unavailable(watched.error()));
  }
  std::thread thread;
  try {
    // The suppressor and the flag are captured by reference and must outlive the thread's use of
    // them; root, shared and the callbacks belong to the closure.
    thread = std::thread([notifier = std::move(notifier), shared, root, &suppressor, &show_hidden,
                          callbacks = std::move(callbacks)]() mutable {
      run_watcher(std::move(notifier), shared, root, suppressor, show_hidden, callbacks);
      // Set after run_watcher returns for whatever reason, including a root that could not be
      // bound; pairs with the acquire load in is_finished.
      shared->finished.store(true, std::memory_order_release);
    });
  } catch (const std::system_error& e) {
    return core::fail(StoreError::make(
        StoreErrorCode::Internal, std::string(kUnavailable) + "io:" +
                                      std::string(core::io_error_class_name(e.code().value()))));
  }
  return std::make_unique<WatchHandle>(std::move(shared), std::move(thread));
}

}  // namespace ostrel::kb
