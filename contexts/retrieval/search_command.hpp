#pragma once
// The bodies of the three search commands, typed in and typed out:
// knowledge_search, knowledge_search_next_extraction and
// knowledge_search_complete_extraction. The vault bridge supplies the vault's
// store and index (locked store first) through SearchVaults; the IPC edge
// decodes and encodes with search_command_json.hpp and runs the bodies on the
// blocking pool.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "contexts/retrieval/search_index.hpp"

namespace ostrel::retrieval {

inline constexpr std::string_view kSharedLane = "shared";
inline constexpr std::string_view kIndexStatusLane = "index-status";

// Query of at most 256 characters (empty only on "index-status"), lane of 1
// to 128 characters, neither holding C0 controls, DEL or C1 controls.
bool valid_search_input(std::string_view query, std::string_view lane);

// One counter per (recentId, lane); each accepted search increments its own.
class SearchGenerations {
 public:
  struct Ticket {
    std::shared_ptr<std::atomic<std::uint64_t>> counter;
    std::uint64_t generation = 0;
    IsCurrent is_current() const {
      return [counter = counter, generation = generation] {
        return counter->load(std::memory_order_acquire) == generation;
      };
    }
  };
  Ticket begin_search(std::string_view recent_id, std::string_view lane);

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<std::atomic<std::uint64_t>>>
      counters_;
};

// Why the bridge could not run the work: the vault's StoreError, or none
// when its locks were poisoned or the work failed outright.
struct VaultAccessError {
  std::optional<kb::StoreError> store_error;
};

// What the vault bridge provides to the commands.
class SearchVaults {
 public:
  virtual ~SearchVaults() = default;
  virtual SearchGenerations::Ticket begin_search(std::string_view recent_id,
                                                 std::string_view lane) = 0;
  // store_for, search_index_for, then `work` under the index's lock: alone
  // while the index is open and current (what it reads of the store takes
  // the store's lock for that read), else under the store's hold and then
  // the index's, for the open or rebuild.
  virtual core::Status<VaultAccessError> with_vault(
      std::string_view recent_id, const std::function<void(VaultSource&, SearchIndex&)>& work) = 0;
  // Lets a registered vault's index read what is saved beside it
  // (SearchIndex::read_saved_ahead) while with_vault still opens the store.
  virtual void read_saved_ahead(std::string_view /*recent_id*/) {}
};

// A command's refusal; its reply_text() is what the caller is answered:
// "unauthorized" (refused input), the envelope of a vault or index error, or
// "knowledge_vault_host_unavailable". Which webview may call is the command
// row's check, made before a body runs.
template <class T>
using CommandResult = core::Result<T, RetrievalError>;

struct SearchArgs {
  std::string recent_id;
  std::string query;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> lane;
};

struct NextExtractionArgs {
  std::string recent_id;
  std::optional<bool> retry;
};

struct CompleteExtractionArgs {
  std::string recent_id;
  std::string rel_path;
  std::string stable_id;
  std::string source_hash;
  ExtractionResult result;
};

// None: a newer search of the same vault and lane superseded this one.
CommandResult<std::optional<SearchResponse>> knowledge_search(SearchVaults& vaults,
                                                              const SearchArgs& args);
CommandResult<std::optional<ExtractionJob>> knowledge_search_next_extraction(
    SearchVaults& vaults, const NextExtractionArgs& args);
CommandResult<bool> knowledge_search_complete_extraction(SearchVaults& vaults,
                                                         CompleteExtractionArgs args);

}  // namespace ostrel::retrieval
