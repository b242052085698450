/*
 * Passes each change of the document store to the locked search index, by two paths.
 * change_visible copies a change into the lane, whose thread applies it through run_visible
 * without the store. The call that follows claims that work by comparing kind, paths and, for a
 * restore, the text: claimed and finished, it returns at once; otherwise it runs the full hook
 * through with_index. The lane's thread and the hooks share one index lock, so no claim is made
 * while holding it.
 */
#include "contexts/retrieval/search_hooks_port.hpp"

#include <vector>

#include "contexts/retrieval/document_store_source.hpp"
#include "contexts/retrieval/index_lane.hpp"

namespace ostrel::retrieval {

namespace {

using Visible = kb::VisibleChange::Kind;

// The part of a visible change that reads nothing of the store; true when
// that was all of it.
bool run_visible(GuardedSearchIndex& guarded, const BegunChange& change) {
  auto lock = guarded.lock();
  // False makes the later claim count as not done, so the ordinary hook still gets its turn.
  if (!lock) return false;
  SearchIndex& index = **lock;
  switch (change.kind) {
    case Visible::Moved:
      // False here means the move needs the store after all; move_after_mutation then runs the
      // full hook with a source to read from.
      return index.move_without_reading(change.from, change.rel_path, change.is_document);
    case Visible::Removed:
      if (change.is_document) {
        index.remove_after_mutation(change.rel_path);
      } else {
        index.remove_subtree_after_mutation(change.rel_path);
      }
      return true;
    case Visible::Restored:
      index.written_after_mutation(change.stable_id, change.rel_path, change.text);
      return true;
  }
  return false;
}

}  // namespace

// The lane's function holds its own reference to the index, so the index lives as long as the lane
// can call it. It is captured from index_, which is declared before lane_ and so is already set.
SearchIndexMaintenance::SearchIndexMaintenance(std::shared_ptr<GuardedSearchIndex> index)
    : index_(std::move(index)),
      lane_(std::make_shared<IndexLane>([guarded = index_](const BegunChange& change) {
        return run_visible(*guarded, change);
      })) {}

void SearchIndexMaintenance::change_visible(const kb::VisibleChange& change) {
  // An index not open has nothing to do early: the store goes on as without
  // one. Asked without waiting, as the store's lock is held; one busy
  // elsewhere is in use, so open.
  auto held = index_->try_lock();
  // The hooks below take the index lock first and may then take the store's; waiting here with the
  // store's lock held would reverse that order and could deadlock.
  if (!held || (*held && !(**held)->ready())) return;
  // Released before the start, as the lane's thread needs this same lock to run the change.
  held->reset();
  (void)lane_->start(BegunChange{
      // Copied into strings of its own, as the lane may still be working after this call has
      // returned.
      change.kind, std::string(change.rel_path), std::string(change.from), change.is_document,
      std::string(change.restored.stable_id), std::string(change.restored.text)});
}

std::uint64_t SearchIndexMaintenance::started_early() const { return lane_->started(); }

// A poisoned index lock leaves the index as it is: the vault bridge reports
// the poisoned lock at the next search.
//
// A change begun early and never claimed (its operation failed after the
// change was visible) is older than any change told now: it ends first.
template <class Fn>
void SearchIndexMaintenance::with_index(Fn fn) {
  (void)lane_->claim([](const BegunChange&) { return false; });
  // Locked only after the claim: the begun change needs this lock to end, so waiting for it with
  // the lock held would never finish.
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
  // The text comes with the call, so no store source is made and nothing is read back.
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
  // Converted before the index lock is taken, which keeps the time under it shorter.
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
  // The early part knows one document only, so it stands for the whole restore just when one
  // document was written, none is unheld, and path, id and text are equal. With two written
  // documents, or one unheld path, the full hook runs.
  const auto begun = lane_->claim([&](const BegunChange& c) {
    return c.kind == Visible::Restored && c.rel_path == rel_path && written.size() == 1 &&
           unheld.empty() && written.front().rel_path == rel_path &&
           written.front().stable_id == c.stable_id && written.front().text == c.text;
  });
  if (begun && *begun) return;
  const auto texts = texts_of(written);
  with_index([&](SearchIndex& index) {
    DocumentStoreSource source(store);
    index.restored_after_mutation(source, rel_path, texts, unheld);
  });
}

void SearchIndexMaintenance::move_after_mutation(kb::DocumentStore& store, std::string_view from,
                                                 std::string_view to, bool is_document) {
  const auto begun = lane_->claim([&](const BegunChange& c) {
    return c.kind == Visible::Moved && c.from == from && c.rel_path == to &&
           c.is_document == is_document;
  });
  // Both must hold: a matching move was begun, and it did everything. A move begun but answered
  // false falls through to the full hook.
  if (begun && *begun) return;
  with_index([&](SearchIndex& index) {
    DocumentStoreSource source(store);
    index.move_after_mutation(source, from, to, is_document);
  });
}

// The document flag is compared too, so a folder's removal is not taken for that of a document at
// the same path.
bool SearchIndexMaintenance::removal_begun(std::string_view rel_path, bool is_document) {
  const auto begun = lane_->claim([&](const BegunChange& c) {
    return c.kind == Visible::Removed && c.rel_path == rel_path && c.is_document == is_document;
  });
  return begun && *begun;
}

void SearchIndexMaintenance::remove_after_mutation(std::string_view rel_path) {
  if (removal_begun(rel_path, true)) return;
  with_index([&](SearchIndex& index) { index.remove_after_mutation(rel_path); });
}

void SearchIndexMaintenance::remove_subtree_after_mutation(std::string_view folder) {
  if (removal_begun(folder, false)) return;
  with_index([&](SearchIndex& index) { index.remove_subtree_after_mutation(folder); });
}

void SearchIndexMaintenance::restore_after_mutation(kb::DocumentStore& store,
                                                    std::string_view rel_path) {
  with_index([&](SearchIndex& index) {
    DocumentStoreSource source(store);
    index.restore_after_mutation(source, rel_path);
  });
}

// Not a listener call: no early start is matched here, and with_index ends one still unclaimed
// before the change is applied.
void SearchIndexMaintenance::apply_change(kb::DocumentStore& store, const VaultChange& change) {
  with_index([&](SearchIndex& index) {
    DocumentStoreSource source(store);
    index.apply_change(source, change);
  });
}

}  // namespace ostrel::retrieval
