#pragma once
// The listings of one open vault's folders, as the document store answers
// them (DocumentStore's listing calls go here).
//
// A listing is one folder (absent or empty sub_path: the root), sorted by
// name, hidden entries only with the store's `show_hidden`. `list` observes:
// every file gets its identity (issued and persisted when new), the folder
// read and hashed outside the store's lock and only the registry's part
// under it, so listings running together read their folders side by side;
// the identities shown are durable before the answer. `list_unobserved`
// keeps the files `filter` accepts and issues nothing (objectRef null).
//
// A StoreListing is a view of the store's state for the calls of one
// handle: made through a held handle it runs under that hold, else each
// call takes the store's lock for its own steps.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/store/store_records.hpp"

namespace ostrel::kb {

struct StoreState;
struct StoreHold;

// A listing written as JSON text, or its records when it cannot be.
using ListingReply = std::variant<std::string, std::vector<VaultTreeNode>>;
using FileFilter = std::function<bool(std::string_view name)>;

// Listing fingerprint cache statistics (for tests and benchmarks).
struct FingerprintCacheStats {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};

class StoreListing {
 public:
  StoreListing(StoreState& state, StoreHold* hold) : state_(state), hold_(hold) {}

  StoreResult<std::vector<VaultTreeNode>> list(std::optional<std::string_view> sub_path);
  // The same listing as `to_json_text(list())` writes it, without the
  // records, into `buffer`'s storage (a kept reply buffer); the records
  // when a text is not valid UTF-8, which only their tree's dump reports.
  StoreResult<ListingReply> list_text(std::optional<std::string_view> sub_path, std::string buffer);
  StoreResult<std::vector<VaultTreeNode>> list_unobserved(std::optional<std::string_view> sub_path,
                                                          const FileFilter& filter);
  // `list_unobserved` of several folders, in their order, as rows: the
  // folders are read on several threads at once (so `filter` is called from
  // them), and the registry's part runs once for all. The first failing
  // folder's error.
  StoreResult<std::vector<std::vector<ListedRow>>> list_unobserved_each(
      std::span<const std::optional<std::string>> sub_paths, const FileFilter& filter);
  // Move destinations: one level of real folders.
  StoreResult<std::vector<VaultMoveFolder>> list_move_folders(
      std::optional<std::string_view> sub_path, std::optional<std::string_view> exclude_subtree);
  FingerprintCacheStats fingerprint_cache_stats();

 private:
  StoreState& state_;
  StoreHold* hold_;
};

}  // namespace ostrel::kb
