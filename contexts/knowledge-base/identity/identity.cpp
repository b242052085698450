// Operations on the registry in memory: issuing and resolving identities,
// renames, copies, vault forks and attachment ownership.
#include "contexts/knowledge-base/identity/identity.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <unordered_set>

#include "contexts/knowledge-base/identity/attachment_dir.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/invariant.hpp"

namespace ostrel::kb::identity {
namespace {

// Both texts become the message of a store error: this one with NotFound in require_rel, the next
// one with Internal in check_object_type.
constexpr std::string_view kNoDocument = "no document carries this identity";
constexpr std::string_view kUnknownObjectType =
    "the declared object type is not one this store issues";

// An absent type passes, since an entry may carry none. The callers run this before they issue, so
// a refused type leaves the counter and the entries as they were.
StoreStatus check_object_type(std::optional<std::string_view> object_type) {
  if (object_type && *object_type != kVaultDocument) {
    return core::fail(StoreError::make(StoreErrorCode::Internal, std::string(kUnknownObjectType)));
  }
  return {};
}

// Gives back the constant rather than the caller's text, which is right only after
// check_object_type has passed: a type that is present is then kVaultDocument.
std::optional<std::string> stored_type(std::optional<std::string_view> object_type) {
  if (!object_type) return std::nullopt;
  return std::string(kVaultDocument);
}

bool same_fingerprint(const std::optional<std::string>& stored,
                      std::optional<std::string_view> seen) {
  // With one side missing the two are equal only if both are missing, so a file that gains or
  // loses its fingerprint counts as changed.
  if (!stored || !seen) return !stored && !seen;
  return *stored == *seen;
}

}  // namespace

StoreResult<IdentityRegistry> IdentityRegistry::empty() {
  IdentityRegistry registry;
  registry.stored_.vault_instance_id = OSTREL_TRY(new_identity_text());
  // Taken after the instance id is set, so that the base of a later merge already holds that id
  // and does not see it as a change.
  registry.base_extras_ = registry.extras();
  return registry;
}

IdentityRegistry IdentityRegistry::adopt(IdentityRegistryFile file,
                                         std::optional<std::string> legacy_bytes) {
  IdentityRegistry registry;
  registry.stored_ = std::move(file);
  registry.stored_.schema_version = kSchemaVersion;
  registry.legacy_bytes_ = std::move(legacy_bytes);
  return registry;
}

// ---- indexes ----

template <bool F>
std::size_t IdentityRegistry::ReverseIndex<F>::hash(std::string_view text) {
  // Identities and fingerprints end in random hexadecimal digits: their
  // last sixteen bytes, mixed, spread the slots without hashing the whole
  // text.
  if (text.size() < 16) return std::hash<std::string_view>{}(text);
  // The copies read the bytes without asking for alignment. Two texts with the same last sixteen
  // bytes get the same hash, which costs a longer probe but no wrong answer, as lookups compare
  // the whole text.
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, text.data() + text.size() - 16, 8);
  std::memcpy(&b, text.data() + text.size() - 8, 8);
  std::uint64_t h = a * 0x9e3779b97f4a7c15ull ^ (b + 0x632be59bd9b4e019ull) * 0xc2b2ae3d27d4eb4full;
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 29;
  return static_cast<std::size_t>(h);
}

template <bool F>
void IdentityRegistry::ReverseIndex<F>::reserve(std::size_t n) {
  // The smallest power of two from 16 up that holds n entries at most half full: n = 9 needs 18
  // slots and gets 32. The power of two is what lets mask() stand in for a remainder. The table
  // never shrinks here.
  std::size_t capacity = 16;
  while (capacity < 2 * n) capacity *= 2;
  if (capacity <= slots_.size()) return;
  auto old = std::exchange(slots_, std::vector<const EntryMap::value_type*>(capacity, nullptr));
  for (const auto* node : old) {
    if (!node) continue;
    // The mask has changed with the size, so each entry is placed anew from its home in the larger
    // table; size_ stays the same.
    std::size_t at = home(node);
    while (slots_[at]) at = (at + 1) & mask();
    slots_[at] = node;
  }
}

template <bool F>
void IdentityRegistry::ReverseIndex<F>::add(const EntryMap::value_type& node) {
  if (!text_of(node)) return;
  // Keeps the table at most half full, so an empty slot remains and the probe loops end. With 16
  // slots and 8 entries, the ninth gives 18 > 16 and reserve(16) doubles the table to 32; an empty
  // table starts at 16. A node is not checked for being present already, so it must be added once.
  if (2 * (size_ + 1) > slots_.size()) reserve(std::max(size_ + 1, slots_.size()));
  std::size_t at = home(&node);
  while (slots_[at]) at = (at + 1) & mask();
  slots_[at] = &node;
  ++size_;
}

template <bool F>
void IdentityRegistry::ReverseIndex<F>::erase_at(std::size_t at) {
  // Later members of the run move back into the gap unless their home slot
  // lies after it, so that every member stays reachable from its home.
  std::size_t next = at;
  for (;;) {
    next = (next + 1) & mask();
    if (!slots_[next]) break;
    const std::size_t from = home(slots_[next]);
    // A member stays when its home lies after the gap and up to its own slot, counted around the
    // end of the table. With 16 slots, a gap at 14 and a member at 1, homes 15, 0 and 1 stay,
    // while home 13 or 14 moves into the gap. Moving the former would put them before their home,
    // where a probe would not find them.
    const bool stays = at <= next ? (at < from && from <= next) : (at < from || from <= next);
    if (stays) continue;
    slots_[at] = slots_[next];
    at = next;
  }
  slots_[at] = nullptr;
  --size_;
}

template <bool F>
void IdentityRegistry::ReverseIndex<F>::remove(const EntryMap::value_type& node) {
  if (slots_.empty() || !text_of(node)) return;
  // The search starts from the home of the text the node holds now, so an entry must be removed
  // before its text changes. The match is by address, because several entries may share one text.
  for (std::size_t at = home(&node); slots_[at]; at = (at + 1) & mask()) {
    if (slots_[at] == &node) {
      erase_at(at);
      return;
    }
  }
}

template <bool F>
bool IdentityRegistry::ReverseIndex<F>::contains(std::string_view text) const {
  if (slots_.empty()) return false;
  for (std::size_t at = hash(text) & mask(); slots_[at]; at = (at + 1) & mask()) {
    // The dereference relies on add having skipped entries without a text. The first empty slot
    // ends the search, which is why erase_at closes gaps instead of just clearing a slot.
    if (*text_of(*slots_[at]) == text) return true;
  }
  return false;
}

template <bool F>
std::vector<const std::string*> IdentityRegistry::ReverseIndex<F>::paths(
    std::string_view text) const {
  std::vector<const std::string*> out;
  if (slots_.empty()) return out;
  // Entries with the same text share a home and so lie in one run, possibly mixed with others and
  // in no path order; hence the comparison here and the sort below. The pointers name keys of the
  // map and hold until those entries leave it.
  for (std::size_t at = hash(text) & mask(); slots_[at]; at = (at + 1) & mask()) {
    if (*text_of(*slots_[at]) == text) out.push_back(&slots_[at]->first);
  }
  std::sort(out.begin(), out.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  return out;
}

template <bool F>
const std::string* IdentityRegistry::ReverseIndex<F>::first_path(std::string_view text) const {
  const std::string* first = nullptr;
  if (slots_.empty()) return first;
  for (std::size_t at = hash(text) & mask(); slots_[at]; at = (at + 1) & mask()) {
    const std::string& path = slots_[at]->first;
    if (*text_of(*slots_[at]) == text && (!first || path < *first)) first = &path;
  }
  return first;
}

// The member functions are only declared in the header, so both forms are instantiated here for
// other sources that use them.
template class IdentityRegistry::ReverseIndex<false>;
template class IdentityRegistry::ReverseIndex<true>;

void IdentityRegistry::ensure_id_index() const {
  // Decoding a loaded file's entries fills this index as it goes: it is
  // decoded first, so the index is never filled twice.
  const auto& entries = whole().entries;
  if (by_id_.built()) return;
  by_id_.clear();
  by_id_.reserve(entries.size());
  for (const auto& node : entries) by_id_.add(node);
  by_id_.mark_built();
}

void IdentityRegistry::ensure_fingerprint_index() const {
  const auto& entries = whole().entries;
  if (by_fingerprint_.built()) return;
  // No room is reserved as for the identities: entries without a fingerprint are skipped by add,
  // so the table grows with those that have one.
  by_fingerprint_.clear();
  for (const auto& node : entries) by_fingerprint_.add(node);
  by_fingerprint_.mark_built();
}

void IdentityRegistry::drop_indexes() {
  by_id_.clear();
  by_fingerprint_.clear();
}

// An index not yet built is left alone, since building it later walks all entries. The node must
// already sit in the map, because the index keeps its address.
void IdentityRegistry::index_add(const EntryMap::value_type& node) {
  if (by_id_.built()) by_id_.add(node);
  if (by_fingerprint_.built()) by_fingerprint_.add(node);
}

void IdentityRegistry::index_remove(const EntryMap::value_type& node) {
  if (by_id_.built()) by_id_.remove(node);
  if (by_fingerprint_.built()) by_fingerprint_.remove(node);
}

// Must run before the entry changes, as it copies the present state. A tentative batch records
// each change, while touched_ keeps just the first state of a path since the last write. If a path
// goes from e0 to e1 to e2, the batch holds e0 and e1, and touched_ holds e0.
void IdentityRegistry::note_change(const std::string& path, const IdentityEntry* current) {
  const auto as_was = [&] {
    return current ? std::optional<IdentityEntry>(*current) : std::nullopt;
  };
  if (tentative_) tentative_->steps.push_back(Undo{path, as_was()});
  if (auto at = touched_.lower_bound(path); at == touched_.end() || at->first != path)
    touched_.emplace_hint(at, path, as_was());
}

// Batches do not nest: a second call replaces the steps of the first. What is recorded is entries
// by path, the revision and the two flags.
void IdentityRegistry::begin_tentative() {
  tentative_ = Tentative{{}, stored_.revision, dirty_, identity_changed_};
}

void IdentityRegistry::commit_tentative() { tentative_.reset(); }

void IdentityRegistry::rollback_tentative() {
  if (!tentative_) return;
  // The batch is moved out and closed first, because put_entry and take_entry below note their own
  // changes and would otherwise append to the very list being walked.
  Tentative undo = std::move(*tentative_);
  tentative_.reset();
  // Latest first, so each path ends with the entry it had before the batch.
  for (auto step = undo.steps.rbegin(); step != undo.steps.rend(); ++step) {
    if (step->before) {
      put_entry(step->path, std::move(*step->before));
    } else if (auto it = whole().entries.find(step->path); it != whole().entries.end()) {
      take_entry(it);
    }
  }
  stored_.revision = undo.revision;
  dirty_ = undo.dirty;
  identity_changed_ = undo.identity_changed;
}

// Stores or replaces an entry but leaves the revision and the dirty flags to the caller.
// Attachment folder names are built from path and identity, so the cached names are dropped on any
// such store.
void IdentityRegistry::put_entry(std::string path, IdentityEntry entry) {
  reset_attachment_cache();
  // One lookup serves the note and the store.
  auto& entries = whole().entries;
  // Gives either the entry at the path or the place where it belongs, which then serves as the
  // insertion hint.
  auto it = entries.lower_bound(path);
  const bool present = it != entries.end() && it->first == path;
  note_change(path, present ? &it->second : nullptr);
  if (present) {
    // Taken out of the indexes while the old texts are still there, and added back once the new
    // ones are: a slot is found from the text.
    index_remove(*it);
    it->second = std::move(entry);
    index_add(*it);
    return;
  }
  auto inserted = entries.emplace_hint(it, std::move(path), std::move(entry));
  index_add(*inserted);
}

// The iterator must name an entry. The note and the index removal both read the entry, so they
// come before its content is moved out and its node freed.
IdentityEntry IdentityRegistry::take_entry(EntryMap::iterator it) {
  reset_attachment_cache();
  note_change(it->first, &it->second);
  index_remove(*it);
  IdentityEntry entry = std::move(it->second);
  whole().entries.erase(it);
  return entry;
}

void IdentityRegistry::set_fingerprint(EntryMap::iterator it,
                                       std::optional<std::string> fingerprint) {
  note_change(it->first, &it->second);
  index_remove(*it);
  it->second.fingerprint = std::move(fingerprint);
  index_add(*it);
  // Just dirty_ is set, not identity_changed_, so that only_fingerprints_pending can tell such
  // changes from those of identities. The revision stays too, and the attachment names do not
  // depend on a fingerprint.
  dirty_ = true;
}

// ---- issuing and resolving ----

std::optional<std::string> IdentityRegistry::id_at(std::string_view path) const {
  auto it = whole().entries.find(path);
  if (it == whole().entries.end()) return std::nullopt;
  return it->second.stable_id;
}

StoreResult<std::string_view> IdentityRegistry::require_rel(std::string_view stable_id) const {
  ensure_id_index();
  // Several paths may carry one identity, as reinstate does not look for other holders; the first
  // in path order is then the answer. The view returned lasts as long as that entry stays in the
  // map.
  const std::string* path = by_id_.first_path(stable_id);
  if (!path) {
    return core::fail(StoreError::make(StoreErrorCode::NotFound, std::string(kNoDocument)));
  }
  // The index points at the registry's own keys.
  return std::string_view(*path);
}

// Replaces whatever entry the path had. It checks nothing itself: the path, the type and the
// identity are the callers' to check. The counter goes up first and the entry takes the new value,
// so with the counter at 7 the entry is issued at revision 8.
StoreResult<std::string> IdentityRegistry::issue(std::string_view path,
                                                 std::optional<std::string_view> object_type,
                                                 std::string stable_id,
                                                 std::optional<std::string> fingerprint) {
  stored_.revision += 1;
  std::string result = stable_id;
  put_entry(std::string(path), IdentityEntry{std::move(stable_id), stored_.revision,
                                             stored_type(object_type), std::move(fingerprint)});
  mark_changed();
  return result;
}

StoreResult<std::string> IdentityRegistry::draw_identity() {
  if (identity_pool_.empty()) {
    auto batch = core::new_uuid_v4_batch(kIdentityPoolRefill);
    if (!batch)
      return core::fail(
          StoreError::make(StoreErrorCode::Internal, "the random source is unavailable"));
    identity_pool_ = std::move(*batch);
  }
  OSTREL_ASSERT(!identity_pool_.empty());
  std::string id = std::move(identity_pool_.back());
  identity_pool_.pop_back();
  return id;
}

// The type check and the draw can fail, so both come before issue changes anything. Whether the
// path may carry an identity is not asked here; assign, assign_fresh and assign_observed_to ask it
// beforehand.
StoreResult<std::string> IdentityRegistry::mint(std::string_view path,
                                                std::optional<std::string_view> object_type) {
  OSTREL_TRY_VOID(check_object_type(object_type));
  std::string id = OSTREL_TRY(draw_identity());
  return issue(path, object_type, std::move(id), std::nullopt);
}

StoreResult<std::string> IdentityRegistry::assign(std::string_view path,
                                                  std::optional<std::string_view> object_type) {
  OSTREL_TRY_VOID(admit(path));
  // A tracked path keeps its identity and its stored type; the type passed in is not even checked
  // in that case.
  if (auto it = whole().entries.find(path); it != whole().entries.end())
    return it->second.stable_id;
  return mint(path, object_type);
}

StoreResult<std::string> IdentityRegistry::assign_fresh(
    std::string_view path, std::optional<std::string_view> object_type) {
  OSTREL_TRY_VOID(admit(path));
  // Unlike assign, a path already tracked gets a new identity, and its old entry is replaced
  // without an alias to the new one.
  return mint(path, object_type);
}

// An identity counts as used when a tracked entry carries it. Reference aliases are not looked at.
StoreStatus IdentityRegistry::validate_initial_identity(std::string_view proposed) const {
  ensure_id_index();
  if (!is_uuid_v4_text(proposed) || by_id_.contains(proposed)) {
    return core::fail(corrupt("initial identity must be a previously unused UUIDv4"));
  }
  return {};
}

StoreResult<std::string> IdentityRegistry::assign_initial(
    std::string_view path, std::optional<std::string_view> object_type, std::string_view proposed) {
  OSTREL_TRY_VOID(admit(path));
  OSTREL_TRY_VOID(validate_initial_identity(proposed));
  OSTREL_TRY_VOID(check_object_type(object_type));
  return issue(path, object_type, std::string(proposed), std::nullopt);
}

StoreResult<std::vector<std::string>> IdentityRegistry::gone_with_fingerprint(
    PathProbe& probe, const std::string& fingerprint) const {
  // Every tracked path with the same content is probed; one that is gone is
  // a candidate for a move made outside the application.
  ensure_fingerprint_index();
  std::vector<std::string> gone;
  for (const std::string* old_path : by_fingerprint_.paths(fingerprint)) {
    // A probe that fails ends the search with its error rather than counting the file as gone,
    // since a wrong "gone" would move an identity away from a file that still exists.
    const bool present = OSTREL_TRY(probe.present(*old_path));
    if (!present) gone.push_back(*old_path);
  }
  return gone;
}

StoreResult<std::string> IdentityRegistry::assign_observed(
    PathProbe& probe, std::string_view path, std::optional<std::string_view> fingerprint,
    std::optional<std::string_view> object_type, ObservationMemo* memo) {
  std::string id;
  OSTREL_TRY_VOID(assign_observed_to(id, probe, path, fingerprint, object_type, memo));
  return id;
}

StoreStatus IdentityRegistry::assign_observed_to(std::string& out, PathProbe& probe,
                                                 std::string_view path,
                                                 std::optional<std::string_view> fingerprint,
                                                 std::optional<std::string_view> object_type,
                                                 ObservationMemo* memo) {
  OSTREL_TRY_VOID(admit(path));
  if (auto it = whole().entries.find(path); it != whole().entries.end()) {
    // The path decides the identity, so changed content at a tracked path just updates the
    // fingerprint. An observation without a fingerprint clears the stored one.
    if (!same_fingerprint(it->second.fingerprint, fingerprint)) {
      set_fingerprint(it, fingerprint ? std::optional<std::string>(*fingerprint) : std::nullopt);
    }
    out += it->second.stable_id;
    return {};
  }
  auto id = OSTREL_TRY(assign_unknown(probe, path, fingerprint, object_type, memo));
  if (out.empty()) out = std::move(id);
  else out += id;
  return {};
}

StoreResult<std::string> IdentityRegistry::assign_unknown(
    PathProbe& probe, std::string_view path, std::optional<std::string_view> fingerprint,
    std::optional<std::string_view> object_type, ObservationMemo* memo) {
  // Without a fingerprint there is nothing to match a moved file by, so the path gets a new
  // identity.
  if (!fingerprint) return mint(path, object_type);

  const std::string fp(*fingerprint);
  std::vector<std::string> fresh;
  std::vector<std::string>* candidates = &fresh;
  if (memo != nullptr) {
    auto known = memo->gone_by_fingerprint_.find(fp);
    if (known == memo->gone_by_fingerprint_.end()) {
      auto gone = OSTREL_TRY(gone_with_fingerprint(probe, fp));
      known = memo->gone_by_fingerprint_.emplace(fp, std::move(gone)).first;
    }
    candidates = &known->second;
    // Only a single candidate is acted on; it must still be tracked with
    // this content.
    if (candidates->size() == 1) {
      auto it = whole().entries.find(candidates->front());
      // The remembered answer may be out of date: an earlier step can have moved the candidate or
      // given it other content. Without this check the find below could yield no entry, or the
      // identity of a different document.
      if (it == whole().entries.end() || it->second.fingerprint != fp) candidates->clear();
    }
  } else {
    fresh = OSTREL_TRY(gone_with_fingerprint(probe, fp));
  }
  // A move is assumed only when one gone path has this content. If a.md and b.md share it and just
  // a.md is gone, the new path takes over a.md's identity; if both are gone, the choice is open
  // and a new identity is issued.
  if (candidates->size() == 1) {
    IdentityEntry entry = take_entry(whole().entries.find(candidates->front()));
    // The moved identity now sits at a path this pass has seen on disk.
    candidates->clear();
    entry.fingerprint = fp;
    std::string id = entry.stable_id;
    // The entry moves with its type and the revision it was issued at; the registry's counter does
    // not rise, as no identity was issued. Clearing the candidates above makes a second new file
    // of this content get its own identity.
    put_entry(std::string(path), std::move(entry));
    mark_changed();
    return id;
  }
  OSTREL_TRY_VOID(check_object_type(object_type));
  std::string id = OSTREL_TRY(draw_identity());
  return issue(path, object_type, std::move(id), fp);
}

void IdentityRegistry::update_fingerprint(std::string_view path, std::string_view fingerprint) {
  auto it = whole().entries.find(path);
  if (it == whole().entries.end()) return;
  // An unchanged fingerprint returns early, so it neither marks the registry dirty nor notes the
  // path for the log.
  if (it->second.fingerprint && *it->second.fingerprint == fingerprint) return;
  set_fingerprint(it, std::string(fingerprint));
}

StoreStatus IdentityRegistry::reinstate(std::string_view path, std::string_view stable_id) {
  OSTREL_TRY_VOID(admit(path));
  if (!is_uuid_v4_text(stable_id))
    return core::fail(corrupt("the identity to reinstate is not a UUIDv4"));
  // When the path already carries this identity, the entry keeps its type, fingerprint and
  // revision. Otherwise it is replaced by one with neither type nor fingerprint, issued at a new
  // revision.
  if (auto it = whole().entries.find(path);
      it != whole().entries.end() && it->second.stable_id == stable_id) {
    return {};
  }
  OSTREL_TRY(issue(path, std::nullopt, std::string(stable_id), std::nullopt));
  return {};
}

StoreResult<std::string> IdentityRegistry::reference_identity(std::string_view reference) const {
  std::string_view target = reference;
  // One lookup is enough because fork_in_memory points older aliases straight at the newest
  // identity. The result must still belong to a tracked document, or the call ends with NotFound.
  if (auto it = stored_.reference_aliases.find(reference); it != stored_.reference_aliases.end()) {
    target = it->second;
  }
  OSTREL_TRY(require_rel(target));
  return std::string(target);
}

bool IdentityRegistry::shares_stable_id_with(const IdentityRegistry& other) const {
  // Only the smaller side's identities are gathered: a check of a large
  // vault against a small one builds no index of the large one.
  const EntryMap& mine = whole().entries;
  const EntryMap& theirs = other.whole().entries;
  const EntryMap& small = mine.size() <= theirs.size() ? mine : theirs;
  const EntryMap& large = &small == &mine ? theirs : mine;
  // Views into the smaller map's entries, not copies; neither map changes while they are in use.
  std::unordered_set<std::string_view> ids;
  ids.reserve(small.size());
  for (const auto& [path, entry] : small) ids.insert(entry.stable_id);
  for (const auto& [path, entry] : large) {
    if (ids.contains(entry.stable_id)) return true;
  }
  return false;
}

// ---- renames, copies, forks and attachments ----

StoreResult<std::size_t> IdentityRegistry::carry_through_rename(std::string_view from,
                                                                std::string_view to) {
  OSTREL_TRY_VOID(admit(to));
  auto& entries = whole().entries;
  std::vector<EntryMap::iterator> at;
  // One descent of the tree: `from` sorts first, then the paths that extend
  // it with a byte below "/", then those below `from` + "/" in one run.
  auto it = entries.lower_bound(from);
  if (it != entries.end() && it->first == from) {
    at.push_back(it);
    ++it;
  }
  const auto below = [&](const std::string& path) {
    return path.size() > from.size() && path.starts_with(from) && path[from.size()] == '/';
  };
  // Siblings such as "a.md-copy" sort between "a.md" and "a.md/": a few
  // are stepped over, more are skipped with a second descent.
  for (int step = 0; it != entries.end() && !below(it->first) && it->first.starts_with(from) &&
                     static_cast<unsigned char>(it->first[from.size()]) < '/';
       ++step, ++it) {
    // Eight siblings are stepped over one by one; at a ninth the search goes directly to `from` +
    // "/".
    if (step == 8) {
      it = entries.lower_bound(std::string(from) + "/");
      break;
    }
  }
  for (; it != entries.end() && below(it->first); ++it) at.push_back(it);
  if (at.empty()) return std::size_t{0};
  // Every moved entry is taken out before any is stored, so a target that
  // is itself one of the moved paths never swallows an entry still to move.
  // Each leaves the map in its own node, which goes back under its new
  // path: nothing is allocated again for the entry.
  reset_attachment_cache();
  std::vector<EntryMap::node_type> nodes;
  nodes.reserve(at.size());
  for (const auto node : at) {
    // Noted and unindexed under the old path, before the key is rewritten. Extracting one node
    // leaves the other collected iterators valid.
    note_change(node->first, &node->second);
    index_remove(*node);
    nodes.push_back(entries.extract(node));
  }
  for (auto& node : nodes) {
    std::string& key = node.key();
    if (key.size() == from.size()) {
      // `from` itself: its key's own buffer takes the new path.
      key.assign(to);
    } else {
      std::string path(to);
      // The rest of the key starts with its "/", so moving "a" to "b/c" turns "a/x" into "b/c/x".
      path.append(std::string_view(key).substr(from.size()));
      key = std::move(path);
    }
    auto pos = entries.lower_bound(node.key());
    // All moved entries are out of the map by now, so an entry found here belongs to a document
    // that was not part of the move, or to one just placed; its identity is overwritten.
    if (pos != entries.end() && pos->first == node.key()) {
      // An entry already there takes the moved one's place.
      note_change(pos->first, &pos->second);
      index_remove(*pos);
      pos->second = std::move(node.mapped());
      index_add(*pos);
      continue;
    }
    // If this path was itself emptied by the move, touched_ keeps the entry noted when it was
    // taken out, and a tentative batch gets both steps. Indexing waits for the insertion, though
    // the node keeps its address throughout.
    note_change(node.key(), nullptr);
    index_add(*entries.insert(pos, std::move(node)));
  }
  mark_changed();
  return nodes.size();
}

std::vector<std::string> IdentityRegistry::tracked_descendants(std::string_view dir) const {
  // The slash keeps siblings out: for "notes", "notes/a.md" matches but "notes-old/a.md" does not,
  // nor does "notes" itself.
  const std::string prefix = std::string(dir) + "/";
  std::vector<std::string> out;
  for (auto it = whole().entries.lower_bound(prefix);
       it != whole().entries.end() && it->first.starts_with(prefix); ++it) {
    out.push_back(it->first);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> IdentityRegistry::release(std::string_view path) {
  std::vector<std::pair<std::string, std::string>> released;
  const std::string prefix = std::string(path) + "/";
  if (auto it = whole().entries.find(path); it != whole().entries.end()) {
    // Copied first: take_entry frees the node the key lives in.
    std::string rel = it->first;
    released.emplace_back(std::move(rel), take_entry(it).stable_id);
  }
  for (auto it = whole().entries.lower_bound(prefix);
       it != whole().entries.end() && it->first.starts_with(prefix);) {
    std::string rel = it->first;
    // Fetched before take_entry erases the node, which would leave `it` unusable.
    auto next = std::next(it);
    released.emplace_back(std::move(rel), take_entry(it).stable_id);
    it = next;
  }
  // The freed path must not hand its identity to a file that appears there
  // later: an identity change like any other.
  if (!released.empty()) mark_changed();
  return released;
}

StoreResult<std::vector<std::string>> IdentityRegistry::attachment_owners(
    std::string_view stable_id) const {
  OSTREL_TRY(require_rel(stable_id));
  std::vector<std::string> owners;
  if (auto it = stored_.attachment_owner_aliases.find(stable_id);
      it != stored_.attachment_owner_aliases.end()) {
    owners = it->second;
  }
  // The document's own identity comes last, after those it inherited, so a document without
  // inherited owners still yields one.
  owners.emplace_back(stable_id);
  return owners;
}

StoreStatus IdentityRegistry::inherit_attachment_owners(std::string_view source,
                                                        std::string_view copy) {
  auto src = whole().entries.find(source);
  if (src == whole().entries.end()) return core::fail(corrupt("copy source has no identity"));
  std::vector<std::string> owners = OSTREL_TRY(attachment_owners(src->second.stable_id));
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  auto dst = whole().entries.find(copy);
  if (dst == whole().entries.end()) return core::fail(corrupt("copy target has no identity"));
  // The copy's list becomes the source's owners plus the source's identity, sorted and without
  // repeats, and replaces any list the copy had. The log cannot carry owners, so the next flush
  // writes the whole file.
  stored_.attachment_owner_aliases.insert_or_assign(dst->second.stable_id, std::move(owners));
  mark_changed_whole();
  return {};
}

StoreResult<std::string> IdentityRegistry::fork_in_memory(std::string durable_bytes) {
  // Draw every new identity first so a failing random source changes nothing.
  auto batch = core::new_uuid_v4_batch(whole().entries.size() + 1);
  if (!batch)
    return core::fail(
        StoreError::make(StoreErrorCode::Internal, "the random source is unavailable"));
  std::vector<std::string> fresh = std::move(*batch);
  std::string instance = std::move(fresh.back());
  fresh.pop_back();

  legacy_bytes_ = std::move(durable_bytes);
  stored_.vault_instance_id = std::move(instance);
  stored_.revision += 1;
  reset_attachment_cache();
  // The loop below changes identities in place, without index_remove and index_add. Slots are
  // placed by the old texts, so an index kept through it would miss the new ones.
  drop_indexes();
  // Aliases by target, so that re-pointing them is one lookup per entry
  // instead of a scan of all aliases.
  std::unordered_map<std::string, std::set<std::string>> aliases_to;
  for (const auto& [alias, target] : stored_.reference_aliases) aliases_to[target].insert(alias);

  std::size_t next = 0;
  for (auto& [path, entry] : whole().entries) {
    const std::string old_id = entry.stable_id;
    std::vector<std::string> owners;
    if (auto it = stored_.attachment_owner_aliases.find(old_id);
        it != stored_.attachment_owner_aliases.end()) {
      owners = it->second;
    }
    // The old identity joins the owners of the new one, so attachment folders named after it still
    // lead to the document.
    if (std::find(owners.begin(), owners.end(), old_id) == owners.end()) owners.push_back(old_id);
    std::string new_id = std::move(fresh[next++]);
    entry.stable_id = new_id;
    // The old identity becomes an alias of the new one, and references that
    // reached the old one now reach the new one in a single step.
    if (auto prior = stored_.reference_aliases.find(old_id);
        prior != stored_.reference_aliases.end()) {
      // The old identity may itself have been an alias of another. It is taken off that target's
      // list, or the later handling of that target would point it away from new_id again.
      aliases_to[prior->second].erase(old_id);
    }
    stored_.reference_aliases[old_id] = new_id;
    auto& to_new = aliases_to[new_id];
    to_new.insert(old_id);
    if (auto it = aliases_to.find(old_id); it != aliases_to.end()) {
      // With r pointing to A and A re-keyed to B, both r and A end up pointing to B, so no chain
      // forms over repeated forks. The reference to_new stays valid, since an unordered_map keeps
      // its elements in place when it grows or loses others.
      for (const auto& alias : it->second) {
        stored_.reference_aliases[alias] = new_id;
        to_new.insert(alias);
      }
      aliases_to.erase(it);
    }
    stored_.attachment_owner_aliases.insert_or_assign(new_id, std::move(owners));
    entry.revision = stored_.revision;
  }
  mark_changed_whole();
  return stored_.vault_instance_id;
}

StoreResult<std::string> IdentityRegistry::fork_copy(RegistryFileIo& io) {
  // Read before anything is re-keyed, so the bytes kept for archiving are those of the registry
  // before the fork. If the flush fails, the error is returned while the registry in memory stays
  // forked and dirty.
  auto bytes = OSTREL_TRY(io.read_bounded(kRegistryPath));
  if (!bytes) return core::fail(corrupt("cannot fork a vault without a durable identity registry"));
  std::string instance = OSTREL_TRY(fork_in_memory(std::move(*bytes)));
  OSTREL_TRY_VOID(io.flush_ordinary(*this));
  return instance;
}

bool IdentityRegistry::is_attachment_dir(std::string_view dir) {
  // Folders marked by hand are known by name, wherever they lie. Others must start with
  // "attachments/" and equal the name attachment_dir gives for a tracked entry's present path and
  // identity.
  if (stored_.managed_attachment_dirs.contains(dir)) return true;
  if (!dir.starts_with(kAttachmentsPrefix)) return false;
  if (!attachment_dirs_cache_) {
    std::vector<std::string> names;
    names.reserve(whole().entries.size());
    for (const auto& [path, entry] : whole().entries)
      names.push_back(attachment_dir(path, entry.stable_id));
    // A set built from a sorted range takes linear time, so the sorting is done once on the flat
    // list.
    std::sort(names.begin(), names.end());
    attachment_dirs_cache_.emplace(std::make_move_iterator(names.begin()),
                                   std::make_move_iterator(names.end()));
  }
  return attachment_dirs_cache_->contains(dir);
}

void IdentityRegistry::mark_attachment_dir(std::string_view dir) {
  // Only a folder not marked before changes the registry; marking it again causes no whole-file
  // write.
  if (stored_.managed_attachment_dirs.emplace(dir).second) mark_changed_whole();
}

}  // namespace ostrel::kb::identity
