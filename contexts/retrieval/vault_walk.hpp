#pragma once
// Walks over a vault's Markdown files: the source snapshot that decides
// whether a stored index still matches, and the documents a rebuild indexes.
// The folders of each depth are listed together, and the files then stamped,
// read and hashed, on several threads (VaultSource allows that).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/retrieval/index_metadata.hpp"
#include "contexts/retrieval/source_identities.hpp"
#include "contexts/retrieval/vault_source.hpp"
#include "contexts/retrieval/walk_memo.hpp"

namespace ostrel::retrieval {

struct ScannedDocument {
  SourceStamp stamp;
  std::string rel_path;
  std::string name;
  std::string text;
};

// The name, lower-cased, ends with ".md" or ".markdown".
bool is_markdown_name(std::string_view name);
// "target" or "node_modules", ASCII letters folded.
bool is_excluded_folder_name(std::string_view name);

SourceStamp source_stamp(std::string_view rel_path, std::optional<std::uint64_t> byte_size,
                         std::optional<std::uint64_t> modified_ms, std::string_view text);

// What a walk may take instead of reading a file, and where it keeps the
// identities of the files it saw: `known` gives a digest for a file whose
// status is unchanged; `learned` receives every file's status (settled
// ones only) with its digest. Either may be null.
struct WalkIdentities {
  const SourceIdentities* known = nullptr;
  SourceIdentities* learned = nullptr;
  // Files read (not taken from `known`) by the walk.
  std::size_t read = 0;
  // Set when every file's digest came from `known`, each settled, and every
  // file `known` records was seen: `learned` would then equal `known` and
  // is left as it was.
  bool unchanged = false;
  // Cleared by a caller that holds a snapshot vouched for the recorded
  // files: an unchanged walk then answers no stamps.
  bool stamps_when_unchanged = true;
  // Asked for `known` once the files are listed, when `known` is null: a
  // record still being read is waited for only then.
  std::function<const SourceIdentities*()> known_after_listing;
  // When given, what the walk listed and read of the files is left here
  // instead of being freed before it returns: a vault's 100,000 paths take
  // long enough to free that a caller may rather free them meanwhile.
  std::shared_ptr<void>* leftovers = nullptr;
};

// Listings a walk keeps for another walk over the same folders with another
// file filter: each folder is listed once for both, and `memo` receives it
// under the stamp the folder had before it was listed (settled ones only),
// with the rows the other filter would have listed. The store applies a
// filter to regular files alone, so those rows are exactly that listing.
struct SharedListings {
  std::function<bool(std::string_view)> filter;
  WalkMemo* memo = nullptr;
};

// Sorted by relPath; none when `is_current` turned false.
RetrievalResult<std::optional<std::vector<SourceStamp>>> scan_source_snapshot(
    VaultSource& source, const IsCurrent& is_current, WalkIdentities* identities = nullptr,
    SharedListings* shared = nullptr);
// The same in the order the walk listed the files, for a caller that may
// not need them sorted (an opening whose files are all as recorded).
RetrievalResult<std::optional<std::vector<SourceStamp>>> scan_source_stamps(
    VaultSource& source, const IsCurrent& is_current, WalkIdentities* identities = nullptr,
    SharedListings* shared = nullptr);
void order_by_rel_path(std::vector<SourceStamp>& stamps);
// From a folder (none: the root); the start folder is listed whatever its name.
RetrievalResult<std::optional<std::vector<ScannedDocument>>> scan_documents_from(
    VaultSource& source, std::optional<std::string_view> start, const IsCurrent& is_current,
    SourceIdentities* learned = nullptr);

}  // namespace ostrel::retrieval
