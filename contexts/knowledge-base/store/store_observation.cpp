// The store's observation of a batch of file paths: every path gets its
// identity, or none does.
#include <deque>
#include <unordered_map>

#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/store/fingerprint_batch.hpp"
#include "contexts/knowledge-base/store/store_paths.hpp"
#include "contexts/knowledge-base/store/store_state.hpp"
#include "platform/core/invariant.hpp"

namespace ostrel::kb {
namespace {

struct Observation {
  std::string path;
  std::optional<std::string> hint;
};

// The file steps, without the store's lock: every path checked and hashed.
// Paths of one folder share one open descriptor of it, so a batch holds one
// descriptor per folder, not per path (a search rebuild observes the whole
// vault in one batch).
struct Scanned {
  std::deque<DirFd> dirs;
  std::vector<Observation> seen;
  std::vector<PendingFile> files;
};

StoreResult<std::optional<Scanned>> scan(const VaultScope& scope,
                                         std::span<const std::string> paths,
                                         const CancelPredicate& cancel) {
  Scanned out;
  std::unordered_map<std::string, const DirFd*> open_dirs;
  out.seen.reserve(paths.size());
  out.files.reserve(paths.size());
  for (const auto& path : paths) {
    if (cancel()) return std::optional<Scanned>{};
    OSTREL_TRY_VOID(refuse_private(path));
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    const DirFd* dir = nullptr;
    std::string leaf;
    if (auto known = open_dirs.find(folder); known != open_dirs.end()) {
      dir = known->second;
      leaf = path.substr(slash == std::string::npos ? 0 : slash + 1);
      // The leaf must pass the same checks the walk gives a first path.
      OSTREL_TRY(split_segments(path));
    } else {
      auto parent = OSTREL_TRY(scope.descend_to_parent(path, false));
      out.dirs.push_back(std::move(parent.dir));
      dir = &out.dirs.back();
      leaf = std::move(parent.leaf);
      open_dirs.emplace(folder, dir);
    }
    auto stat = OSTREL_TRY(assert_regular_document(*dir, leaf, path));
    Observation o{path, std::nullopt};
    if (stat.modified_ms && stat.byte_size) o.hint = hint_of(*stat.modified_ms, *stat.byte_size);
    const bool wanted = stat.byte_size && *stat.byte_size <= kFingerprintBudget;
    // The name is the path's last segment, as for a folder already open.
    const auto leaf_at = static_cast<std::uint32_t>(slash == std::string::npos ? 0 : slash + 1);
    out.files.push_back(PendingFile{dir, path, leaf_at, wanted});
    out.seen.push_back(std::move(o));
  }
  return std::optional<Scanned>(std::move(out));
}

StoreResult<ObservationResult> observe(Held& held, Scanned& scanned,
                                       const CancelPredicate& cancel) {
  if (cancel()) return ObservationResult{ObservationCancelled{}};
  // The scan fills both side by side, one entry per path.
  OSTREL_ASSERT(scanned.files.size() == scanned.seen.size());
  std::vector<std::optional<std::string>> hashes;
  hashes.reserve(scanned.files.size());
  for (std::size_t i = 0; i < scanned.files.size(); ++i) {
    auto confirmed = confirm(held, scanned.files[i]);
    if (!confirmed.present) {
      // Gone since it was checked: the check's own error.
      const auto& file = scanned.files[i];
      OSTREL_TRY(assert_regular_document(*file.dir, file.leaf(), scanned.seen[i].path));
    }
    // Copied now: the next file's confirm may change the cache.
    hashes.push_back(confirmed.hash ? std::optional<std::string>(*confirmed.hash) : std::nullopt);
  }
  // The batch's changes are taken back as a whole on cancellation or
  // failure; the registry is not copied for that.
  auto& registry = held.data.identity;
  registry.begin_tentative();
  ScopeProbe probe_fn(held.scope());
  identity::ObservationMemo memo;
  std::vector<VaultDocumentObjectRefV1> refs;
  refs.reserve(scanned.seen.size());
  for (std::size_t i = 0; i < scanned.seen.size(); ++i) {
    if (cancel()) {
      registry.rollback_tentative();
      return ObservationResult{ObservationCancelled{}};
    }
    const auto& hash = hashes[i];
    auto id = registry.assign_observed(probe_fn, scanned.seen[i].path,
                                       hash ? std::optional<std::string_view>(*hash) : std::nullopt,
                                       std::nullopt, &memo);
    if (!id) {
      registry.rollback_tentative();
      return core::fail(id.error());
    }
    refs.push_back(VaultDocumentObjectRefV1{std::move(*id), scanned.seen[i].hint});
  }
  if (cancel()) {
    registry.rollback_tentative();
    return ObservationResult{ObservationCancelled{}};
  }
  registry.commit_tentative();
  OSTREL_TRY_VOID(flush_registry(held, identity::FlushPolicy::Observation));
  return ObservationResult{std::move(refs)};
}

}  // namespace

StoreResult<std::vector<VaultDocumentObjectRefV1>> DocumentStore::observe_paths(
    std::span<const std::string> paths) {
  auto result = OSTREL_TRY(observe_paths_cancellable(paths, [] { return false; }));
  return std::get<std::vector<VaultDocumentObjectRefV1>>(std::move(result));
}

StoreResult<ObservationResult> DocumentStore::observe_paths_cancellable(
    std::span<const std::string> paths, const CancelPredicate& should_cancel) {
  // Checking and hashing the files runs without the store's lock; only the
  // registry's part holds it.
  auto scanned = OSTREL_TRY(scan(state_->scope, paths, should_cancel));
  if (!scanned) return ObservationResult{ObservationCancelled{}};
  prehash(*state_, held_lock(), scanned->files);
  return with_held(*state_, held_lock(),
                   [&](Held& held) { return observe(held, *scanned, should_cancel); });
}

}  // namespace ostrel::kb
