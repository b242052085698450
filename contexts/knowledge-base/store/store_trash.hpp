#pragma once
// The trash of one open vault as the document store answers it (trash.hpp):
// a document or a folder removed into it, its entries listed and read, an
// entry restored, purged, and the leftovers of interrupted removals
// reconciled (DocumentStore's trash calls go here). A removal tells the
// listeners the path that went; a restore what came back, with the texts
// the restore read (a file without an identity or UTF-8 text by its path);
// a purge and a reconcile tell nothing.
//
// A StoreTrash is a view of the store's state for the calls of one handle:
// made through a held handle it runs under that hold, else each call takes
// the store's lock for its own steps.
#include <string_view>
#include <vector>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/store/store_notices.hpp"
#include "contexts/knowledge-base/store/trash.hpp"

namespace ostrel::kb {

struct StoreState;
struct StoreHold;

class StoreTrash {
 public:
  StoreTrash(StoreState& state, StoreHold* hold) : state_(&state), hold_(hold) {}

  StoreResult<TrashReceipt> remove(std::string_view stable_id);
  StoreResult<TrashReceipt> remove_folder(std::string_view rel_path);
  StoreResult<std::vector<TrashEntry>> list_trash();
  StoreResult<TrashPreviewContent> read_trash(std::string_view trash_id);
  StoreResult<RestoreReceipt> restore(std::string_view trash_id);
  StoreResult<PurgeReceipt> purge(std::string_view trash_id, bool force);
  StoreResult<ReconcileReceipt> reconcile();

 private:
  // The hold the calls run under; none for the owner's handle.
  StoreHold* held_lock() const { return hold_; }
  void post(StoreChange change) { StoreNotices(*state_, hold_).post(std::move(change)); }

  StoreState* state_;
  StoreHold* hold_;
};

}  // namespace ostrel::kb
