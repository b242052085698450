#pragma once
// SearchIndex: the per-vault handle on the full-text index kept in
// "retrieval-indexes/<recentId>", a cache that can always be rebuilt from
// the vault's files. It answers searches, keeps itself current after the
// system's own mutations, hands out extraction jobs and stores their results.
//
// Locking: the vault bridge keeps each handle behind a mutex of its own;
// every caller holds the vault's store lock first, then this handle's lock,
// for the whole call. The threads a call starts (to read, hash and
// lower-case files and documents) have ended when it returns, but for the
// one that reads a large index's documents into its match cache after the
// first search: it works on connections of its own, and what it read is
// taken up by a later search only while the index is as it was read; and
// the one that frees what an opening's walk listed, which holds nothing
// anything else of the handle reads.
//
// Invariant: `ready` is installed only from an index whose metadata matched
// the vault, or by a rebuild that committed and wrote its metadata; while
// `needs_rebuild` is set the next search rebuilds without trusting disk.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/retrieval/extraction_records.hpp"
#include "contexts/retrieval/extraction_store.hpp"
#include "contexts/retrieval/match_cache.hpp"
#include "contexts/retrieval/search_engine.hpp"
#include "contexts/retrieval/search_records.hpp"
#include "contexts/retrieval/source_identities.hpp"
#include "contexts/retrieval/vault_source.hpp"
#include "contexts/retrieval/vault_walk.hpp"
#include "contexts/retrieval/walk_memo.hpp"

namespace ostrel::retrieval {

inline constexpr std::string_view kIndexesFolder = "retrieval-indexes";

// The handles of the seven schema fields, in schema order.
struct IndexFields {
  SchemaField stable_id = SchemaField::StableId;
  SchemaField rel_path = SchemaField::RelPath;
  SchemaField name = SchemaField::Name;
  SchemaField body = SchemaField::Body;
  SchemaField name_search = SchemaField::NameSearch;
  SchemaField path_search = SchemaField::PathSearch;
  SchemaField body_search = SchemaField::BodySearch;
};

struct ReadyIndex {
  std::string vault_instance_id;
  std::unique_ptr<EngineIndex> index;
  IndexFields fields;
  // Filled by searches; writes through SearchIndex keep it exact.
  std::unique_ptr<MatchCache> matches;
};

// A document's identity, path and whole text, as a mutation handed them on.
struct DocumentText {
  std::string_view stable_id;
  std::string_view rel_path;
  std::string_view text;
};

// A change the vault watcher reported: "created", "modified" or "removed".
struct VaultChange {
  std::string rel_path;
  std::string change_kind;
};

// "search index unavailable: " + the engine's or the file system's text.
RetrievalError index_error(const EngineError& error);
RetrievalError index_io_error(std::string_view text);

EngineResult<IndexFields> fields_from_schema(EngineIndex& index);
EngineDocument index_document(const IndexFields& fields, std::string_view stable_id,
                              std::string_view rel_path, std::string_view name,
                              std::string_view body);
RetrievalResult<IndexedDocument> decode_document(const StoredFields& stored,
                                                 const IndexFields& fields);
RetrievalResult<std::vector<IndexedDocument>> indexed_documents(ReadyIndex& ready);
// Matches the stored metadata against the vault; changes nothing on disk.
EngineResult<ReadyIndex> open_existing(SearchEngine& engine, const std::filesystem::path& index_dir,
                                       std::string_view vault_instance_id,
                                       const std::vector<SourceStamp>& snapshot);

// What the last query answered from memory matched, for the next one: a
// query that holds it (the user typed on) can only match among those.
struct TypedPrefix {
  struct Candidate {
    DocId id;
    const MatchText* text;
  };
  // The query lower-cased as a whole; never empty.
  std::string needle;
  // The cache's generation and the extractions' epoch it was taken at.
  std::uint64_t generation = 0;
  std::uint64_t extraction_epoch = 0;
  std::vector<Candidate> matched;
};

class BackgroundFill;
struct SavedAhead;

// From this many stored documents on, the match cache is filled in the
// background after the first search, which takes its candidates from the
// engine; the next search waits for the fill.
inline constexpr std::uint64_t kBackgroundFillFrom = 20000;

// How many of the engine's candidates a search fetches and matches at once
// when they are not all in memory.
inline constexpr std::size_t kCandidateBatch = 16384;

class SearchIndex {
 public:
  // Loads the extraction cache beside `index_dir`; opens nothing else.
  explicit SearchIndex(std::filesystem::path index_dir,
                       std::shared_ptr<SearchEngine> engine = nullptr);
  SearchIndex(SearchIndex&&) noexcept;
  SearchIndex& operator=(SearchIndex&&) noexcept;
  ~SearchIndex();

  const std::filesystem::path& index_dir() const { return index_dir_; }
  const std::vector<IndexIssue>& issues() const { return issues_; }
  ReadyIndex* ready() { return ready_ ? &*ready_ : nullptr; }
  const ExtractionCache& extractions() const { return extractions_.entries(); }
  bool needs_rebuild() const { return needs_rebuild_; }
  void set_needs_rebuild() { needs_rebuild_ = true; }
  bool extractions_projected() const { return extractions_projected_; }

  // Starts reading what is saved beside the index (the file identities and
  // the match texts) on threads of their own, so that the next opening, which
  // takes them up, need not wait for them while the vault's store opens;
  // nothing while the index is open or such a read is under way.
  void read_saved_ahead();

  // Rebuild from scratch; true when completed, false when superseded.
  RetrievalResult<bool> rebuild(VaultSource& source, const IsCurrent& is_current);

  // None when superseded.
  RetrievalResult<std::optional<SearchResponse>> search(VaultSource& source, std::string_view query,
                                                        std::optional<std::uint64_t> limit,
                                                        const IsCurrent& is_current);
  RetrievalResult<std::optional<SearchResponse>> search_ready(std::string_view trimmed_query,
                                                              std::optional<std::uint64_t> limit,
                                                              const IsCurrent& is_current);

  // Primitive operations of incremental maintenance.
  RetrievalStatus remove_path(std::string_view rel_path);
  RetrievalStatus upsert_path(VaultSource& source, std::string_view rel_path);
  // The same for a document whose identity and text the caller has.
  RetrievalStatus upsert_document(std::string_view stable_id, std::string_view rel_path,
                                  std::string_view text);
  // A document moved from `from` to `to`, re-keyed from what the index
  // holds of it.
  RetrievalStatus move_path(VaultSource& source, std::string_view from, std::string_view to);
  // A folder moved from `from` to `to`: every document the index holds
  // under it is re-keyed from what the index holds of it.
  RetrievalStatus move_subtree(std::string_view from, std::string_view to);
  // The texts an operation handed on of the documents below `folder`, added
  // in one transaction; the files it could not hand on are read.
  RetrievalStatus add_handed(VaultSource& source, std::string_view folder,
                             std::span<const DocumentText> texts,
                             std::span<const std::string> unheld);
  RetrievalStatus upsert_subtree(VaultSource& source, std::string_view folder);
  RetrievalStatus remove_subtree(std::string_view folder);

  // Hooks: never fail; what they cannot bring up to date sets needs_rebuild.
  void upsert_after_mutation(VaultSource& source, std::string_view rel_path);
  // A save that says what it wrote: nothing is read back or observed.
  void written_after_mutation(std::string_view stable_id, std::string_view rel_path,
                              std::string_view text);
  void upsert_subtree_after_mutation(VaultSource& source, std::string_view folder);
  // A folder copied into `folder`: the copies the duplicate wrote, indexed
  // from their texts; only the `unheld` ones are read.
  void copied_after_mutation(VaultSource& source, std::string_view folder,
                             std::span<const DocumentText> copies,
                             std::span<const std::string> unheld);
  void move_after_mutation(VaultSource& source, std::string_view from, std::string_view to,
                           bool is_document);
  // The move as far as it reads nothing of the vault, for a move just made
  // visible (the store's syncs still to come): true when that was all of
  // it; false leaves the whole of it to move_after_mutation, which may read
  // the moved note (an extracted file, a note the index held no text of).
  bool move_without_reading(std::string_view from, std::string_view to, bool is_document);
  void remove_after_mutation(std::string_view rel_path);
  void remove_subtree_after_mutation(std::string_view folder);
  void restore_after_mutation(VaultSource& source, std::string_view rel_path);
  // A restore that handed on the texts it read of what came back: those are
  // indexed as given, only the files it could not hand on are read.
  void restored_after_mutation(VaultSource& source, std::string_view rel_path,
                               std::span<const DocumentText> texts,
                               std::span<const std::string> unheld);
  void apply_change(VaultSource& source, const VaultChange& change);

  // Extraction. Both walks take a folder or file unchanged since an earlier
  // walk from what that walk learned: it is not listed, observed or read
  // again. The job's file alone is always read, so the job's hash is of the
  // bytes it carries.
  RetrievalResult<std::optional<ExtractionJob>> next_extraction(VaultSource& source, bool retry);
  // The walk of next_extraction without a job.
  RetrievalStatus reconcile_extractions(VaultSource& source);
  RetrievalResult<bool> complete_extraction(VaultSource& source, std::string_view rel_path,
                                            std::string_view stable_id,
                                            std::string_view source_hash, ExtractionResult result);
  RetrievalStatus save_extractions();
  void reset_extraction_projection();

  // How often an opening read the metadata and compared it with a walk's
  // snapshot (an unchanged walk over a vouched metadata file does not).
  std::uint64_t metadata_compared() const { return metadata_compared_; }

  // How many candidates the engine proposes are fetched and matched at
  // once when the cache does not hold every document (tests lower it).
  void set_candidate_batch(std::size_t candidates) {
    candidate_batch_ = std::max<std::size_t>(candidates, 1);
  }
  // The most texts fetched for the last search that it held at once,
  // beyond what the cache keeps.
  std::size_t fetched_texts_held() const { return fetched_texts_held_; }

  // Where filling the match cache moves to the background (tests lower it).
  void set_background_fill_from(std::uint64_t documents) { background_fill_from_ = documents; }
  // Whether a background fill runs or waits to be taken up.
  bool filling_in_background() const { return fill_ != nullptr; }
  // Waits until a background fill has read what it reads; the next search
  // takes it up or drops it.
  void wait_for_background_fill();

 private:
  // Whether the index keeps the text of a document at `rel_path` (Markdown
  // outside excluded folders); an extractable file's cached extraction is
  // dropped on the way.
  bool keeps_text_of(std::string_view rel_path);
  // Opens the stored index or rebuilds; false when superseded.
  RetrievalResult<bool> make_ready(VaultSource& source, const IsCurrent& is_current);
  RetrievalStatus in_transaction(const std::function<EngineStatus(EngineWriter&)>& work);
  // Moves the document at `from` to `to` in `w`, from what the index holds;
  // `unheld` when it held no text there (nothing is added then).
  EngineStatus rekey(EngineWriter& w, std::string_view from, std::string_view to, bool& unheld);
  // Waits for a background fill and takes it up, or fills the cache of a
  // small index at once; true when the cache still lacks documents that a
  // background fill should bring.
  bool fill_matches(std::uint64_t count);
  void start_background_fill(std::uint64_t count);
  // The status of the index metadata file; none when it is not a file.
  std::optional<EntryStamp> metadata_status() const;
  // Takes up the match-text file saved beside a large index when it was
  // saved from the index as it is now (as `ahead` read it, when it did).
  void take_saved_matches(SavedAhead* ahead);
  // Replaces a match cache whose backing no longer holds with an empty one;
  // true when it did.
  bool drop_unheld_matches();
  // Drops the ready index and any fill of it.
  void drop_ready();
  // Frees what a walk left on a thread of its own, after any earlier such
  // free has ended; here when no thread can be started.
  void free_meanwhile(std::shared_ptr<void> leftovers);
  RetrievalStatus project(const std::string& rel_path, const CachedExtraction& entry);
  RetrievalStatus purge_unbacked_extractions();
  RetrievalResult<std::optional<ExtractionJob>> walk_extractions(VaultSource& source, bool retry,
                                                                 bool reuse_facts);
  template <class Op>
  void hook(Op op);

  std::filesystem::path index_dir_;
  std::shared_ptr<SearchEngine> engine_;
  std::vector<IndexIssue> issues_;
  std::optional<ReadyIndex> ready_;
  ExtractionStore extractions_;
  bool needs_rebuild_ = false;
  bool extractions_projected_ = false;
  std::optional<WalkMemo> walk_memo_;
  // The saved file identities of the last walk that took a snapshot.
  std::optional<SourceIdentities> identities_;
  std::optional<TypedPrefix> last_prefix_;
  // Moves with every change of `extractions_`.
  std::uint64_t extraction_epoch_ = 0;
  std::uint64_t background_fill_from_ = kBackgroundFillFrom;
  std::uint64_t metadata_compared_ = 0;
  std::size_t candidate_batch_ = kCandidateBatch;
  std::size_t fetched_texts_held_ = 0;
  std::unique_ptr<SavedAhead> ahead_;
  // Frees a walk's leftovers while the search that made them answers.
  std::future<void> freeing_;
  // Last, so that it stops before anything else of the handle goes.
  std::unique_ptr<BackgroundFill> fill_;
};

}  // namespace ostrel::retrieval
