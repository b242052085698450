// The store's listings: one folder level, observed or not, through the
// fingerprint cache, and the folders offered as move destinations.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "contexts/knowledge-base/store/store_listing.hpp"

#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/store/fingerprint_batch.hpp"
#include "contexts/knowledge-base/store/move_fence.hpp"
#include "contexts/knowledge-base/store/store_paths.hpp"
#include "contexts/knowledge-base/store/store_state.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "platform/core/parallel_for.hpp"

namespace ostrel::kb {
namespace {

inline constexpr std::string_view kAttachmentsRoot = "attachments";

// With the flag off, a real root folder "attachments" that holds only
// managed attachment folders is hidden.
StoreResult<bool> attachments_root_hidden(Held& held) {
  auto dir = OSTREL_TRY(held.scope().descend_to_dir(kAttachmentsRoot));
  auto entries = OSTREL_TRY(read_dir_entries(dir, kAttachmentsRoot));
  if (entries.empty()) return false;
  for (const auto& entry : entries) {
    if (!entry.stat.is_dir || entry.stat.is_symlink) return false;
    if (!held.data.identity.is_attachment_dir(join_rel(kAttachmentsRoot, entry.name))) return false;
  }
  return true;
}

StoreResult<std::vector<VaultMoveFolder>> move_folders(Held& held,
                                                       std::optional<std::string_view> sub_path,
                                                       std::optional<std::string_view> exclude) {
  const FileFilter no_files = [](std::string_view) { return false; };
  auto excluded = [&](std::string_view path) {
    if (!exclude) return false;
    return path == *exclude || (path.size() > exclude->size() && path.starts_with(*exclude) &&
                                path[exclude->size()] == '/');
  };
  auto level = OSTREL_TRY(list_level(held, sub_path, no_files, false));
  std::vector<VaultMoveFolder> out;
  for (const auto& node : level) {
    if (!node.directory || node.symlink || excluded(node.rel_path)) continue;
    VaultMoveFolder folder{
        node.rel_path, node.name, node.created_ms, node.modified_ms, MoveFolderChildren::Empty,
        std::nullopt};
    auto inner = list_level(held, std::string_view(node.rel_path), no_files, false);
    if (!inner) {
      folder.children = MoveFolderChildren::Error;
      folder.error = inner.error().message();
    } else if (std::any_of(inner->begin(), inner->end(), [&](const VaultTreeNode& child) {
                 return child.directory && !child.symlink && !excluded(child.rel_path);
               })) {
      folder.children = MoveFolderChildren::Present;
    }
    out.push_back(std::move(folder));
  }
  return out;
}

}  // namespace

std::optional<std::string_view> fingerprint(Held& held, const DirFd& dir, std::string_view name,
                                            std::string_view rel) {
  // A hit costs one stat by name, no open.
  const std::string c(name);
  struct stat seen {};
  if (c.find('\0') == std::string::npos &&
      retried_fstatat(dir.get(), c.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(seen.st_mode)) {
    if (const std::string* hit = held.data.fingerprints.find(status_stamp(seen))) {
      ++held.data.stats.hits;
      return *hit;
    }
  }
  auto file = open_leaf_read_flags(dir, name, rel, O_NONBLOCK);
  if (!file) return std::nullopt;
  struct stat st {};
  if (retried_fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto key = status_stamp(st);
  ++held.data.stats.misses;
  auto hashed = hash_fd_bounded(file->get(), kFingerprintBudget);
  if (hashed.read_error || hashed.byte_count > kFingerprintBudget) return std::nullopt;
  return held.data.fingerprints.remember(key, std::move(hashed.hash));
}

namespace {

inline constexpr std::uint32_t kOwnName = UINT32_MAX;

// The paths of a folder's observed files, each followed by a NUL, in
// chunks that never move: one allocation for a folder's paths, not one per
// file.
class PathArena {
 public:
  std::string_view add(std::string_view sub, std::string_view name) {
    const std::size_t size = sub.empty() ? name.size() : sub.size() + 1 + name.size();
    if (chunks_.empty() || used_ + size + 1 > room_) {
      room_ = std::max(kChunk, size + 1);
      chunks_.push_back(std::make_unique_for_overwrite<char[]>(room_));
      used_ = 0;
    }
    char* const at = chunks_.back().get() + used_;
    char* p = at;
    if (!sub.empty()) {
      p = std::copy(sub.begin(), sub.end(), p);
      *p++ = '/';
    }
    p = std::copy(name.begin(), name.end(), p);
    *p = '\0';
    used_ += size + 1;
    return {at, size};
  }

 private:
  static constexpr std::size_t kChunk = 16 * 1024;
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::size_t used_ = 0;
  std::size_t room_ = 0;
};

// One folder read from disk, before the registry is consulted.
struct ScannedLevel {
  std::string sub;
  DirFd dir;
  PathArena paths;
  // An observed file's node has its name and path in its pending entry.
  std::vector<VaultTreeNode> nodes;
  // For each file node that will be observed, its place in `files`.
  std::vector<PendingFile> files;
  // By place in `nodes`: the node's pending file in `files`, kOwnName for
  // a node that has none.
  std::vector<std::uint32_t> file_at;
  // The places in `nodes` in name order.
  std::vector<std::uint32_t> order;
  // By place in `files`: whether the registry admits its path, checked
  // here rather than under the store's lock.
  std::vector<bool> admitted;
};

// Where an observed file's stable id sits in a listing's `ids`.
struct IdSpan {
  std::uint32_t at = 0;
  std::uint32_t size = 0;
  bool present = false;
};

// A folder's kept entries: their places in the scanned level in name order,
// and the identities of its observed files written one after another into
// one string, not one string per file. Revision hints are made as written.
struct KeptLevel {
  std::vector<std::uint32_t> order;
  std::string ids;
  std::vector<IdSpan> id_of;  // by place in the level
  // By place: where an observed file's name starts in its path, the node
  // holding no name of its own; kOwnName for the others.
  std::vector<std::uint32_t> leaf_at;
};

bool observed_at(const KeptLevel& kept, std::uint32_t i) {
  return !kept.leaf_at.empty() && kept.leaf_at[i] != kOwnName;
}

// A kept node's path and name: an observed file's sit in its pending entry.
std::string_view rel_in(const ScannedLevel& level, const KeptLevel& kept, std::uint32_t i) {
  if (!observed_at(kept, i)) return level.nodes[i].rel_path;
  return level.files[level.file_at[i]].rel;
}
std::string_view name_in(const ScannedLevel& level, const KeptLevel& kept, std::uint32_t i) {
  if (!observed_at(kept, i)) return level.nodes[i].name;
  return level.files[level.file_at[i]].leaf();
}

// A scanned node's name: a pending file's is the tail of its path.
std::string_view scanned_name(const ScannedLevel& level, std::uint32_t i) {
  const std::uint32_t file = level.file_at[i];
  return file == kOwnName ? std::string_view(level.nodes[i].name) : level.files[file].leaf();
}

// The entries in name order, before the registry's part: it then meets a
// folder's files in the registry's own order, one after another. Needs no
// lock, the level being the caller's own. A folder holds each name once,
// so no order among equals needs keeping.
void order_by_name(ScannedLevel& level) {
  // Sorted as (name, place) pairs: a comparison reads two names, not the
  // nodes and pending files they sit in.
  std::vector<std::pair<std::string_view, std::uint32_t>> named(level.nodes.size());
  for (std::uint32_t i = 0; i < named.size(); ++i) named[i] = {scanned_name(level, i), i};
  std::sort(named.begin(), named.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  level.order.resize(named.size());
  for (std::size_t k = 0; k < named.size(); ++k) level.order[k] = named[k].second;
}

// The registry's entry of `path`: a folder's files, met in name order, sit
// one after another among the registry's entries, so the one after the
// last found (`hint`) is tried before a search from the top.
identity::EntryMap::const_iterator entry_after(const identity::EntryMap& entries,
                                               identity::EntryMap::const_iterator hint,
                                               std::string_view path) {
  if (hint != entries.end()) {
    if (++hint != entries.end() && hint->first == path) return hint;
  }
  return entries.find(path);
}

bool same_fingerprint(const std::optional<std::string>& stored,
                      std::optional<std::string_view> seen) {
  if (!stored || !seen) return !stored && !seen;
  return *stored == *seen;
}

// The steps that need no registry: the folder's entries, the visibility
// rules, link targets and the filter. Safe without the store's lock: the
// scope is fixed at open and the flag is atomic.
StoreResult<std::unique_ptr<ScannedLevel>> scan_level(StoreState& state,
                                                      std::optional<std::string_view> sub_path,
                                                      const FileFilter& filter, bool observe) {
  OSTREL_TRY_VOID(cross_vault_move::assert_available(state.scope));
  auto level = std::make_unique<ScannedLevel>();
  level->sub = std::string(sub_path.value_or(""));
  const std::string& sub = level->sub;
  if (!sub.empty()) OSTREL_TRY_VOID(refuse_private(sub));
  level->dir = OSTREL_TRY(state.scope.descend_to_dir(sub));
  const bool show_hidden = state.show_hidden.load(std::memory_order_relaxed);
  // The names the open's sweep read, while the folder is as it was then.
  auto swept = state.swept.with(
      [&](SweptListings& kept) { return take_swept_names(kept, sub, level->dir); });
  // Room for the names the sweep read, or for a folder of a few hundred
  // notes: its nodes do not move time after time as it is read.
  const std::size_t room =
      swept && *swept ? std::min<std::size_t>(std::count((*swept)->begin(), (*swept)->end(), '\0'),
                                              kMaxListingRows)
                      : 256;
  level->nodes.reserve(room);
  if (observe) {
    level->files.reserve(room);
    level->file_at.reserve(room);
  }
  const DirEntryVisitor visit = [&](const DirEntryView& entry) {
    // A write in progress, or one a crash cut short, is not a document.
    if (is_temporary_name(entry.name)) return;
    // An observed listing writes every path into the level's arena (a file
    // keeps its path there); the others make each node its own.
    std::string own;
    const std::string_view rel = observe ? level->paths.add(sub, entry.name)
                                         : std::string_view(own = join_rel(sub, entry.name));
    if (!is_tree_visible(rel, show_hidden)) return;
    VaultTreeNode node;
    node.created_ms = entry.stat.created_ms;
    node.modified_ms = entry.stat.modified_ms;
    if (entry.stat.is_symlink) {
      auto target = read_link_target(level->dir, entry.name);
      if (!target || !link_stays_in_vault(sub, *target)) return;
      node.symlink = true;
    } else if (entry.stat.is_dir) {
      node.directory = true;
    } else if (entry.stat.is_file) {
      if (!filter(entry.name)) return;
      node.byte_size = entry.stat.byte_size;
      node.status = entry.stamp;
      node.mode = entry.mode;
      if (observe) {
        // The file's path stays in the arena, its name the path's tail,
        // until a caller asks for records (settle_paths).
        const bool wanted = entry.stat.byte_size && *entry.stat.byte_size <= kFingerprintBudget;
        const auto leaf_at = static_cast<std::uint32_t>(rel.size() - entry.name.size());
        PendingFile pending{&level->dir, rel, leaf_at, wanted};
        pending.listed = entry.stamp;
        level->file_at.resize(level->nodes.size(), kOwnName);
        level->file_at.push_back(static_cast<std::uint32_t>(level->files.size()));
        level->admitted.push_back(identity::admit(pending.rel).has_value());
        level->files.push_back(std::move(pending));
        level->nodes.push_back(std::move(node));
        return;
      }
    } else {
      return;
    }
    node.name = std::string(entry.name);
    node.rel_path = observe ? std::string(rel) : std::move(own);
    level->nodes.push_back(std::move(node));
  };
  if (swept && *swept) {
    OSTREL_TRY_VOID(visit_named_entries(level->dir, sub, **swept, kMaxListingRows, visit));
  } else {
    OSTREL_TRY_VOID(visit_dir_entries(level->dir, sub, kMaxListingRows, visit));
  }
  level->file_at.resize(level->nodes.size(), kOwnName);
  order_by_name(*level);
  return level;
}

// The registry's part, under the store's lock: managed attachment folders
// hidden, identities given to the files, the registry flushed (with
// `ticket`, a log append's sync left to the caller).
StoreResult<KeptLevel> keep_level(Held& held, ScannedLevel& level, bool observe,
                                  bool listed_current, std::optional<LogTicket>* ticket = nullptr) {
  const bool show_hidden = held.state.show_hidden.load(std::memory_order_relaxed);
  ScopeProbe probe_fn(held.scope());
  identity::ObservationMemo memo;
  // The kept nodes by their place in the level, in name order: the nodes
  // themselves move once.
  KeptLevel out;
  std::vector<std::uint32_t>& kept = out.order;
  kept.reserve(level.nodes.size());
  if (observe) {
    out.id_of.resize(level.nodes.size());
    out.leaf_at.assign(level.nodes.size(), kOwnName);
    out.ids.reserve(level.files.size() * 36);  // a UUID's text each
  }
  // The registry's entries, taken once a file is to be observed: a vault
  // opened for its search alone keeps its entries undecoded.
  const identity::EntryMap* entries = nullptr;
  identity::EntryMap::const_iterator hint;
  for (const std::uint32_t i : level.order) {
    auto& node = level.nodes[i];
    PendingFile* file =
        observe && level.file_at[i] != kOwnName ? &level.files[level.file_at[i]] : nullptr;
    const std::string_view rel_path = file != nullptr ? file->rel : node.rel_path;
    if (!show_hidden) {
      if (held.data.identity.is_attachment_dir(rel_path)) continue;
      // Only a real folder is probed; a file or link of that name is an
      // ordinary entry.
      if (rel_path == kAttachmentsRoot && node.directory &&
          OSTREL_TRY(attachments_root_hidden(held))) {
        continue;
      }
    }
    if (file != nullptr) {
      auto seen = confirm(held, *file, listed_current);
      // Gone or replaced by something else since the folder was read.
      if (!seen.present) continue;
      const std::size_t at = out.ids.size();
      if (entries == nullptr) {
        entries = &held.data.identity.file().entries;
        hint = entries->end();
      }
      // A tracked file with its fingerprint unchanged, the common case of
      // a repeat listing, is only read; anything else is the registry's.
      auto known = entry_after(*entries, hint, file->rel);
      if (known != entries->end() && level.admitted[level.file_at[i]] &&
          same_fingerprint(known->second.fingerprint, seen.hash)) {
        out.ids += known->second.stable_id;
        hint = known;
      } else {
        OSTREL_TRY_VOID(held.data.identity.assign_observed_to(out.ids, probe_fn, file->rel,
                                                              seen.hash, std::nullopt, &memo));
        // It may have taken an entry out of the registry.
        hint = entries->end();
      }
      out.id_of[i] = IdSpan{static_cast<std::uint32_t>(at),
                            static_cast<std::uint32_t>(out.ids.size() - at), true};
      out.leaf_at[i] = file->leaf_at;
    }
    kept.push_back(static_cast<std::uint32_t>(i));
  }
  if (observe && ticket) {
    *ticket = OSTREL_TRY(flush_registry_deferred(held, identity::FlushPolicy::Observation));
  } else if (observe) {
    OSTREL_TRY_VOID(flush_registry(held, identity::FlushPolicy::Observation));
  }
  return out;
}

std::optional<std::string_view> id_in(const KeptLevel& kept, std::uint32_t i) {
  if (kept.id_of.empty() || !kept.id_of[i].present) return std::nullopt;
  return std::string_view(kept.ids).substr(kept.id_of[i].at, kept.id_of[i].size);
}

// The observed files' paths handed from their pending entries to their
// nodes, outside the store's lock.
void settle_paths(ScannedLevel& level, const KeptLevel& kept) {
  if (kept.leaf_at.empty()) return;
  for (const std::uint32_t i : kept.order) {
    if (kept.leaf_at[i] != kOwnName)
      level.nodes[i].rel_path = std::string(level.files[level.file_at[i]].rel);
  }
}

// The kept entries as records, moved out of the level.
std::vector<VaultTreeNode> nodes_of(ScannedLevel& level, const KeptLevel& kept) {
  std::vector<VaultTreeNode> nodes;
  nodes.reserve(kept.order.size());
  for (const std::uint32_t i : kept.order) {
    auto& node = nodes.emplace_back(std::move(level.nodes[i]));
    if (!kept.leaf_at.empty() && kept.leaf_at[i] != kOwnName)
      node.name = node.rel_path.substr(kept.leaf_at[i]);
    if (node.modified_ms && node.byte_size)
      node.revision_hint = hint_of(*node.modified_ms, *node.byte_size);
    if (auto id = id_in(kept, i))
      node.object_ref = VaultDocumentObjectRefV1{std::string(*id), node.revision_hint};
  }
  return nodes;
}

// The kept entries as rows, moved out of the level: no revision hint, no
// record.
std::vector<ListedRow> rows_of(ScannedLevel& level, const KeptLevel& kept) {
  std::vector<ListedRow> rows;
  rows.reserve(kept.order.size());
  for (const std::uint32_t i : kept.order) {
    auto& node = level.nodes[i];
    if (!kept.leaf_at.empty() && kept.leaf_at[i] != kOwnName)
      node.name = node.rel_path.substr(kept.leaf_at[i]);
    rows.push_back(ListedRow{std::move(node.rel_path), std::move(node.name), node.directory,
                             node.symlink, node.byte_size, node.modified_ms, node.status,
                             node.mode});
  }
  return rows;
}

// The kept entries written as `to_json_text` writes their records, into
// `buffer`'s storage; none when a text is not valid UTF-8.
std::optional<std::string> text_of(const ScannedLevel& level, const KeptLevel& kept,
                                   std::string buffer) {
  std::string out = std::move(buffer);
  out.clear();
  out.reserve(2 + kept.order.size() * 480);
  out += '[';
  std::array<char, kHintChars> hint_chars{};
  for (std::size_t k = 0; k < kept.order.size(); ++k) {
    const std::uint32_t i = kept.order[k];
    const auto& node = level.nodes[i];
    std::optional<std::string_view> hint;
    if (node.modified_ms && node.byte_size)
      hint = hint_into(hint_chars, *node.modified_ms, *node.byte_size);
    std::optional<ListedObjectRef> ref;
    if (auto id = id_in(kept, i)) ref = ListedObjectRef{*id, hint};
    if (k) out += ',';
    if (!append_json_text(out, node, rel_in(level, kept, i), name_in(level, kept, i), hint, ref))
      return std::nullopt;
  }
  out += ']';
  return out;
}

}  // namespace

StoreResult<std::vector<VaultTreeNode>> list_level(Held& held,
                                                   std::optional<std::string_view> sub_path,
                                                   const FileFilter& filter, bool observe) {
  auto level = OSTREL_TRY(scan_level(held.state, sub_path, filter, observe));
  // Read under the lock: the listing is current.
  auto kept = OSTREL_TRY(keep_level(held, *level, observe, true));
  settle_paths(*level, kept);
  return nodes_of(*level, kept);
}

namespace {

struct ObservedLevel {
  std::unique_ptr<ScannedLevel> level;
  KeptLevel kept;
};

StoreResult<ObservedLevel> observed_level(StoreState& state, StoreHold* hold,
                                          std::optional<std::string_view> sub_path) {
  // Reading and hashing the folder runs without the store's lock, so reads
  // and saves of the vault go on meanwhile; only the registry's part holds it.
  // When no store operation that may change files ran in between (other
  // listings may have), what the folder read saw stands as if it had been
  // read under the lock, so its files are not looked up again there.
  // A walk of listings is work on the store: the registry's fold waits for it.
  state.fold.busy();
  const auto before =
      with_data(state.data, hold, [](StoreData& data) { return data.held_operations; });
  auto level = OSTREL_TRY(scan_level(
      state, sub_path, [](std::string_view) { return true; }, true));
  prehash(state, hold, level->files);
  std::optional<LogTicket> ticket;
  auto kept = OSTREL_TRY(with_held(
      state, hold,
      [&](Held& held) {
        const bool current = before && held.data.held_operations == *before;
        return keep_level(held, *level, true, current, &ticket);
      },
      false));
  // The identities shown must be durable first; the sync runs without the
  // lock, so listings running together share it.
  if (ticket) OSTREL_TRY_VOID(wait_registry_durable(state, hold, *ticket));
  return ObservedLevel{std::move(level), std::move(kept)};
}

}  // namespace

StoreResult<std::vector<VaultTreeNode>> StoreListing::list(
    std::optional<std::string_view> sub_path) {
  auto observed = OSTREL_TRY(observed_level(state_, hold_, sub_path));
  settle_paths(*observed.level, observed.kept);
  return nodes_of(*observed.level, observed.kept);
}

StoreResult<ListingReply> StoreListing::list_text(std::optional<std::string_view> sub_path,
                                                  std::string buffer) {
  auto observed = OSTREL_TRY(observed_level(state_, hold_, sub_path));
  if (auto text = text_of(*observed.level, observed.kept, std::move(buffer)))
    return ListingReply{std::move(*text)};
  settle_paths(*observed.level, observed.kept);
  return ListingReply{nodes_of(*observed.level, observed.kept)};
}

StoreResult<std::vector<VaultTreeNode>> StoreListing::list_unobserved(
    std::optional<std::string_view> sub_path, const FileFilter& filter) {
  return with_held(state_, hold_,
                   [&](Held& held) { return list_level(held, sub_path, filter, false); });
}

StoreResult<std::vector<std::vector<ListedRow>>> StoreListing::list_unobserved_each(
    std::span<const std::optional<std::string>> sub_paths, const FileFilter& filter) {
  using Scanned = StoreResult<std::unique_ptr<ScannedLevel>>;
  std::vector<Scanned> levels(sub_paths.size());
  core::parallel_for(sub_paths.size(), 1, core::parallel_workers(),
                     [&](std::size_t begin, std::size_t end, std::size_t) {
                       for (std::size_t i = begin; i < end; ++i) {
                         const auto& sub = sub_paths[i];
                         levels[i] = scan_level(
                             state_, sub ? std::optional<std::string_view>(*sub) : std::nullopt,
                             filter, false);
                       }
                     });
  auto held_kept = with_held(
      state_, hold_,
      [&](Held& held) -> StoreResult<std::vector<KeptLevel>> {
        std::vector<KeptLevel> kept;
        kept.reserve(levels.size());
        for (auto& level : levels) {
          if (!level) return core::fail(std::move(level).error());
          kept.push_back(OSTREL_TRY(keep_level(held, **level, false, true)));
        }
        return kept;
      },
      false);
  if (!held_kept) return core::fail(std::move(held_kept).error());
  auto& kept = *held_kept;
  // Moving the kept entries into records needs only the levels: done
  // outside the lock, each folder on its own.
  std::vector<std::vector<ListedRow>> out(levels.size());
  core::parallel_for(levels.size(), 4, core::parallel_workers(),
                     [&](std::size_t begin, std::size_t end, std::size_t) {
                       for (std::size_t i = begin; i < end; ++i) {
                         out[i] = rows_of(*levels[i].value(), kept[i]);
                       }
                     });
  return out;
}

StoreResult<std::vector<VaultMoveFolder>> StoreListing::list_move_folders(
    std::optional<std::string_view> sub_path, std::optional<std::string_view> exclude_subtree) {
  return with_held(state_, hold_,
                   [&](Held& held) { return move_folders(held, sub_path, exclude_subtree); });
}

FingerprintCacheStats StoreListing::fingerprint_cache_stats() {
  auto stats = with_data(state_.data, hold_, [](StoreData& data) { return data.stats; });
  return stats ? *stats : FingerprintCacheStats{};
}

StoreListing DocumentStore::listing() const { return StoreListing(*state_, held_lock()); }

}  // namespace ostrel::kb
