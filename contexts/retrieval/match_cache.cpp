/*
 * Keeps lower-cased document texts in memory by document id, within a byte budget that the caller
 * observes by asking fits() before insert(). Each entry holds its strings in heap buffers and
 * exposes them as views. Two side tables go with the entries, one counting the uses of each stable
 * id and one leading from a path's hash to document ids, and insertion and removal must update
 * both. Insertion, removal by path and overflow each give the cache a new generation number, by
 * which a changed state can be told from an earlier one.
 */
#include "contexts/retrieval/match_cache.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "contexts/retrieval/document_match.hpp"
#include "contexts/retrieval/lower_case.hpp"
#include "platform/core/huge_pages.hpp"

namespace ostrel::retrieval {

namespace {

// Shared by every cache, so that no two states of any caches share a number.
std::uint64_t next_generation() {
  // Relaxed order is enough, since only the uniqueness of the number matters. The first one handed
  // out is 1.
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

std::uint64_t match_cache_budget() {
  static const std::uint64_t budget = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    // When the system does not tell its memory, the lower bound serves as the budget.
    if (pages <= 0 || page <= 0) return kMatchCacheBudget;
    const auto memory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
    // A sixteenth of the memory, held between the two bounds: 16 GiB gives 1 GiB before clamping.
    return std::clamp(memory / 16, kMatchCacheBudget, kMatchCacheBudgetMost);
  }();
  return budget;
}

// Added at insertion and subtracted at removal, so an entry's strings must not change size while
// it is in the cache, or bytes_ would drift.
std::uint64_t MatchCache::footprint(const MatchText& t) {
  return sizeof(MatchText) + t.stable_id.size() + 2 * t.rel_path.size() + t.name.size() +
         t.sort_key.size() + t.lowered_name.size() + t.lowered_parent.size() +
         t.lowered_body.size();
}

MatchText::MatchText(const MatchParts& parts) {
  // All strings go into one allocation in this order: with the id "ab" and the path "x.md", the
  // views start at offsets 0 and 2.
  std::string_view MatchParts::*const fields[] = {
      &MatchParts::stable_id,   &MatchParts::rel_path,     &MatchParts::name,
      &MatchParts::sort_key,    &MatchParts::lowered_name, &MatchParts::lowered_parent,
      &MatchParts::lowered_body};
  std::size_t size = 0;
  for (auto field : fields) size += (parts.*field).size();
  own_ = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(size, 1));
  char* at = own_.get();
  for (auto field : fields) {
    const std::string_view part = parts.*field;
    std::copy(part.begin(), part.end(), at);
    // The view points into the heap buffer, not into this object, so it stays valid when the
    // buffer's ownership moves.
    this->*field = std::string_view(at, part.size());
    at += part.size();
  }
  stable_id_hash = std::hash<std::string_view>{}(stable_id);
}

// Copies the views and not the bytes, so what `parts` points to must outlive the result.
MatchText MatchText::viewing(const MatchParts& parts) {
  MatchText out;
  static_cast<MatchParts&>(out) = parts;
  out.stable_id_hash = std::hash<std::string_view>{}(parts.stable_id);
  return out;
}

void MatchText::move_to(std::string_view to) {
  const std::string_view new_name = name_of(to);
  const std::string new_sort_key = lower_whole(to);
  const std::string new_lowered_name = lower_each(new_name);
  const std::string new_lowered_parent = lower_each(parent_path_of(to));
  std::string_view MatchParts::*const fields[] = {&MatchParts::rel_path, &MatchParts::name,
                                                  &MatchParts::sort_key, &MatchParts::lowered_name,
                                                  &MatchParts::lowered_parent};
  const std::string_view parts[] = {to, new_name, new_sort_key, new_lowered_name,
                                    new_lowered_parent};
  std::size_t size = 0;
  for (const auto part : parts) size += part.size();
  // Filled completely before any old buffer is let go, because `to` may itself be a view into this
  // text.
  auto buffer = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(size, 1));
  char* at = buffer.get();
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    std::copy(parts[i].begin(), parts[i].end(), at);
    this->*fields[i] = std::string_view(at, parts[i].size());
    at += parts[i].size();
  }
  // The first buffer holds the identity and body for good; a later move's
  // buffer holds only what the next move replaces.
  if (!kept_) kept_ = std::move(own_);
  // Comes last: from the second move on, it frees the previous move's buffer, which the views
  // pointed into until the loop replaced them.
  own_ = std::move(buffer);
}

// Copies the bytes into one new buffer, so a copy of a text made by viewing() owns its strings.
MatchText::MatchText(const MatchText& other) : MatchText(static_cast<const MatchParts&>(other)) {}

MatchText& MatchText::operator=(const MatchText& other) {
  // The copy is made in full before this object changes, so a failed allocation leaves it as it
  // was.
  if (this != &other) *this = MatchText(other);
  return *this;
}

MatchText match_text_of(const IndexedDocument& document) {
  // The sort key is lower-cased as a whole string, the matched fields character by character. The
  // MatchText constructor copies these locals before they go out of scope.
  const std::string sort_key = lower_whole(document.rel_path);
  const std::string name = lower_each(document.name);
  const std::string parent = lower_each(parent_path_of(document.rel_path));
  const std::string body = lower_each(document.body);
  return MatchText(MatchParts{document.stable_id, document.rel_path, document.name, sort_key, name,
                              parent, body});
}

MatchText moved_match_text(const MatchText& text, std::string_view rel_path) {
  MatchText out(text);
  out.move_to(rel_path);
  return out;
}

MatchCache::MatchCache(std::uint64_t byte_budget)
    : budget_(byte_budget), generation_(next_generation()) {}

// Raw memory only: make() constructs the entries in it one by one.
MatchCache::Slab::Slab(std::size_t capacity)
    : at_(std::allocator<MatchText>{}.allocate(capacity)), capacity_(capacity) {
  core::prefer_huge_pages(at_, capacity * sizeof(MatchText));
}

// The source is left without memory, so its destructor frees nothing.
MatchCache::Slab::Slab(Slab&& other) noexcept
    : at_(std::exchange(other.at_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      used_(std::exchange(other.used_, 0)) {}

MatchCache::Slab& MatchCache::Slab::operator=(Slab&& other) noexcept {
  if (this != &other) {
    release();
    at_ = std::exchange(other.at_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    used_ = std::exchange(other.used_, 0);
  }
  return *this;
}

MatchCache::Slab::~Slab() { release(); }

void MatchCache::Slab::release() {
  if (!at_) return;
  // Only the first used_ places hold objects; the rest of the memory was never constructed.
  std::destroy_n(at_, used_);
  std::allocator<MatchText>{}.deallocate(at_, capacity_);
  at_ = nullptr;
  capacity_ = used_ = 0;
}

MatchText* MatchCache::Slab::make(MatchText&& text) {
  // Does not check for room; insert() asks has_room() first.
  return std::construct_at(at_ + used_++, std::move(text));
}

void MatchCache::reserve(std::size_t count) {
  stable_id_uses_.reserve(count);
  ids_by_path_.reserve(count);
  // One slab for the whole expected count; entries beyond it are allocated singly.
  if (count > 0) slabs_.emplace_back(count);
}

void MatchCache::set_overflowed() {
  overflowed_ = true;
  generation_ = next_generation();
}

MatchText* MatchCache::slot(DocId id) const {
  // Ids from 0 up to kDenseIds index a vector directly; negative and larger ones go to the map, so
  // one huge id cannot blow up the vector.
  if (id >= 0 && id < kDenseIds) {
    auto i = static_cast<std::size_t>(id);
    return i < dense_.size() ? dense_[i].get() : nullptr;
  }
  auto it = sparse_.find(id);
  return it == sparse_.end() ? nullptr : it->second.get();
}

const MatchText* MatchCache::find(DocId id) const { return slot(id); }

bool MatchCache::fits(const MatchText& text) const { return bytes_ + footprint(text) <= budget_; }

void MatchCache::prefetch(const MatchText& text) const {
  stable_id_uses_.prefetch(text.stable_id_hash);
  ids_by_path_.prefetch(std::hash<std::string_view>{}(text.rel_path));
}

const MatchText* MatchCache::insert(DocId id, MatchText text) {
  // An id already present keeps its entry: the new text is dropped and the generation stays.
  if (const MatchText* kept = slot(id)) return kept;
  generation_ = next_generation();
  bytes_ += footprint(text);
  ++count_;
  // The flag tells the deleter whether the entry lies in a slab or was allocated by itself.
  Entry entry = !slabs_.empty() && slabs_.back().has_room()
                    ? Entry(slabs_.back().make(std::move(text)), EntryDelete{true})
                    : Entry(new MatchText(std::move(text)), EntryDelete{false});
  MatchText* out = entry.get();
  // Must be given the stored entry, as the table's key views its bytes.
  count_stable_id(*out);
  ids_by_path_.add(std::hash<std::string_view>{}(out->rel_path), PathId{0, id});
  if (id >= 0 && id < kDenseIds) {
    auto i = static_cast<std::size_t>(id);
    // At least doubles: with 8 places, id 8 grows the vector to 16 and id 100 to 101.
    if (i >= dense_.size()) dense_.resize(std::max(i + 1, dense_.size() * 2));
    dense_[i] = std::move(entry);
  } else {
    sparse_.emplace(id, std::move(entry));
  }
  return out;
}

void MatchCache::count_stable_id(const MatchText& text) {
  auto same = [&](const StableIdUses& u) { return u.key == text.stable_id; };
  if (StableIdUses* counted = stable_id_uses_.find(text.stable_id_hash, same)) {
    // shared_ counts the ids used by more than one entry, so it rises only at the second use and
    // falls when two become one.
    if (++counted->uses == 2) ++shared_;
    return;
  }
  stable_id_uses_.add(text.stable_id_hash, StableIdUses{0, text.stable_id, 1, nullptr});
}

void MatchCache::uncount_stable_id(const MatchText& text) {
  auto same = [&](const StableIdUses& u) { return u.key == text.stable_id; };
  StableIdUses* counted = stable_id_uses_.find(text.stable_id_hash, same);
  if (!counted) return;
  if (counted->uses-- == 2) --shared_;
  if (counted->uses == 0) {
    stable_id_uses_.erase(counted);
  } else if (counted->key.data() == text.stable_id.data()) {
    // The key viewed the entry that goes: an id outlives the entry it was
    // first counted for.
    counted->owned =
        std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(1, text.stable_id.size()));
    std::copy(text.stable_id.begin(), text.stable_id.end(), counted->owned.get());
    counted->key = std::string_view(counted->owned.get(), text.stable_id.size());
  }
}

void MatchCache::forget_rel_path(std::string_view rel_path) {
  drop_rel_path(rel_path, [](DocId, MatchText&) {});
}

std::vector<std::pair<DocId, MatchText>> MatchCache::take_rel_path(std::string_view rel_path) {
  std::vector<std::pair<DocId, MatchText>> out;
  // The texts are moved out, not copied, and belong to the caller from here on.
  drop_rel_path(rel_path,
                [&](DocId id, MatchText& text) { out.emplace_back(id, std::move(text)); });
  return out;
}

template <class Take>
void MatchCache::drop_rel_path(std::string_view rel_path, Take take) {
  // Renewed even when no entry has the path.
  generation_ = next_generation();
  const std::size_t hash = std::hash<std::string_view>{}(rel_path);
  // Gathered first: `rel_path` may view an entry reset below.
  std::vector<DocId> ids;
  ids_by_path_.each_of(hash, [&](const PathId& p) {
    // Different paths can share a hash, so the path itself is compared.
    if (slot(p.id)->rel_path == rel_path) ids.push_back(p.id);
  });
  for (const DocId id : ids) {
    ids_by_path_.erase(ids_by_path_.find(hash, [&](const PathId& p) { return p.id == id; }));
    MatchText* entry = slot(id);
    // The size and the id count need the text intact, so both are settled before `take` may move
    // it away.
    bytes_ -= footprint(*entry);
    --count_;
    // Dropping an entry frees room, so the cache no longer counts as overflowed.
    overflowed_ = false;
    uncount_stable_id(*entry);
    take(id, *entry);
    if (id >= 0 && id < kDenseIds) {
      dense_[static_cast<std::size_t>(id)].reset();
    } else {
      sparse_.erase(id);
    }
  }
}

}  // namespace ostrel::retrieval
