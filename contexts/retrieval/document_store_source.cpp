/*
 * Adapts a document store to the source interface that retrieval works with. Listings, reads and
 * observations go to the store; from_store converts a refusal, and OSTREL_TRY returns that error
 * before the answer is reshaped. Store rows become ListedEntry values, and document refs are
 * reduced to their stable ids. The stamp method takes only the root path from the store and asks
 * the file system itself.
 */
#include "contexts/retrieval/document_store_source.hpp"

#include <sys/stat.h>

#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/retrieval/walk_memo.hpp"
#include "platform/core/parallel_for.hpp"

namespace ostrel::retrieval {

namespace {

// The store's answer with its refusal turned into retrieval's error.
template <class T>
RetrievalResult<T> from_store(kb::StoreResult<T> result) {
  if (!result) return core::fail(RetrievalError::from_store(result.error()));
  // The result was taken by value, so its content can be moved out instead of copied.
  return std::move(*result);
}

// Gives one id per ref, in the same order. walk_extractions pairs the observed ids with the paths
// it asked for by position, so skipping or sorting here would attach ids to the wrong files.
std::vector<std::string> stable_ids(const std::vector<kb::VaultDocumentObjectRefV1>& refs) {
  std::vector<std::string> ids;
  ids.reserve(refs.size());
  for (const auto& ref : refs) ids.push_back(ref.stable_id);
  return ids;
}

// Paths come from the store's own listings; anything that could leave the
// root is refused rather than stamped.
bool stampable(std::string_view rel_path) {
  // The empty path stands for the root itself, which stamp() then looks up without adding a slash.
  if (rel_path.empty()) return true;
  if (rel_path.front() == '/' || rel_path.back() == '/') return false;
  std::size_t start = 0;
  while (true) {
    auto slash = rel_path.find('/', start);
    // In the last segment there is no slash, and npos as the length takes the rest of the path.
    auto segment = rel_path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // Whole segments are compared: "a/../b" and "a//b" are refused, while "..a/b" passes.
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    // This stays inside the text, because a path ending in a slash was refused above.
    start = slash + 1;
  }
}

// The store's rows as the walk's entries, with the stamps of their status.
template <class Row>
std::vector<ListedEntry> listed_entries(std::vector<Row> rows) {
  std::vector<ListedEntry> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    // Stays empty when the row has no status, so the entry is still listed but without a stamp.
    std::optional<EntryStamp> stamp;
    if (row.status) {
      const auto& st = *row.status;
      // Seconds and nanoseconds are folded into one nanosecond count: 5 s and 20 ns give
      // 5'000'000'020. The mode comes from the row, not from its status.
      stamp = EntryStamp{st.dev,
                         st.ino,
                         row.mode,
                         st.size,
                         st.mtime_s * 1'000'000'000 + st.mtime_ns,
                         st.ctime_s * 1'000'000'000 + st.ctime_ns};
    }
    out.push_back(ListedEntry{std::move(row.rel_path), std::move(row.name), row.directory,
                              row.symlink, row.byte_size, row.modified_ms, stamp});
  }
  return out;
}

}  // namespace

std::string DocumentStoreSource::vault_instance_id() { return store_.vault_instance_id(); }

RetrievalResult<std::vector<ListedEntry>> DocumentStoreSource::list(
    std::optional<std::string_view> folder,
    const std::function<bool(std::string_view)>& file_filter) {
  return listed_entries(OSTREL_TRY(from_store(store_.list_unobserved(folder, file_filter))));
}

RetrievalResult<std::vector<std::vector<ListedEntry>>> DocumentStoreSource::list_each(
    std::span<const std::optional<std::string>> folders,
    const std::function<bool(std::string_view)>& file_filter) {
  auto levels = OSTREL_TRY(from_store(store_.list_unobserved_each(folders, file_filter)));
  // Sized before the parallel part, so that each worker assigns to its own indexes and the vector
  // never reallocates under another worker. Index i of the answer stays index i of the store's
  // levels.
  std::vector<std::vector<ListedEntry>> out(levels.size());
  core::parallel_for(levels.size(), 4, core::parallel_workers(),
                     [&](std::size_t begin, std::size_t end, std::size_t) {
                       for (std::size_t i = begin; i < end; ++i) {
                         // Moves the rows out of levels[i], which is why an index may be converted
                         // only once.
                         out[i] = listed_entries(std::move(levels[i]));
                       }
                     });
  return out;
}

RetrievalResult<std::string> DocumentStoreSource::read_text_at(std::string_view rel_path) {
  return from_store(store_.read_text_at(rel_path));
}

RetrievalResult<std::vector<std::string>> DocumentStoreSource::observe_paths(
    std::span<const std::string> paths) {
  return stable_ids(OSTREL_TRY(from_store(store_.observe_paths(paths))));
}

RetrievalResult<std::optional<std::vector<std::string>>>
DocumentStoreSource::observe_paths_cancellable(std::span<const std::string> paths,
                                               const IsCurrent& is_current) {
  // The store asks whether to stop, while the caller says whether the work is still wanted, hence
  // the negation.
  auto result = OSTREL_TRY(
      from_store(store_.observe_paths_cancellable(paths, [&is_current] { return !is_current(); })));
  if (std::holds_alternative<kb::ObservationCancelled>(result)) {
    // Cancellation is a success holding an empty optional, which keeps it apart both from a store
    // error and from an empty list of ids.
    return std::optional<std::vector<std::string>>();
  }
  return std::optional<std::vector<std::string>>(
      stable_ids(std::get<std::vector<kb::VaultDocumentObjectRefV1>>(result)));
}

RetrievalResult<FileBytes> DocumentStoreSource::read_bytes_bounded(std::string_view stable_id,
                                                                   std::uint64_t budget) {
  auto read = OSTREL_TRY(from_store(store_.read_bytes_bounded(stable_id, budget)));
  // The path travels with the bytes, so that complete_extraction can tell whether the id still
  // belongs to the path it was given.
  return FileBytes{std::move(read.rel_path), std::move(read.bytes)};
}

// walk_extractions compares this text with the one in its memo and ignores the remembered facts
// when it differs, so the two settings need different texts.
std::string DocumentStoreSource::listing_context() {
  return store_.show_hidden() ? "hidden shown" : "hidden left out";
}

std::optional<EntryStamp> DocumentStoreSource::stamp(std::string_view rel_path) {
  // A NUL byte would end the path early in c_str(), and another file would be stamped.
  if (!stampable(rel_path) || rel_path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string path = store_.root();
  if (!rel_path.empty()) {
    path.push_back('/');
    path.append(rel_path);
  }
  struct stat st {};
  // lstat describes a symbolic link itself, not its target. A failed lookup gives no stamp, and
  // walk_extractions then lists or reads afresh instead of using remembered facts.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return entry_stamp_of(st);
}

}  // namespace ostrel::retrieval
