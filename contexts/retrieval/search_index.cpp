#include "contexts/retrieval/search_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <system_error>

#include "contexts/retrieval/document_match.hpp"
#include "contexts/retrieval/extraction_cache.hpp"
#include "contexts/retrieval/fts5_engine.hpp"
#include "contexts/retrieval/index_metadata.hpp"
#include "contexts/retrieval/match_cache_fill.hpp"
#include "contexts/retrieval/match_text_file.hpp"

namespace ostrel::retrieval {

namespace {

constexpr std::string_view kUnavailable = "search index unavailable: ";
constexpr std::string_view kMetadataMismatch = "search index metadata does not match this Vault";

bool same_snapshot(const std::vector<SourceStamp>& a, const std::vector<SourceStamp>& b) {
  return a == b;
}

EngineResult<std::string> read_metadata_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return core::fail(EngineError{EngineError::Kind::Io, std::strerror(errno)});
  }
  std::string text;
  // Sized once: at 100,000 notes the file holds about 20 MB.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return core::fail(EngineError{EngineError::Kind::Io, std::strerror(err)});
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Creates or overwrites in place: the metadata is the last thing a rebuild
// writes, so an interrupted rebuild leaves a directory without it.
bool write_metadata_file(const std::filesystem::path& path, std::string_view text,
                         std::string& why) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      ::close(fd);
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    why = std::strerror(errno);
    return false;
  }
  return true;
}

// The engine's writer, forgetting the cached text of every path it deletes.
// A document the engine moves under its id keeps its cached text, made anew
// for its new path, and a document added (a save, a restore, a copy) gets
// the text it was added with, once the transaction has committed: a move,
// a save or a copy leaves a whole cache whole, so the next search need not
// read every document again.
class ForgettingWriter final : public EngineWriter {
 public:
  ForgettingWriter(EngineWriter& inner, MatchCache* cache) : inner_(inner), cache_(cache) {}
  EngineStatus delete_rel_path(std::string_view rel_path) override {
    if (cache_) {
      cache_->forget_rel_path(rel_path);
      std::erase_if(moved_, [&](const auto& m) { return m.second.rel_path == rel_path; });
    }
    return inner_.delete_rel_path(rel_path);
  }
  EngineStatus add(const EngineDocument& document) override {
    OSTREL_TRY_VOID(inner_.add(document));
    if (!cache_) return {};
    if (auto id = inner_.last_added()) keep_added(*id, document);
    return {};
  }
  EngineStatus add_all(std::span<const EngineDocument> documents) override {
    OSTREL_TRY_VOID(inner_.add_all(documents));
    if (!cache_) return {};
    // An engine that does not tell the ids leaves the documents to the next
    // fill, as the cache then lacks them.
    const auto ids = inner_.last_added_all();
    if (ids.size() != documents.size()) return {};
    moved_.reserve(moved_.size() + documents.size());
    for (std::size_t i = 0; i < ids.size(); ++i) keep_added(ids[i], documents[i]);
    return {};
  }
  EngineResult<bool> move_rel_path(std::string_view from, std::string_view to) override {
    if (!cache_) return inner_.move_rel_path(from, to);
    auto held = cache_->take_rel_path(from);
    cache_->forget_rel_path(to);
    // A text kept for either path in this transaction is not the moved one's.
    std::erase_if(moved_, [&](const auto& m) {
      return m.second.rel_path == to || m.second.rel_path == from;
    });
    auto moved = inner_.move_rel_path(from, to);
    if (moved && *moved) {
      for (auto& [id, text] : held) {
        text.move_to(to);
        moved_.emplace_back(id, std::move(text));
      }
    }
    return moved;
  }
  EngineStatus commit() override { return inner_.commit(); }
  EngineStatus rollback() override { return inner_.rollback(); }

  // After the commit: the moved and added documents' texts, as the engine
  // now stores them.
  void keep_written() {
    for (auto& [id, text] : moved_) {
      if (!cache_->fits(text)) {
        cache_->set_overflowed();
        continue;
      }
      cache_->insert(id, std::move(text));
    }
    moved_.clear();
  }

 private:
  void keep_added(DocId id, const EngineDocument& document) {
    moved_.emplace_back(id, match_text_of(IndexedDocument{document.stable_id, document.rel_path,
                                                          document.name, document.body}));
  }

  EngineWriter& inner_;
  MatchCache* cache_;
  // Texts moved or added, by id.
  std::vector<std::pair<DocId, MatchText>> moved_;
};

}  // namespace

// Reads of the records saved beside the index, each on a thread of its own;
// a future that was not started is not valid.
struct SavedAhead {
  std::future<std::optional<SourceIdentities>> identities;
  std::future<std::optional<SavedMatchTexts>> matches;
};

RetrievalError index_error(const EngineError& error) {
  return RetrievalError::make(RetrievalErrorCode::IndexUnavailable,
                              std::string(kUnavailable) + error.message);
}

RetrievalError index_io_error(std::string_view text) {
  return RetrievalError::make(RetrievalErrorCode::IndexUnavailable,
                              std::string(kUnavailable) + std::string(text));
}

EngineResult<IndexFields> fields_from_schema(EngineIndex& index) {
  auto names = OSTREL_TRY(index.field_names());
  for (auto name : kSchemaFieldNames) {
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      return core::fail(
          EngineError{EngineError::Kind::Schema, "missing search field " + std::string(name)});
    }
  }
  return IndexFields{};
}

EngineDocument index_document(const IndexFields&, std::string_view stable_id,
                              std::string_view rel_path, std::string_view name,
                              std::string_view body) {
  return EngineDocument{std::string(stable_id), std::string(rel_path),
                        std::string(name),      std::string(body),
                        std::string(name),      std::string(parent_path_of(rel_path)),
                        std::string(body)};
}

RetrievalResult<IndexedDocument> decode_document(const StoredFields& stored, const IndexFields&) {
  auto lacks = [](std::string_view label) {
    return core::fail(RetrievalError::make(RetrievalErrorCode::IndexCorrupt,
                                           "search index document lacks " + std::string(label)));
  };
  if (!stored.stable_id) return lacks("stableId");
  if (!stored.rel_path) return lacks("relPath");
  if (!stored.name) return lacks("name");
  if (!stored.body) return lacks("body");
  return IndexedDocument{*stored.stable_id, *stored.rel_path, *stored.name, *stored.body};
}

RetrievalResult<std::vector<IndexedDocument>> indexed_documents(ReadyIndex& ready) {
  auto count = ready.index->document_count();
  if (!count) return core::fail(index_error(count.error()));
  auto ids = ready.index->all_documents(std::max<std::uint64_t>(*count, 1));
  if (!ids) return core::fail(index_error(ids.error()));
  std::vector<IndexedDocument> out;
  out.reserve(ids->size());
  for (DocId id : *ids) {
    auto stored = ready.index->fetch(id);
    if (!stored) return core::fail(index_error(stored.error()));
    out.push_back(OSTREL_TRY(decode_document(*stored, ready.fields)));
  }
  return out;
}

EngineResult<ReadyIndex> open_matched(SearchEngine& engine, const std::filesystem::path& index_dir,
                                      std::string_view vault_instance_id) {
  auto index = OSTREL_TRY(engine.open(index_dir));
  auto fields = OSTREL_TRY(fields_from_schema(*index));
  return ReadyIndex{std::string(vault_instance_id), std::move(index), fields,
                    std::make_unique<MatchCache>()};
}

EngineResult<ReadyIndex> open_existing(SearchEngine& engine, const std::filesystem::path& index_dir,
                                       std::string_view vault_instance_id,
                                       const std::vector<SourceStamp>& snapshot) {
  auto text = OSTREL_TRY(read_metadata_file(index_dir / kIndexMetadataFile));
  // The file as a rebuild of this build writes it matches without being
  // parsed; any other form (another build's, a hand edit) is parsed.
  if (text == encode_metadata(
                  IndexMetadata{kIndexMetadataVersion, std::string(vault_instance_id), snapshot})) {
    return open_matched(engine, index_dir, vault_instance_id);
  }
  auto metadata = parse_metadata(text);
  if (!metadata)
    return core::fail(EngineError{EngineError::Kind::InvalidArgument, metadata.error()});
  if (metadata->version != kIndexMetadataVersion ||
      metadata->vault_instance_id != vault_instance_id ||
      !same_snapshot(metadata->source_snapshot, snapshot)) {
    return core::fail(
        EngineError{EngineError::Kind::InvalidArgument, std::string(kMetadataMismatch)});
  }
  auto index = OSTREL_TRY(engine.open(index_dir));
  auto fields = OSTREL_TRY(fields_from_schema(*index));
  return ReadyIndex{std::move(metadata->vault_instance_id), std::move(index), fields,
                    std::make_unique<MatchCache>()};
}

SearchIndex::SearchIndex(std::filesystem::path index_dir, std::shared_ptr<SearchEngine> engine)
    : index_dir_(std::move(index_dir)),
      engine_(engine ? std::move(engine) : make_fts5_engine()),
      extractions_(extraction::load_cache(index_dir_)) {}

SearchIndex::SearchIndex(SearchIndex&&) noexcept = default;
SearchIndex& SearchIndex::operator=(SearchIndex&&) noexcept = default;
SearchIndex::~SearchIndex() {
  // An orderly end (the program's, the vault's close) keeps what the fill
  // reads: without its saved file the next start's first searches read
  // every document again.
  if (fill_) fill_->settle();
}

void SearchIndex::read_saved_ahead() {
  if (ready_ || ahead_ || needs_rebuild_) return;
  // Without metadata the next opening rebuilds and reads neither.
  std::error_code ec;
  if (!std::filesystem::exists(index_dir_ / kIndexMetadataFile, ec) || ec) return;
  auto ahead = std::make_unique<SavedAhead>();
  try {
    if (!identities_) {
      ahead->identities = std::async(std::launch::async,
                                     [dir = index_dir_] { return read_source_identities(dir); });
    }
    ahead->matches = std::async(std::launch::async, [dir = index_dir_] {
      return read_saved_match_texts(dir, match_cache_budget());
    });
  } catch (const std::system_error&) {
    // No thread: what was not started is read when the index opens.
  }
  ahead_ = std::move(ahead);
}

RetrievalResult<bool> SearchIndex::rebuild(VaultSource& source, const IsCurrent& is_current) {
  ahead_.reset();
  drop_ready();
  reset_extraction_projection();
  needs_rebuild_ = true;

  SourceIdentities learned{source.vault_instance_id(), {}};
  auto documents = OSTREL_TRY(scan_documents_from(source, std::nullopt, is_current, &learned));
  if (!documents) return false;
  std::vector<std::string> paths;
  paths.reserve(documents->size());
  for (const auto& d : *documents) paths.push_back(d.rel_path);
  auto refs = OSTREL_TRY(source.observe_paths_cancellable(paths, is_current));
  if (!refs) return false;
  if (!is_current()) return false;

  std::error_code ec;
  if (std::filesystem::symlink_status(index_dir_, ec).type() !=
          std::filesystem::file_type::not_found &&
      !ec) {
    std::filesystem::remove_all(index_dir_, ec);
    if (ec) return core::fail(index_io_error(ec.message()));
  }
  std::filesystem::create_directories(index_dir_, ec);
  if (ec) return core::fail(index_io_error(ec.message()));

  std::string vault_instance_id = source.vault_instance_id();
  std::vector<SourceStamp> snapshot;
  {
    // The creating handle and its writer are released before the final open.
    auto created = engine_->create(index_dir_);
    if (!created) return core::fail(index_error(created.error()));
    auto fields = fields_from_schema(**created);
    if (!fields) return core::fail(index_error(fields.error()));
    auto writer = (*created)->writer();
    if (!writer) return core::fail(index_error(writer.error()));
    snapshot.reserve(documents->size());
    for (const auto& d : *documents) snapshot.push_back(d.stamp);
    // In batches, so that the engine may prepare each batch on several threads.
    constexpr std::size_t kBatch = 1024;
    std::size_t pairs = std::min(documents->size(), refs->size());
    std::vector<EngineDocument> batch;
    batch.reserve(std::min(pairs, kBatch));
    for (std::size_t i = 0; i < pairs; ++i) {
      if (!is_current()) {
        if (auto r = (*writer)->rollback(); !r) return core::fail(index_error(r.error()));
        return false;
      }
      const auto& d = (*documents)[i];
      batch.push_back(index_document(*fields, (*refs)[i], d.rel_path, d.name, d.text));
      if (batch.size() < kBatch && i + 1 < pairs) continue;
      auto added = (*writer)->add_all(batch);
      if (!added) return core::fail(index_error(added.error()));
      batch.clear();
    }
    if (auto c = (*writer)->commit(); !c) return core::fail(index_error(c.error()));
  }
  documents.reset();

  IndexMetadata metadata{kIndexMetadataVersion, vault_instance_id, snapshot};
  std::string why;
  if (!write_metadata_file(index_dir_ / kIndexMetadataFile, encode_metadata(metadata), why)) {
    return core::fail(index_io_error(why));
  }
  // Without the record the next restart reads every file again; no error.
  (void)save_source_identities(index_dir_, learned);
  identities_ = std::move(learned);
  auto opened = open_existing(*engine_, index_dir_, vault_instance_id, snapshot);
  if (!opened) return core::fail(index_error(opened.error()));
  ready_ = std::move(*opened);
  needs_rebuild_ = false;
  return true;
}

RetrievalResult<bool> SearchIndex::make_ready(VaultSource& source, const IsCurrent& is_current) {
  std::string vault_instance_id = source.vault_instance_id();
  if (!needs_rebuild_) {
    if (ready_ && ready_->vault_instance_id == vault_instance_id) return true;
    drop_ready();
  }
  // Without metadata no stored index can match: the walk that would be
  // compared with it is left to the rebuild.
  std::error_code ec;
  if (!needs_rebuild_ && std::filesystem::exists(index_dir_ / kIndexMetadataFile, ec) && !ec) {
    // Read while the vault is listed, if not begun before; gone (and its
    // threads ended) before any rebuild below.
    read_saved_ahead();
    const auto ahead = std::move(ahead_);
    SourceIdentities learned{vault_instance_id, {}};
    WalkIdentities walk{nullptr, &learned};
    const bool reload = !identities_ || identities_->vault_instance_id != vault_instance_id;
    auto known = [&]() -> const SourceIdentities* {
      if (reload) {
        identities_ = ahead && ahead->identities.valid()
                          ? source_identities_of(ahead->identities.get(), vault_instance_id)
                          : load_source_identities(index_dir_, vault_instance_id);
      }
      // A metadata file vouched for the recorded files needs no snapshot of
      // them when they are all as recorded.
      walk.stamps_when_unchanged = !identities_->metadata;
      return &*identities_;
    };
    if (reload) {
      walk.known_after_listing = known;
    } else {
      walk.known = known();
    }
    // The extraction walk that follows lists the same folders: it takes
    // these listings while the folders stay as they were.
    WalkMemo listings;
    listings.vault_instance_id = vault_instance_id;
    listings.listing_context = source.listing_context();
    SharedListings shared{extraction::supported, &listings};
    std::shared_ptr<void> leftovers;
    walk.leftovers = &leftovers;
    auto snapshot =
        OSTREL_TRY(scan_source_stamps(source, is_current, &walk, walk_memo_ ? nullptr : &shared));
    free_meanwhile(std::move(leftovers));
    if (!snapshot) return false;
    // Taken before the metadata is read: a change after it shows next time.
    const auto metadata_stamp = metadata_status();
    // Every file as recorded and the metadata file as it was when it last
    // held their snapshot: it still holds this one, and is not read again.
    const bool vouched =
        walk.unchanged && metadata_stamp && identities_->metadata &&
        *identities_->metadata == VouchedMetadata{*metadata_stamp, kIndexMetadataVersion};
    if (!vouched && walk.unchanged && !walk.stamps_when_unchanged) {
      // The metadata file changed since it was vouched for: it is compared
      // with a snapshot after all, of a walk that stands for the first.
      learned = SourceIdentities{vault_instance_id, {}};
      walk = WalkIdentities{&*identities_, &learned};
      snapshot = OSTREL_TRY(scan_source_stamps(source, is_current, &walk));
      if (!snapshot) return false;
    }
    // Only a snapshot compared with the metadata needs its order.
    if (!vouched) order_by_rel_path(*snapshot);
    auto opened = vouched ? open_matched(*engine_, index_dir_, vault_instance_id)
                          : open_existing(*engine_, index_dir_, vault_instance_id, *snapshot);
    if (!vouched) ++metadata_compared_;
    if (opened) {
      if (!walk_memo_) walk_memo_ = std::move(listings);
      // Not held to be settled, unlike the vault's files: only a rebuild
      // writes the metadata, and it first removes the directory with this
      // record, and writes a record of its own after it.
      std::optional<VouchedMetadata> metadata;
      if (metadata_stamp) metadata = VouchedMetadata{*metadata_stamp, kIndexMetadataVersion};
      // Saved again only when what it records changed.
      if (!walk.unchanged) {
        learned.metadata = metadata;
        if (!learned.same_files(*identities_) || learned.metadata != identities_->metadata) {
          (void)save_source_identities(index_dir_, learned);
        }
        identities_ = std::move(learned);
      } else if ((metadata && identities_->metadata != metadata) ||
                 (identities_->recorded && !identities_->recorded->in_walk_order())) {
        // A record of another order (an earlier build's) is written once in
        // walk order, where the next walk finds each file at its place.
        if (metadata) identities_->metadata = metadata;
        (void)save_source_identities(index_dir_, *identities_);
      }
      ready_ = std::move(*opened);
      take_saved_matches(ahead.get());
      return true;
    }
  }
  return rebuild(source, is_current);
}

RetrievalStatus SearchIndex::in_transaction(
    const std::function<EngineStatus(EngineWriter&)>& work) {
  if (fill_) {
    if (fill_->finished()) {
      // A fill that has read the index as it still is becomes the cache,
      // which this write then keeps exact, as a search would have taken it.
      if (auto filled = fill_->take(*ready_)) {
        // The cache it replaces is freed on another thread, not in this command.
        free_meanwhile(std::shared_ptr<MatchCache>(std::move(ready_->matches)));
        ready_->matches = std::move(filled);
      }
      fill_.reset();
    } else {
      // Whatever this writes, a fill read before it no longer holds.
      fill_->invalidate();
    }
  }
  auto writer = ready_->index->writer();
  if (!writer) return core::fail(index_error(writer.error()));
  ForgettingWriter forgetting(**writer, ready_->matches.get());
  if (auto s = work(forgetting); !s) {
    (void)(*writer)->rollback();
    return core::fail(index_error(s.error()));
  }
  if (auto c = (*writer)->commit(); !c) return core::fail(index_error(c.error()));
  forgetting.keep_written();
  if (auto r = ready_->index->reload(); !r) return core::fail(index_error(r.error()));
  return {};
}

std::optional<EntryStamp> SearchIndex::metadata_status() const {
  const auto path = index_dir_ / kIndexMetadataFile;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return entry_stamp_of(st);
}

void SearchIndex::take_saved_matches(SavedAhead* ahead) {
  auto count = ready_->index->document_count();
  if (!count || *count < background_fill_from_) return;
  auto state = ready_->index->stored_state();
  if (!state || state->empty()) return;
  const std::uint64_t budget = ready_->matches->budget();
  std::unique_ptr<MatchCache> saved;
  if (ahead && ahead->matches.valid()) {
    // Read before the index was opened: taken only for the state it has now.
    auto read = ahead->matches.get();
    if (read && read->cache && read->cache->budget() == budget) {
      saved = match_texts_for(std::move(*read), ready_->vault_instance_id, *state, *count);
    }
  } else {
    saved = load_match_texts(index_dir_, ready_->vault_instance_id, *state, *count, budget);
  }
  if (saved) ready_->matches = std::move(saved);
}

bool SearchIndex::drop_unheld_matches() {
  if (!ready_ || !ready_->matches || ready_->matches->backing_holds()) return false;
  ready_->matches = std::make_unique<MatchCache>(ready_->matches->budget());
  last_prefix_.reset();
  return true;
}

void SearchIndex::free_meanwhile(std::shared_ptr<void> leftovers) {
  if (!leftovers) return;
  if (freeing_.valid()) freeing_.wait();
  try {
    freeing_ = std::async(std::launch::async,
                          [leftovers = std::move(leftovers)]() mutable { leftovers.reset(); });
  } catch (const std::system_error&) {
    // Freed as the task that could not start goes.
  }
}

void SearchIndex::drop_ready() {
  fill_.reset();
  ready_.reset();
}

bool SearchIndex::fill_matches(std::uint64_t count) {
  ReadyIndex& ready = *ready_;
  if (fill_) {
    // Only the search that started the read goes without it: while a
    // person types on, fetching the engine's candidates for a short query
    // costs more than the rest of the read.
    fill_->wait();
    if (auto filled = fill_->take(ready)) ready.matches = std::move(filled);
    fill_.reset();
  }
  if (!ready.matches) ready.matches = std::make_unique<MatchCache>();
  MatchCache& cache = *ready.matches;
  if (count < background_fill_from_) {
    fill_match_cache(ready, cache, count);
    return false;
  }
  return cache.size() < count && !cache.overflowed();
}

void SearchIndex::wait_for_background_fill() {
  if (fill_) fill_->wait();
}

void SearchIndex::start_background_fill(std::uint64_t count) {
  if (fill_ || !ready_ || !ready_->matches) return;
  // A handle of its own, so that nothing the fill does touches `ready_`.
  auto reader = engine_->open(index_dir_);
  if (!reader) return;
  fill_ = BackgroundFill::start(*ready_, std::move(*reader), count, ready_->matches->budget(),
                                index_dir_);
}

RetrievalStatus SearchIndex::save_extractions() {
  return extraction::save_cache(index_dir_, extractions_);
}

void SearchIndex::reset_extraction_projection() {
  extractions_projected_ = false;
  ++extraction_epoch_;
  for (auto& [_, entry] : extractions_) entry.projected = false;
}

}  // namespace ostrel::retrieval
