#pragma once
// The search index as one of the document store's listeners: each call
// locks the vault's index and runs the matching hook, which never fails
// towards the store. The store tells it after its lock (store_listener.hpp),
// so what the hook reads of the store takes the store's lock for that read.
//
// A change the store makes visible before its syncs (a document or folder
// moved, gone to the trash, a document restored with its text) starts on
// the index's own thread (index_lane.hpp) as it happens, so the index's
// write runs while the store syncs; that part reads nothing of the store.
// The ordinary call for it then waits for that part and does only what is
// left, so the operation's caller returns with the index current. Copies
// share the thread.
#include <cstdint>
#include <memory>
#include <string_view>

#include "contexts/knowledge-base/store/store_listener.hpp"
#include "contexts/retrieval/search_index.hpp"
#include "platform/core/guarded.hpp"

namespace ostrel::retrieval {

using GuardedSearchIndex = core::Guarded<SearchIndex>;

class IndexLane;

class SearchIndexMaintenance final : public kb::StoreListener {
 public:
  explicit SearchIndexMaintenance(std::shared_ptr<GuardedSearchIndex> index);

  void upsert_after_mutation(kb::DocumentStore& store, std::string_view rel_path) override;
  void written_after_mutation(kb::DocumentStore& store,
                              const kb::WrittenDocument& written) override;
  void upsert_subtree_after_mutation(kb::DocumentStore& store, std::string_view folder) override;
  void copied_after_mutation(kb::DocumentStore& store, std::string_view folder,
                             std::span<const kb::WrittenDocument> copies,
                             std::span<const std::string> unheld) override;
  void move_after_mutation(kb::DocumentStore& store, std::string_view from, std::string_view to,
                           bool is_document) override;
  void remove_after_mutation(std::string_view rel_path) override;
  void remove_subtree_after_mutation(std::string_view folder) override;
  void restore_after_mutation(kb::DocumentStore& store, std::string_view rel_path) override;
  void restored_after_mutation(kb::DocumentStore& store, std::string_view rel_path,
                               std::span<const kb::WrittenDocument> texts,
                               std::span<const std::string> unheld) override;
  void change_visible(const kb::VisibleChange& change) override;
  void apply_change(kb::DocumentStore& store, const VaultChange& change);
  // How many visible changes were started on the index's thread (tests).
  std::uint64_t started_early() const;

 private:
  template <class Fn>
  void with_index(Fn fn);
  // Whether the removal of `rel_path` was begun early, waited for.
  bool removal_begun(std::string_view rel_path, bool is_document);
  std::shared_ptr<GuardedSearchIndex> index_;
  std::shared_ptr<IndexLane> lane_;
};

}  // namespace ostrel::retrieval
