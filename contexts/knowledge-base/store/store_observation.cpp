// The store's observation of a batch of file paths: every path gets its
// identity, or none does.
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/store/store_paths.hpp"
#include "contexts/knowledge-base/store/store_state.hpp"

namespace ostrel::kb {
namespace {

struct Observation {
  std::string path;
  std::optional<std::string> hint;
  std::optional<std::string> hash;
};

StoreResult<ObservationResult> observe(Held& held, std::span<const std::string> paths,
                                       const CancelPredicate& cancel) {
  std::vector<Observation> seen;
  seen.reserve(paths.size());
  for (const auto& path : paths) {
    if (cancel()) return ObservationResult{ObservationCancelled{}};
    OSTREL_TRY_VOID(refuse_private(path));
    auto parent = OSTREL_TRY(held.scope().descend_to_parent(path, false));
    auto stat = OSTREL_TRY(assert_regular_document(parent.dir, parent.leaf, path));
    Observation o{path, std::nullopt, std::nullopt};
    if (stat.modified_ms && stat.byte_size) o.hint = hint_of(*stat.modified_ms, *stat.byte_size);
    if (stat.byte_size && *stat.byte_size <= kFingerprintBudget)
      o.hash = fingerprint(held, parent.dir, parent.leaf, path);
    seen.push_back(std::move(o));
  }
  if (cancel()) return ObservationResult{ObservationCancelled{}};
  identity::IdentityRegistry snapshot = held.data.identity;
  ScopeProbe probe_fn(held.scope());
  std::vector<VaultDocumentObjectRefV1> refs;
  refs.reserve(seen.size());
  for (const auto& o : seen) {
    if (cancel()) {
      held.data.identity = std::move(snapshot);
      return ObservationResult{ObservationCancelled{}};
    }
    auto id = held.data.identity.assign_observed(
        probe_fn, o.path, o.hash ? std::optional<std::string_view>(*o.hash) : std::nullopt,
        std::nullopt);
    if (!id) {
      held.data.identity = std::move(snapshot);
      return core::fail(id.error());
    }
    refs.push_back(VaultDocumentObjectRefV1{std::move(*id), o.hint});
  }
  if (cancel()) {
    held.data.identity = std::move(snapshot);
    return ObservationResult{ObservationCancelled{}};
  }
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
  return with_held(*state_, [&](Held& held) { return observe(held, paths, should_cancel); });
}

}  // namespace ostrel::kb
