/*
 * Declares the adapter that lets retrieval code reach a document store through VaultSource,
 * holding only a reference to that store and no state of its own between calls.
 */
#pragma once
// The VaultSource of a real vault: forwards to its DocumentStore. The only
// place of this library that knows the store's class.
#include "contexts/retrieval/vault_source.hpp"

namespace ostrel::kb {
// A declaration is enough for a reference member; the .cpp, which calls the store, includes the
// full class.
class DocumentStore;
}

namespace ostrel::retrieval {

class DocumentStoreSource final : public VaultSource {
 public:
  explicit DocumentStoreSource(kb::DocumentStore& store) : store_(store) {}

  std::string vault_instance_id() override;
  RetrievalResult<std::vector<ListedEntry>> list(
      std::optional<std::string_view> folder,
      const std::function<bool(std::string_view)>& file_filter) override;
  RetrievalResult<std::vector<std::vector<ListedEntry>>> list_each(
      std::span<const std::optional<std::string>> folders,
      const std::function<bool(std::string_view)>& file_filter) override;
  RetrievalResult<std::string> read_text_at(std::string_view rel_path) override;
  RetrievalResult<std::vector<std::string>> observe_paths(
      std::span<const std::string> paths) override;
  // The outer result carries a store failure; an empty optional inside it means that the
  // observation was cancelled.
  RetrievalResult<std::optional<std::vector<std::string>>> observe_paths_cancellable(
      std::span<const std::string> paths, const IsCurrent& is_current) override;
  RetrievalResult<FileBytes> read_bytes_bounded(std::string_view stable_id,
                                                std::uint64_t budget) override;
  // Empty for a path that is refused or cannot be looked up.
  std::optional<EntryStamp> stamp(std::string_view rel_path) override;
  std::string listing_context() override;

 private:
  // Not owned: the store must outlive this object.
  kb::DocumentStore& store_;
};

}  // namespace ostrel::retrieval
