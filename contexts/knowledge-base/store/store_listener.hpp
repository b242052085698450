#pragma once
// What the store tells its listeners after it changed documents. A store
// keeps one list of them, fixed at open, and tells each in turn. Each
// mutation pushes what it wrote (identity, path and text), a folder's
// duplicate every copy it wrote, a restore the texts it read of what came
// back; a move, rename or trash tells the paths, which is all it changed, so
// a listener reads nothing back.
//
// The calls come after the operation's lock is released: an operation
// records what it changed (store_changes.hpp) and the store delivers it once
// its lock, or the hold the call was made through (DocumentStore::Hold), has
// ended. The changes of one store reach its listeners one at a time, in the
// order the operations committed. A listener is told the owner's handle;
// its calls on it take the store's lock as any caller's, so it may read the
// store but never holds it while it waits for another listener's call.
//
// A listener may also be told a change as soon as it is visible on disk
// (change_visible), before the store's syncs; the ordinary call for it still
// follows once the operation has ended.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::kb {

class DocumentStore;

// What a mutation put on disk: the identity it saved under, where the
// document is, and the whole text, valid UTF-8 (views valid for the call).
struct WrittenDocument {
  std::string_view stable_id;
  std::string_view rel_path;
  std::string_view text;
};

// What an operation has just made visible on disk, before its syncs: a
// document moved or renamed from `from` to `rel_path`, a document or folder
// at `rel_path` gone to the trash, or a document restored at `rel_path` with
// the identity and text it came back with (views valid for the call).
struct VisibleChange {
  enum class Kind : std::uint8_t { Moved, Removed, Restored };
  Kind kind = Kind::Moved;
  std::string_view rel_path;
  std::string_view from;
  bool is_document = true;
  WrittenDocument restored;
};

class StoreListener {
 public:
  virtual ~StoreListener() = default;
  // A document changed at `rel_path` whose text the store cannot hand on:
  // bytes that are not UTF-8, or an interrupted creation adopted whose
  // identity stood already.
  virtual void upsert_after_mutation(DocumentStore& store, std::string_view rel_path) = 0;
  // A save, creation, byte write, property save, duplicate or capture put
  // this text on disk. One that keeps no text is told of the path alone.
  virtual void written_after_mutation(DocumentStore& store, const WrittenDocument& written) {
    upsert_after_mutation(store, written.rel_path);
  }

  // After the structural operations (rename, move, duplicate, trash). A
  // listener without them is brought up to date by its next rebuild.
  virtual void upsert_subtree_after_mutation(DocumentStore& /*store*/,
                                             std::string_view /*folder*/) {}
  // A folder duplicated into `folder`: the copies it wrote with the
  // identities they were given and their texts, and the paths of those it
  // cannot hand on (no identity, no UTF-8 text, past its budget).
  virtual void copied_after_mutation(DocumentStore& store, std::string_view folder,
                                     std::span<const WrittenDocument> /*copies*/,
                                     std::span<const std::string> /*unheld*/) {
    upsert_subtree_after_mutation(store, folder);
  }
  virtual void move_after_mutation(DocumentStore& /*store*/, std::string_view /*from*/,
                                   std::string_view /*to*/, bool /*is_document*/) {}
  virtual void remove_after_mutation(std::string_view /*rel_path*/) {}
  virtual void remove_subtree_after_mutation(std::string_view /*folder*/) {}
  virtual void restore_after_mutation(DocumentStore& /*store*/, std::string_view /*rel_path*/) {}
  // A document or folder restored at `rel_path`: the texts the restore read
  // of what came back, with their identities, and the paths of the files it
  // cannot hand on (no identity, no UTF-8 text, past its budget).
  virtual void restored_after_mutation(DocumentStore& store, std::string_view rel_path,
                                       std::span<const WrittenDocument> /*texts*/,
                                       std::span<const std::string> /*unheld*/) {
    restore_after_mutation(store, rel_path);
  }

  // Called under the store's lock, in the order of the store's changes and
  // only when every change recorded before it has been told, right after
  // the change became visible. A listener may start its own part of it
  // elsewhere, never calling the store and never waiting for anything that
  // takes the store's lock; the ordinary call above follows when the
  // operation ends (none when it failed after this point, the change still
  // on disk). By default nothing starts early.
  virtual void change_visible(const VisibleChange& /*change*/) {}
};

using StoreListeners = std::vector<std::shared_ptr<StoreListener>>;

}  // namespace ostrel::kb
