#pragma once
// The documents of one opened index as a query needs them to count its
// matches: lower-cased once, kept in memory, so that a short prefix that
// makes nearly every document a candidate costs a scan of memory instead of
// a fetch and a decode per candidate. Bounded by a byte budget: what does
// not fit is fetched and lower-cased per query, as without the cache.
//
// Invariant: an entry holds exactly what the engine stores under its id.
// Every deletion the index makes goes through forget_rel_path, before or
// with the transaction that deletes, so an id the engine hands out again
// never finds an old entry.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "contexts/retrieval/probed_table.hpp"
#include "contexts/retrieval/search_engine.hpp"
#include "contexts/retrieval/search_records.hpp"

namespace ostrel::retrieval {

inline constexpr std::uint64_t kMatchCacheBudget = 384ULL * 1024 * 1024;
inline constexpr std::uint64_t kMatchCacheBudgetMost = 2048ULL * 1024 * 1024;
// The budget a cache gets unless told: a sixteenth of the machine's memory,
// between the two above, so that a large vault is matched in memory where
// there is room for it, and what does not fit is taken from the engine.
std::uint64_t match_cache_budget();

// The seven texts a document is matched and ranked by.
struct MatchParts {
  std::string_view stable_id;
  std::string_view rel_path;
  std::string_view name;
  // The relPath lower-cased as a whole: the ranking's second key.
  std::string_view sort_key;
  // Name, parent path and body, each lower-cased character by character.
  std::string_view lowered_name;
  std::string_view lowered_parent;
  std::string_view lowered_body;
};

// Views of one document's texts: into a buffer of the text's own, or into
// a match-text file a cache was loaded from (which the cache keeps mapped).
class MatchText : public MatchParts {
 public:
  MatchText() = default;
  // Copies the texts into one buffer of its own.
  explicit MatchText(const MatchParts& parts);
  // Views of bytes someone else keeps for as long as the text lives.
  static MatchText viewing(const MatchParts& parts);
  // Makes the texts of its path and name anew for `rel_path`; its identity
  // and body stay where they are, uncopied.
  void move_to(std::string_view rel_path);
  MatchText(const MatchText& other);
  MatchText& operator=(const MatchText& other);
  MatchText(MatchText&&) noexcept = default;
  MatchText& operator=(MatchText&&) noexcept = default;
  ~MatchText() = default;

  // std::hash of stable_id, kept so that a query's candidates are told
  // apart without hashing every id again.
  std::size_t stable_id_hash = 0;

 private:
  std::unique_ptr<char[]> own_;
  // After a move: the buffer its identity and body still view, while `own_`
  // holds the texts of its path and name.
  std::unique_ptr<char[]> kept_;
};

MatchText match_text_of(const IndexedDocument& document);
// The text of a document moved to `rel_path` under its id: the texts of
// its path and name made anew, its identity and body as they were; equal to
// match_text_of the document the engine then stores.
MatchText moved_match_text(const MatchText& text, std::string_view rel_path);

class MatchCache {
 public:
  explicit MatchCache(std::uint64_t byte_budget = match_cache_budget());
  // Keeps `backing` (the bytes inserted texts may view) while the cache lives.
  // `holds`, when given, tells whether those bytes are still the ones the
  // texts were read from: a cache whose backing no longer holds must not
  // answer.
  void keep_backing(std::shared_ptr<const void> backing, std::function<bool()> holds = {}) {
    backing_ = std::move(backing);
    backing_holds_ = std::move(holds);
  }
  bool backing_holds() const { return !backing_holds_ || backing_holds_(); }
  // Room for `count` entries, so that a cache filled at once grows once.
  void reserve(std::size_t count);

  const MatchText* find(DocId id) const;
  // Whether `text` can be kept within the budget.
  bool fits(const MatchText& text) const;
  // The bytes `text` counts for against the budget.
  static std::uint64_t footprint(const MatchText& text);
  std::uint64_t budget() const { return budget_; }
  // Asks for the memory an insert of `text` touches first: a load that
  // inserts a run of entries calls it a few entries ahead.
  void prefetch(const MatchText& text) const;
  // The kept entry (the one already kept for `id` if any); call only what fits.
  const MatchText* insert(DocId id, MatchText text);
  void forget_rel_path(std::string_view rel_path);
  // The entries kept at `rel_path`, with their ids, taken out of the cache
  // whole (their texts not copied).
  std::vector<std::pair<DocId, MatchText>> take_rel_path(std::string_view rel_path);
  std::uint64_t bytes() const { return bytes_; }
  std::size_t size() const { return count_; }
  // How many stableIds more than one kept entry carries.
  std::size_t shared_stable_ids() const { return shared_; }
  // Set when an entry did not fit; cleared when one is forgotten.
  bool overflowed() const { return overflowed_; }
  void set_overflowed();
  // Changes with every insertion, forgetting and overflow, and differs
  // between any two caches: what was derived from the entries (pointers to
  // them included) holds while it stays the same.
  std::uint64_t generation() const { return generation_; }
  // Every kept entry, ids below kDenseIds in id order first.
  template <class Visit>
  void each(Visit visit) const {
    for (std::size_t i = 0; i < dense_.size(); ++i) {
      if (dense_[i]) visit(static_cast<DocId>(i), *dense_[i]);
    }
    for (const auto& [id, text] : sparse_) visit(id, *text);
  }

 private:
  // Ids below kDenseIds (the engine hands them out from 1 upwards) live in
  // a table indexed by id; a lookup per candidate must not hash.
  static constexpr DocId kDenseIds = 1 << 22;
  MatchText* slot(DocId id) const;
  // Room reserved for entries made at once: one allocation, where one per
  // entry would, in a fresh process, grow a thread's heap a page at a time,
  // and each growth stalls every other thread's page faults.
  class Slab {
   public:
    Slab() = default;
    explicit Slab(std::size_t capacity);
    Slab(Slab&& other) noexcept;
    Slab& operator=(Slab&& other) noexcept;
    ~Slab();
    bool has_room() const { return used_ < capacity_; }
    // The text moved into the next free place; only when there is room.
    MatchText* make(MatchText&& text);

   private:
    void release();
    MatchText* at_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
  };
  // An entry made in the slab lets go of its texts; its place goes with the
  // slab.
  struct EntryDelete {
    bool in_slab = false;
    void operator()(MatchText* text) const {
      if (in_slab) {
        *text = MatchText();
      } else {
        delete text;
      }
    }
  };
  using Entry = std::unique_ptr<MatchText, EntryDelete>;
  // First, so that it goes last: the entries and keys below may view it.
  std::shared_ptr<const void> backing_;
  std::function<bool()> backing_holds_;
  // Before the entries, which it holds some of.
  std::vector<Slab> slabs_;
  std::vector<Entry> dense_;
  std::unordered_map<DocId, Entry> sparse_;
  std::size_t count_ = 0;
  // How many kept entries carry each stableId. The key views the stableId
  // of one of them, and is copied when that entry goes before the others.
  struct StableIdUses {
    std::size_t hash = 0;
    std::string_view key;
    std::uint32_t uses = 0;
    std::unique_ptr<char[]> owned;
  };
  ProbedTable<StableIdUses> stable_id_uses_;
  // Lets go of every entry at `rel_path`, each handed to `take` first.
  template <class Take>
  void drop_rel_path(std::string_view rel_path, Take take);
  void count_stable_id(const MatchText& text);
  void uncount_stable_id(const MatchText& text);
  std::size_t shared_ = 0;
  bool overflowed_ = false;
  // The ids kept under each relPath, by the relPath's hash: the key is the
  // relPath of the entry an id leads to.
  struct PathId {
    std::size_t hash = 0;
    DocId id = 0;
  };
  ProbedTable<PathId> ids_by_path_;
  std::uint64_t budget_;
  std::uint64_t bytes_ = 0;
  std::uint64_t generation_;
};

}  // namespace ostrel::retrieval
