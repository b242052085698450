#include "contexts/retrieval/document_store_source.hpp"

#include "contexts/knowledge-base/store/document_store.hpp"

namespace ostrel::retrieval {

namespace {

std::vector<std::string> stable_ids(const std::vector<kb::VaultDocumentObjectRefV1>& refs) {
  std::vector<std::string> ids;
  ids.reserve(refs.size());
  for (const auto& ref : refs) ids.push_back(ref.stable_id);
  return ids;
}

}  // namespace

std::string DocumentStoreSource::vault_instance_id() { return store_.vault_instance_id(); }

StoreResult<std::vector<ListedEntry>> DocumentStoreSource::list(
    std::optional<std::string_view> folder,
    const std::function<bool(std::string_view)>& file_filter) {
  auto rows = OSTREL_TRY(store_.list_unobserved(folder, file_filter));
  std::vector<ListedEntry> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    out.push_back(ListedEntry{std::move(row.rel_path), std::move(row.name), row.directory,
                              row.symlink, row.byte_size, row.modified_ms});
  }
  return out;
}

StoreResult<std::string> DocumentStoreSource::read_text_at(std::string_view rel_path) {
  return store_.read_text_at(rel_path);
}

StoreResult<std::vector<std::string>> DocumentStoreSource::observe_paths(
    std::span<const std::string> paths) {
  return stable_ids(OSTREL_TRY(store_.observe_paths(paths)));
}

StoreResult<std::optional<std::vector<std::string>>> DocumentStoreSource::observe_paths_cancellable(
    std::span<const std::string> paths, const IsCurrent& is_current) {
  auto result =
      OSTREL_TRY(store_.observe_paths_cancellable(paths, [&is_current] { return !is_current(); }));
  if (std::holds_alternative<kb::ObservationCancelled>(result)) {
    return std::optional<std::vector<std::string>>();
  }
  return std::optional<std::vector<std::string>>(
      stable_ids(std::get<std::vector<kb::VaultDocumentObjectRefV1>>(result)));
}

StoreResult<FileBytes> DocumentStoreSource::read_bytes_bounded(std::string_view stable_id,
                                                               std::uint64_t budget) {
  auto read = OSTREL_TRY(store_.read_bytes_bounded(stable_id, budget));
  return FileBytes{std::move(read.rel_path), std::move(read.bytes)};
}

}  // namespace ostrel::retrieval
