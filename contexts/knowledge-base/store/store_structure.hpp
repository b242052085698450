#pragma once
// The structure of one open vault's tree as the document store changes it:
// rename and move (documents keep their identity, folders carry every
// identity below them), duplicate (fresh identities) and the navigation
// order (DocumentStore's structural calls go here; the trash is
// store_trash.hpp). Each runs its own turn on the store's data in its own
// module (rename_move.hpp, duplicate.hpp, navigation_order.hpp) and then
// tells the listeners what it changed: a rename or move its two paths, a
// duplicate the copies as written. `rename_document_checked` refuses a file
// changed since `expected` was taken.
//
// A StoreStructure is a view of the store's state for the calls of one
// handle: made through a held handle it runs under that hold, else each
// call takes the store's lock for its own steps.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/store/duplicate.hpp"
#include "contexts/knowledge-base/store/navigation_order.hpp"
#include "contexts/knowledge-base/store/rename_move.hpp"
#include "contexts/knowledge-base/store/store_notices.hpp"

namespace ostrel::kb {

struct StoreState;
struct StoreHold;

class StoreStructure {
 public:
  StoreStructure(StoreState& state, StoreHold* hold) : state_(&state), hold_(hold) {}

  StoreResult<RenameReceipt> rename_document(std::string_view stable_id, std::string_view new_name);
  StoreResult<RenameReceipt> rename_document_checked(std::string_view stable_id,
                                                     std::string_view new_name,
                                                     const FileIdentitySnapshot& expected);
  StoreResult<RenameReceipt> rename_folder(std::string_view rel_path, std::string_view new_name);
  StoreResult<MoveReceipt> move_document(std::string_view stable_id,
                                         std::optional<std::string_view> destination);
  StoreResult<MoveReceipt> move_folder(std::string_view rel_path,
                                       std::optional<std::string_view> destination);
  StoreResult<DuplicateReceipt> duplicate_document(std::string_view stable_id);
  StoreResult<DuplicateReceipt> duplicate_folder(std::string_view rel_path);
  StoreResult<NavigationOrder> read_navigation_order();
  StoreResult<NavigationOrder> write_navigation_order(std::string_view folder,
                                                      const std::vector<std::string>& children,
                                                      std::string_view expected_revision);

 private:
  // The hold the calls run under; none for the owner's handle.
  StoreHold* held_lock() const { return hold_; }
  StoreNotices notices() const { return StoreNotices(*state_, hold_); }
  void post(StoreChange change) { notices().post(std::move(change)); }
  void tell_touched(std::string_view rel_path) { notices().touched(rel_path); }
  void tell_document(std::string_view stable_id, std::string_view rel_path, std::string_view text) {
    notices().document(stable_id, rel_path, text);
  }
  void tell_moved(std::string_view from, std::string_view to, bool is_document) {
    notices().moved(from, to, is_document);
  }

  StoreState* state_;
  StoreHold* hold_;
};

}  // namespace ostrel::kb
