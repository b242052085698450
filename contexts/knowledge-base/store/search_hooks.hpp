#pragma once
// What the store tells the vault's search index after it changed documents.
// A store opened without hooks uses the no-op below. The calls come after
// the store released its state mutex, so an implementation may list or read
// through the store.
#include <string_view>

namespace ostrel::kb {

class DocumentStore;

class SearchIndexHooks {
 public:
  virtual ~SearchIndexHooks() = default;
  // A document was written, created or duplicated at `rel_path`.
  virtual void upsert_after_mutation(DocumentStore& store, std::string_view rel_path) = 0;
};

class NoSearchIndexHooks final : public SearchIndexHooks {
 public:
  void upsert_after_mutation(DocumentStore&, std::string_view) override {}
};

}  // namespace ostrel::kb
