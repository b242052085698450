// Incremental maintenance: after each mutation the system makes, one
// transaction brings the affected documents up to date. A hook never fails
// towards its caller; what it cannot do defers to a full rebuild.
#include <algorithm>

#include "contexts/retrieval/document_match.hpp"
#include "contexts/retrieval/extraction_cache.hpp"
#include "contexts/retrieval/search_index.hpp"

namespace ostrel::retrieval {

namespace {

// Tests every segment between slashes, the last included: "a/b/c.md" is asked as "a", "b" and
// "c.md", so a file's own name counts too.
bool has_excluded_segment(std::string_view rel_path) {
  std::size_t start = 0;
  while (true) {
    auto slash = rel_path.find('/', start);
    auto segment = rel_path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (is_excluded_folder_name(segment)) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// The slash test keeps siblings apart: for the folder "a/b", "a/b/c.md" is under it and "a/bc.md"
// is not. The folder's own path counts as under it.
bool is_under(std::string_view rel_path, std::string_view folder) {
  return rel_path == folder || (rel_path.size() > folder.size() && rel_path.starts_with(folder) &&
                                rel_path[folder.size()] == '/');
}

// As a subtree scan of `folder` takes a file: a Markdown name outside the
// excluded folders below it (the folder's own path is not tested).
bool scanned_below(std::string_view folder, std::string_view rel_path) {
  if (!is_under(rel_path, folder) || rel_path.size() == folder.size()) return false;
  const auto below = folder.empty() ? rel_path : rel_path.substr(folder.size() + 1);
  const auto slash = below.rfind('/');
  // For the folder "a" and the path "a/b/c.md", `below` is "b/c.md" and only "b" is held against
  // the excluded names; "a/c.md" has no inner folder and passes on its file name alone.
  return is_markdown_name(rel_path) &&
         (slash == std::string_view::npos || !has_excluded_segment(below.substr(0, slash)));
}

}  // namespace

RetrievalStatus SearchIndex::remove_path(std::string_view rel_path) {
  // With no index open there is nothing to remove, which counts as success.
  if (!ready_) return {};
  return in_transaction([&](EngineWriter& w) { return w.delete_rel_path(rel_path); });
}

// More than a question: for a path whose text comes from extraction it also drops the cached
// extraction and raises the epoch. A caller that must not cause this has to ask
// extraction::supported first.
bool SearchIndex::keeps_text_of(std::string_view rel_path) {
  if (extraction::supported(rel_path)) {
    extractions_.erase(std::string(rel_path));
    ++extraction_epoch_;
    return false;
  }
  return is_markdown_name(rel_path) && !has_excluded_segment(rel_path);
}

// Reads the text and learns the identity before the transaction opens, so a failure of either
// leaves the index as it was. Needs an open index, which hook() checks.
RetrievalStatus SearchIndex::upsert_path(VaultSource& source, std::string_view rel_path) {
  if (!keeps_text_of(rel_path)) return remove_path(rel_path);
  auto text = source.read_text_at(rel_path);
  if (!text) {
    // A file gone by the time it is read is a removal, not an error; any other read error goes
    // back to the caller.
    if (text.error().code() == RetrievalErrorCode::NotFound) return remove_path(rel_path);
    return core::fail(text.error());
  }
  std::string path(rel_path);
  auto refs = OSTREL_TRY(source.observe_paths(std::span<const std::string>(&path, 1)));
  if (refs.empty()) {
    return core::fail(RetrievalError::make(RetrievalErrorCode::IndexUnavailable,
                                           "search identity observation returned no document"));
  }
  auto document = index_document(ready_->fields, refs.front(), rel_path, name_of(rel_path), *text);
  return in_transaction([&](EngineWriter& w) -> EngineStatus {
    // The old row goes in the same transaction that adds the new one, so a repeated save does not
    // leave two rows for one path.
    OSTREL_TRY_VOID(w.delete_rel_path(rel_path));
    return w.add(document);
  });
}

// The counterpart of upsert_path for a caller that already has the identity and the text: no file
// is read and no identity looked up.
RetrievalStatus SearchIndex::upsert_document(std::string_view stable_id, std::string_view rel_path,
                                             std::string_view text) {
  if (!keeps_text_of(rel_path)) return remove_path(rel_path);
  auto document = index_document(ready_->fields, stable_id, rel_path, name_of(rel_path), text);
  return in_transaction([&](EngineWriter& w) -> EngineStatus {
    OSTREL_TRY_VOID(w.delete_rel_path(rel_path));
    return w.add(document);
  });
}

RetrievalStatus SearchIndex::move_path(VaultSource& source, std::string_view from,
                                       std::string_view to) {
  if (from == to) return {};
  // An extracted text belongs to its file's type: the file is handed out
  // again under its new name.
  if (extraction::supported(from) || !keeps_text_of(to)) {
    // The condition above stops at a supported `from` without asking about `to`, so the cached
    // extraction of `from` is dropped here and `to` is asked below.
    if (extraction::supported(from)) {
      extractions_.erase(std::string(from));
      ++extraction_epoch_;
    }
    OSTREL_TRY_VOID(remove_path(from));
    // From "a.md" to a type that is extracted, both rows go and no text is read; from such a type
    // to "a.md", the note is read as if newly saved.
    return keeps_text_of(to) ? upsert_path(source, to) : remove_path(to);
  }
  bool unheld = false;
  auto moved = in_transaction([&](EngineWriter& w) -> EngineStatus {
    // Whatever row stood at the target goes first, or the moved row would share its path.
    OSTREL_TRY_VOID(w.delete_rel_path(to));
    return rekey(w, from, to, unheld);
  });
  // The reading below waits until this transaction is over, because upsert_path opens its own.
  if (!moved) return moved;
  // Only a note the index held no text of is read.
  return unheld ? upsert_path(source, to) : RetrievalStatus();
}

// Moves one row inside the caller's transaction. When the writer cannot move it directly, the row
// is built anew from its stored identity and body. `unheld` is only ever set to true, so the
// caller must pass it in as false.
EngineStatus SearchIndex::rekey(EngineWriter& w, std::string_view from, std::string_view to,
                                bool& unheld) {
  // The text the index holds moves with its identity, under its id.
  if (OSTREL_TRY(w.move_rel_path(from, to))) return {};
  // Fetched before the delete below, which takes away the row these fields come from.
  auto stored = ready_->index->stored_at(from);
  if (!stored) return core::fail(stored.error());
  OSTREL_TRY_VOID(w.delete_rel_path(from));
  // Without both identity and body no row can be rebuilt. The old one is already deleted and the
  // result is still success, so a caller that ignores `unheld` would lose the document.
  if (!*stored || !(*stored)->stable_id || !(*stored)->body) {
    unheld = true;
    return {};
  }
  return w.add(
      index_document(ready_->fields, *(*stored)->stable_id, to, name_of(to), *(*stored)->body));
}

// Works from the paths the index holds, not from a listing of the folder, and moves all of them in
// one transaction. Needs an open index.
RetrievalStatus SearchIndex::move_subtree(std::string_view from, std::string_view to) {
  auto paths = ready_->index->rel_paths();
  if (!paths) return core::fail(index_error(paths.error()));
  std::erase_if(*paths, [&](const std::string& p) { return !is_under(p, from); });
  // Sorted only so that unique() can drop repeats; each path is then moved once, however many rows
  // carry it.
  std::sort(paths->begin(), paths->end());
  paths->erase(std::unique(paths->begin(), paths->end()), paths->end());
  // The rows the index holds move with their identities and texts: nothing
  // under the folder is read. A file whose text comes from extraction is
  // dropped with its cached extraction and handed out again.
  std::vector<std::string> unheld;
  auto moved = in_transaction([&](EngineWriter& w) -> EngineStatus {
    for (const auto& old_path : *paths) {
      // The rest keeps its leading slash: from "a/b" to "c", "a/b/x.md" gives "/x.md" and so
      // "c/x.md".
      const std::string new_path = std::string(to) + old_path.substr(from.size());
      if (extraction::supported(old_path)) {
        extractions_.erase(old_path);
        ++extraction_epoch_;
      }
      // Also true for a note moved to where no text is kept, such as below an excluded folder: its
      // row is dropped without a new one.
      if (extraction::supported(old_path) || !keeps_text_of(new_path)) {
        OSTREL_TRY_VOID(w.delete_rel_path(old_path));
        continue;
      }
      OSTREL_TRY_VOID(w.delete_rel_path(new_path));
      bool lacking = false;
      OSTREL_TRY_VOID(rekey(w, old_path, new_path, lacking));
      if (lacking) unheld.push_back(new_path);
    }
    return {};
  });
  if (!moved) return moved;
  // No source is at hand here to read the lacking texts from, so the move reports failure and
  // hook() turns that into a rebuild. Only the first such path is named.
  if (!unheld.empty()) {
    return core::fail(RetrievalError::with_path(RetrievalErrorCode::IndexUnavailable,
                                                "a moved document had no stored text",
                                                unheld.front()));
  }
  return {};
}

RetrievalStatus SearchIndex::upsert_subtree(VaultSource& source, std::string_view folder) {
  auto scanned = OSTREL_TRY(scan_documents_from(source, folder, [] { return true; }));
  if (!scanned) return {};
  std::vector<std::string> paths;
  paths.reserve(scanned->size());
  // The order matters: identities are matched to the scanned documents by position below.
  for (const auto& d : *scanned) paths.push_back(d.rel_path);
  auto refs = OSTREL_TRY(source.observe_paths(paths));
  return in_transaction([&](EngineWriter& w) -> EngineStatus {
    // Bounds the loop by the shorter list, so neither index runs past its end.
    std::size_t pairs = std::min(scanned->size(), refs.size());
    for (std::size_t i = 0; i < pairs; ++i) {
      const auto& d = (*scanned)[i];
      OSTREL_TRY_VOID(w.delete_rel_path(d.rel_path));
      OSTREL_TRY_VOID(w.add(index_document(ready_->fields, refs[i], d.rel_path, d.name, d.text)));
    }
    return {};
  });
}

RetrievalStatus SearchIndex::remove_subtree(std::string_view folder) {
  auto paths = ready_->index->rel_paths();
  if (!paths) return core::fail(index_error(paths.error()));
  // Sorting brings equal paths together for unique(), so each is deleted once.
  std::sort(paths->begin(), paths->end());
  paths->erase(std::unique(paths->begin(), paths->end()), paths->end());
  return in_transaction([&](EngineWriter& w) -> EngineStatus {
    for (const auto& rel_path : *paths) {
      if (is_under(rel_path, folder)) OSTREL_TRY_VOID(w.delete_rel_path(rel_path));
    }
    return {};
  });
}

// Runs one operation for a mutation that has already happened. An error becomes needs_rebuild_
// instead of reaching the caller, and without an open index the operation is not run at all, which
// is why the operations may use ready_ unchecked.
template <class Op>
void SearchIndex::hook(Op op) {
  if (!ready_) {
    needs_rebuild_ = true;
    return;
  }
  RetrievalStatus status = op();
  if (!status) needs_rebuild_ = true;
}

void SearchIndex::upsert_after_mutation(VaultSource& source, std::string_view rel_path) {
  hook([&] { return upsert_path(source, rel_path); });
}

void SearchIndex::written_after_mutation(std::string_view stable_id, std::string_view rel_path,
                                         std::string_view text) {
  hook([&] { return upsert_document(stable_id, rel_path, text); });
}

void SearchIndex::upsert_subtree_after_mutation(VaultSource& source, std::string_view folder) {
  hook([&] { return upsert_subtree(source, folder); });
}

// Takes texts the caller already holds in one batch, then reads the `unheld` ones one at a time,
// each in a transaction of its own. Both lists pass scanned_below, so the index gets the documents
// a scan of the folder would find.
RetrievalStatus SearchIndex::add_handed(VaultSource& source, std::string_view folder,
                                        std::span<const DocumentText> texts,
                                        std::span<const std::string> unheld) {
  std::vector<EngineDocument> documents;
  for (const auto& given : texts) {
    if (!scanned_below(folder, given.rel_path)) continue;
    documents.push_back(index_document(ready_->fields, given.stable_id, given.rel_path,
                                       name_of(given.rel_path), given.text));
  }
  auto added = in_transaction([&](EngineWriter& w) -> EngineStatus {
    // All old rows go before the batch is added, so no delete can hit a row just written.
    for (const auto& d : documents) OSTREL_TRY_VOID(w.delete_rel_path(d.rel_path));
    return w.add_all(documents);
  });
  if (!added) return added;
  for (const auto& rel_path : unheld) {
    if (scanned_below(folder, rel_path)) OSTREL_TRY_VOID(upsert_path(source, rel_path));
  }
  return {};
}

void SearchIndex::copied_after_mutation(VaultSource& source, std::string_view folder,
                                        std::span<const DocumentText> copies,
                                        std::span<const std::string> unheld) {
  hook([&] { return add_handed(source, folder, copies, unheld); });
}

void SearchIndex::restored_after_mutation(VaultSource& source, std::string_view rel_path,
                                          std::span<const DocumentText> texts,
                                          std::span<const std::string> unheld) {
  // Nothing handed on (an empty folder, or what came back could not be
  // looked at): the restore is found as the listing shows it.
  if (texts.empty() && unheld.empty()) return restore_after_mutation(source, rel_path);
  hook([&]() -> RetrievalStatus {
    // A document restored: its own path, as a save of it.
    if (texts.size() == 1 && texts.front().rel_path == rel_path && unheld.empty()) {
      // This case has to come before add_handed, whose filter refuses a path equal to the folder:
      // the document would be skipped without an error.
      return upsert_document(texts.front().stable_id, rel_path, texts.front().text);
    }
    // The same single document, but with no text handed on, so its file is read.
    if (texts.empty() && unheld.size() == 1 && unheld.front() == rel_path) {
      return upsert_path(source, rel_path);
    }
    return add_handed(source, rel_path, texts, unheld);
  });
}

void SearchIndex::move_after_mutation(VaultSource& source, std::string_view from,
                                      std::string_view to, bool is_document) {
  hook([&]() -> RetrievalStatus {
    // A folder move needs no source, as its rows are moved from what the index holds.
    return is_document ? move_path(source, from, to) : move_subtree(from, to);
  });
}

// True means the caller has nothing left to do, either because the rows moved or because a rebuild
// is now due. False means the document still has to be brought in with a source at hand.
bool SearchIndex::move_without_reading(std::string_view from, std::string_view to,
                                       bool is_document) {
  if (!is_document) {
    hook([&] { return move_subtree(from, to); });
    return true;
  }
  // Whether the index keeps a text, and no extraction on either side, so
  // that asking has no effect of its own.
  if (!ready_ || extraction::supported(from) || extraction::supported(to) || !keeps_text_of(to))
    return false;
  // Tested after the checks above, so a path whose text is not kept answers false even when it
  // does not change.
  if (from == to) return true;
  bool unheld = false;
  auto moved = in_transaction([&](EngineWriter& w) -> EngineStatus {
    OSTREL_TRY_VOID(w.delete_rel_path(to));
    return rekey(w, from, to, unheld);
  });
  // Done by hand rather than through hook(), because the outcome also decides the answer.
  if (!moved) needs_rebuild_ = true;
  // A failed transaction answers true, since the rebuild covers the document. After success the
  // answer is false only when no stored text was found; the old row is gone by then.
  return moved ? !unheld : true;
}

void SearchIndex::remove_after_mutation(std::string_view rel_path) {
  hook([&] { return remove_path(rel_path); });
}

void SearchIndex::remove_subtree_after_mutation(std::string_view folder) {
  hook([&] { return remove_subtree(folder); });
}

void SearchIndex::restore_after_mutation(VaultSource& source, std::string_view rel_path) {
  hook([&]() -> RetrievalStatus {
    // The parent's listing tells whether the path is now a folder or a file. A path at the top has
    // no parent and is looked up in the root listing.
    auto parent = parent_path_of(rel_path);
    auto rows = OSTREL_TRY(
        source.list(parent.empty() ? std::nullopt : std::optional<std::string_view>(parent),
                    [](std::string_view) { return true; }));
    for (const auto& row : rows) {
      if (row.rel_path != rel_path) continue;
      return row.directory ? upsert_subtree(source, rel_path) : upsert_path(source, rel_path);
    }
    // Reached when no row has the path; the error makes hook() ask for a rebuild.
    return core::fail(RetrievalError::with_path(
        RetrievalErrorCode::NotFound, "the restored search target is not present", rel_path));
  });
}

void SearchIndex::apply_change(VaultSource& source, const VaultChange& change) {
  hook([&]() -> RetrievalStatus {
    if (change.change_kind == "removed") return remove_path(change.rel_path);
    if (change.change_kind == "created" || change.change_kind == "modified") {
      return upsert_path(source, change.rel_path);
    }
    // Any other kind of change leaves the index alone and counts as success.
    return {};
  });
}

}  // namespace ostrel::retrieval
