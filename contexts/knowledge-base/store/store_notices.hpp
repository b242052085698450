#pragma once
// How a store operation tells the listeners what it changed: a view of the
// store's change delivery for the calls of one handle. Made through a held
// handle, a notice joins that hold's change set, delivered when the hold
// ends; made through the owner's handle, it is queued and delivered at once
// (store_changes.hpp). Called after the operation's own lock has ended,
// never under it, unless through the hold it was made in.
#include <cstdint>
#include <span>
#include <string_view>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/store/store_changes.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"

namespace ostrel::kb {

struct StoreState;
struct StoreHold;

class StoreNotices {
 public:
  StoreNotices(StoreState& state, StoreHold* hold) : state_(state), hold_(hold) {}

  void post(StoreChange change);
  // Under the operation's lock, right after `change` became visible on
  // disk: told to the listeners once every change recorded before it has
  // reached them, else not at all (StoreListener::change_visible).
  void visible(const VisibleChange& change);
  // A path that changed, its text not handed on.
  void touched(std::string_view rel_path);
  // What a mutation put at `rel_path` under `stable_id`, told with its
  // text, so no listener reads it back; `known_utf8` when the writer
  // checked the text on the way (otherwise text that is not UTF-8 is told
  // by its path alone).
  void document(std::string_view stable_id, std::string_view rel_path, std::string_view text,
                bool known_utf8 = false);
  // A rename or move: the paths, all it changed.
  void moved(std::string_view from, std::string_view to, bool is_document);
  // A byte save's outcome, told when it wrote.
  void written(const StoreResult<WriteOutcome>& outcome, std::string_view stable_id,
               std::span<const std::uint8_t> bytes);
  // A text save's outcome, told when it wrote.
  void saved(const WriteOutcome& outcome, std::string_view stable_id, std::string_view text,
             bool text_checked);

 private:
  StoreState& state_;
  StoreHold* hold_;
};

}  // namespace ostrel::kb
