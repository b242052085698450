// The store's change notices: on the hold they were made under, or posted
// to the outbox and delivered now.
#include "contexts/knowledge-base/store/store_notices.hpp"

#include "contexts/knowledge-base/store/store_state.hpp"
#include "contexts/knowledge-base/vault_fs/text.hpp"
#include "platform/core/invariant.hpp"
#include "platform/core/text.hpp"

namespace ostrel::kb {

void StoreNotices::post(StoreChange change) {
  state_.outbox.recorded();
  if (hold_) {
    hold_->changes.push_back(std::move(change));
    return;
  }
  // Set by the owner's handle at open, before any call.
  OSTREL_ASSERT(state_.owner != nullptr);
  ChangeSet one;
  one.push_back(std::move(change));
  state_.outbox.post(std::move(one));
  state_.outbox.deliver(state_.listeners, *state_.owner);
}

void StoreNotices::visible(const VisibleChange& change) {
  // A change told early never overtakes one recorded before it.
  if (!state_.outbox.settled()) return;
  for (const auto& listener : state_.listeners) {
    try {
      listener->change_visible(change);
    } catch (...) {
    }
  }
}

void StoreNotices::touched(std::string_view rel_path) {
  StoreChange change;
  change.kind = StoreChange::Kind::Touched;
  change.rel_path = std::string(rel_path);
  post(std::move(change));
}

void StoreNotices::document(std::string_view stable_id, std::string_view rel_path,
                            std::string_view text, bool known_utf8) {
  // Bytes that are not UTF-8 are no text any listener keeps: the path alone
  // tells it the file changed.
  if (!known_utf8 && !core::is_valid_utf8(text)) return touched(rel_path);
  StoreChange change;
  change.kind = StoreChange::Kind::Written;
  change.rel_path = std::string(rel_path);
  change.texts.push_back(
      ChangedText{std::string(stable_id), std::string(rel_path), std::string(text)});
  post(std::move(change));
}

void StoreNotices::moved(std::string_view from, std::string_view to, bool is_document) {
  StoreChange change;
  change.kind = StoreChange::Kind::Moved;
  change.rel_path = std::string(to);
  change.from = std::string(from);
  change.is_document = is_document;
  post(std::move(change));
}

void StoreNotices::written(const StoreResult<WriteOutcome>& outcome, std::string_view stable_id,
                           std::span<const std::uint8_t> bytes) {
  if (!outcome) return;
  if (const auto* written = std::get_if<WrittenOutcome>(&outcome->value)) {
    document(stable_id, written->rel_path, as_text(bytes));
  }
}

void StoreNotices::saved(const WriteOutcome& outcome, std::string_view stable_id,
                         std::string_view text, bool text_checked) {
  const auto* written = std::get_if<WrittenOutcome>(&outcome.value);
  if (!written) return;
  document(stable_id, written->rel_path, text, text_checked);
}

}  // namespace ostrel::kb
