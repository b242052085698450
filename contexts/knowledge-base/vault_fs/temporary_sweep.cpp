#include "contexts/knowledge-base/vault_fs/temporary_sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/sys_port.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/parallel_for.hpp"

namespace ostrel::kb {
namespace {

struct Folder {
  DirFd dir;
  std::string rel;
};

constexpr std::string_view kPrivateArea = ".ostrel";

bool in_private_area(std::string_view folder_rel) {
  return folder_rel == kPrivateArea ||
         (folder_rel.starts_with(kPrivateArea) && folder_rel.size() > kPrivateArea.size() &&
          folder_rel[kPrivateArea.size()] == '/');
}

// The private writers' names differ from a guarded write's only by their
// marker: read as that form, they parse the same way.
std::optional<TemporaryWriter> as_guarded_write(std::string_view head, std::string_view rest) {
  return temporary_writer(std::string(head) + "." + std::string(kTempMarker) + "-" +
                          std::string(rest));
}

bool dead_writer(std::string_view folder_rel, std::string_view name) {
  const auto writer = temporary_writer_in(folder_rel, name);
  return writer && temporary_writer_gone(*writer);
}

std::string child_rel(const std::string& rel, std::string_view name) {
  return rel.empty() ? std::string(name) : rel + "/" + std::string(name);
}

using KeptFolders = std::vector<std::pair<std::string, SweptFolder>>;

// One folder: its dead temporaries removed, its sub-folders queued, and
// with `kept` its names kept when it had none. The kind comes from the
// directory entry, so a note costs no status call.
std::size_t sweep_folder(const Folder& folder, std::vector<Folder>& queue, KeptFolders* kept) {
  // Before the read: a change after it shows as another status.
  struct stat before {};
  if (kept && retried_fstat(folder.dir.get(), &before) != 0) kept = nullptr;
  std::string names;
  const int copy = retry_eintr([&] { return sys().dup(folder.dir.get()); });
  if (copy < 0) return 0;
  DIR* stream = sys().fdopendir(copy);
  if (stream == nullptr) {
    sys().close(copy);
    return 0;
  }
  ::rewinddir(stream);
  std::vector<std::string> dirs;
  std::size_t removed = 0;
  while (const struct dirent* entry = ::readdir(stream)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (kept) {
      names.append(name);
      names.push_back('\0');
    }
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (retried_fstatat(folder.dir.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      dirs.emplace_back(name);
    } else if (type == DT_REG && dead_writer(folder.rel, name)) {
      if (unlink_leaf(folder.dir, name, child_rel(folder.rel, name))) ++removed;
    }
  }
  ::closedir(stream);
  for (const auto& name : dirs) {
    auto sub = open_dir_at(folder.dir, name, child_rel(folder.rel, name));
    if (sub) queue.push_back(Folder{std::move(*sub), child_rel(folder.rel, name)});
  }
  if (removed > 0) (void)sync_dir(folder.dir, folder.rel);
  if (kept && removed == 0) {
    kept->emplace_back(folder.rel, SweptFolder{status_stamp(before), std::move(names)});
  }
  return removed;
}

}  // namespace

std::optional<TemporaryWriter> temporary_writer_in(std::string_view folder_rel,
                                                   std::string_view name) {
  if (auto writer = temporary_writer(name)) return writer;
  if (!in_private_area(folder_rel) || !name.starts_with('.')) return std::nullopt;
  for (const std::string_view marker : {".revision-", ".tmp-", ".layout-"}) {
    const std::size_t at = name.rfind(marker);
    if (at == std::string_view::npos || at == 0) continue;
    if (auto writer = as_guarded_write(name.substr(0, at), name.substr(at + marker.size())))
      return writer;
  }
  constexpr std::string_view kRecoveryPrefix = ".recovery-";
  if (name.starts_with(kRecoveryPrefix))
    return as_guarded_write(".recovery", name.substr(kRecoveryPrefix.size()));
  return std::nullopt;
}

std::size_t sweep_dead_temporaries(const VaultScope& scope, std::size_t folder_limit,
                                   SweptListings* kept) {
  if (kept) *kept = SweptListings{core::wall_clock_ns(), {}};
  auto root = scope.descend_to_dir("");
  if (!root) return 0;
  std::vector<Folder> level;
  level.push_back(Folder{std::move(*root), std::string()});
  std::atomic<std::size_t> removed{0};
  std::size_t visited = 0;
  // A depth's folders are read on several threads: a vault's open waits on
  // the sweep, and on a large vault one thread spends most of it in the
  // kernel reading directories. A folder a chunk: a depth of a few dozen
  // folders (a vault's first) would otherwise be one chunk, on one thread.
  const std::size_t workers = core::parallel_workers();
  while (!level.empty() && visited < folder_limit) {
    const std::size_t count = std::min(level.size(), folder_limit - visited);
    visited += count;
    std::vector<std::vector<Folder>> found(workers);
    std::vector<KeptFolders> read(kept ? workers : 0);
    core::parallel_for(count, 1, workers, [&](std::size_t begin, std::size_t end, std::size_t w) {
      std::size_t here = 0;
      for (std::size_t i = begin; i < end; ++i) {
        here += sweep_folder(level[i], found[w], kept ? &read[w] : nullptr);
      }
      removed.fetch_add(here, std::memory_order_relaxed);
    });
    level.clear();
    for (auto& part : found) {
      std::move(part.begin(), part.end(), std::back_inserter(level));
    }
    for (auto& part : read) {
      for (auto& [rel, folder] : part)
        kept->folders.insert_or_assign(std::move(rel), std::move(folder));
    }
  }
  return removed.load();
}

std::optional<std::string> take_swept_names(SweptListings& kept, std::string_view rel,
                                            const DirFd& dir) {
  const auto it = kept.folders.find(std::string(rel));
  if (it == kept.folders.end()) return std::nullopt;
  SweptFolder folder = std::move(it->second);
  kept.folders.erase(it);
  struct stat now {};
  if (retried_fstat(dir.get(), &now) != 0 || status_stamp(now) != folder.stamp) return std::nullopt;
  // A time too far out to count in nanoseconds is taken as not settled.
  const auto before_sweep = [&](std::int64_t s, std::int64_t ns) {
    std::int64_t at = 0;
    return !__builtin_mul_overflow(s, std::int64_t{1'000'000'000}, &at) &&
           !__builtin_add_overflow(at, ns, &at) && at < kept.taken_ns - kSweptSettleNs;
  };
  if (!before_sweep(folder.stamp.mtime_s, folder.stamp.mtime_ns) ||
      !before_sweep(folder.stamp.ctime_s, folder.stamp.ctime_ns)) {
    return std::nullopt;
  }
  return std::move(folder.names);
}

}  // namespace ostrel::kb
