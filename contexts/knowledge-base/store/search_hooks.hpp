#pragma once
// What the store tells the vault's search index after it changed documents.
// A store opened without hooks uses the no-op below. Each mutation pushes
// what it wrote (identity, path and text), so a listener reads nothing
// back. The calls come after the operation's own turn on the store's data,
// but not always after its lock: a caller holding the store for a series
// (DocumentStore::Hold, as the desktop holds it for every command) holds it
// through the calls. An implementation may call the store on the calling
// thread (the hold is re-entrant there); it must never wait on another
// thread that needs the store.
#include <string_view>

namespace ostrel::kb {

class DocumentStore;

// What a mutation put on disk: the identity it saved under, where the
// document is, and the whole text, valid UTF-8 (views valid for the call).
struct WrittenDocument {
  std::string_view stable_id;
  std::string_view rel_path;
  std::string_view text;
};

class SearchIndexHooks {
 public:
  virtual ~SearchIndexHooks() = default;
  // A document changed at `rel_path` whose text the store cannot hand on:
  // bytes that are not UTF-8, or an interrupted creation adopted whose
  // identity stood already.
  virtual void upsert_after_mutation(DocumentStore& store, std::string_view rel_path) = 0;
  // A save, creation, byte write, property save, duplicate or capture put
  // this text on disk: the listener takes what it is told and reads nothing
  // back. One that keeps no text is told of the path alone.
  virtual void written_after_mutation(DocumentStore& store, const WrittenDocument& written) {
    upsert_after_mutation(store, written.rel_path);
  }

  // After the structural operations (rename, move, duplicate, trash). An
  // index without them is brought up to date by its next rebuild.
  virtual void upsert_subtree_after_mutation(DocumentStore& /*store*/,
                                             std::string_view /*folder*/) {}
  virtual void move_after_mutation(DocumentStore& /*store*/, std::string_view /*from*/,
                                   std::string_view /*to*/, bool /*is_document*/) {}
  virtual void remove_after_mutation(std::string_view /*rel_path*/) {}
  virtual void remove_subtree_after_mutation(std::string_view /*folder*/) {}
  virtual void restore_after_mutation(DocumentStore& /*store*/, std::string_view /*rel_path*/) {}
};

class NoSearchIndexHooks final : public SearchIndexHooks {
 public:
  void upsert_after_mutation(DocumentStore&, std::string_view) override {}
  void written_after_mutation(DocumentStore&, const WrittenDocument&) override {}
};

}  // namespace ostrel::kb
