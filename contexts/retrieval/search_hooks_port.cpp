#include "contexts/retrieval/search_hooks_port.hpp"

#include <vector>

#include "contexts/retrieval/document_store_source.hpp"

namespace ostrel::retrieval {

// A poisoned index lock leaves the index as it is: the vault bridge reports
// the poisoned lock at the next search.
template <class Fn>
void SearchIndexMaintenance::with_index(Fn fn) {
  auto lock = index_->lock();
  if (!lock) return;
  fn(**lock);
}

void SearchIndexMaintenance::upsert_after_mutation(kb::DocumentStore& store,
                                                   std::string_view rel_path) {
  with_index([&](SearchIndex& index) {
    DocumentStoreSource source(store);
    index.upsert_after_mutation(source, rel_path);
  });
}

void SearchIndexMaintenance::written_after_mutation(kb::DocumentStore& /*store*/,
                                                    const kb::WrittenDocument& written) {
  with_index([&](SearchIndex& index) {
    index.written_after_mutation(written.stable_id, written.rel_path, written.text);
  });
}

void SearchIndexMaintenance::upsert_subtree_after_mutation(kb::DocumentStore& store,
                                                           std::string_view folder) {
  with_index([&](SearchIndex& index) {
    DocumentStoreSource source(store);
    index.upsert_subtree_after_mutation(source, folder);
  });
}

namespace {

std::vector<DocumentText> texts_of(std::span<const kb::WrittenDocument> written) {
  std::vector<DocumentText> texts;
  texts.reserve(written.size());
  for (const auto& c : written) texts.push_back(DocumentText{c.stable_id, c.rel_path, c.text});
  return texts;
}

}  // namespace

void SearchIndexMaintenance::copied_after_mutation(kb::DocumentStore& store,
                                                   std::string_view folder,
                                                   std::span<const kb::WrittenDocument> copies,
                                                   std::span<const std::string> unheld) {
  const auto texts = texts_of(copies);
  with_index([&](SearchIndex& index) {
    DocumentStoreSource source(store);
    index.copied_after_mutation(source, folder, texts, unheld);
  });
}

void SearchIndexMaintenance::restored_after_mutation(kb::DocumentStore& store,
                                                     std::string_view rel_path,
                                                     std::span<const kb::WrittenDocument> written,
                                                     std::span<const std::string> unheld) {
  const auto texts = texts_of(written);
  with_index([&](SearchIndex& index) {
    DocumentStoreSource source(store);
    index.restored_after_mutation(source, rel_path, texts, unheld);
  });
}

void SearchIndexMaintenance::move_after_mutation(kb::DocumentStore& store, std::string_view from,
                                                 std::string_view to, bool is_document) {
  with_index([&](SearchIndex& index) {
    DocumentStoreSource source(store);
    index.move_after_mutation(source, from, to, is_document);
  });
}

void SearchIndexMaintenance::remove_after_mutation(std::string_view rel_path) {
  with_index([&](SearchIndex& index) { index.remove_after_mutation(rel_path); });
}

void SearchIndexMaintenance::remove_subtree_after_mutation(std::string_view folder) {
  with_index([&](SearchIndex& index) { index.remove_subtree_after_mutation(folder); });
}

void SearchIndexMaintenance::restore_after_mutation(kb::DocumentStore& store,
                                                    std::string_view rel_path) {
  with_index([&](SearchIndex& index) {
    DocumentStoreSource source(store);
    index.restore_after_mutation(source, rel_path);
  });
}

void SearchIndexMaintenance::apply_change(kb::DocumentStore& store, const VaultChange& change) {
  with_index([&](SearchIndex& index) {
    DocumentStoreSource source(store);
    index.apply_change(source, change);
  });
}

}  // namespace ostrel::retrieval
