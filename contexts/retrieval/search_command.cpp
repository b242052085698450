/*
 * Runs the search commands against a vault reached through SearchVaults. A search is checked,
 * takes a ticket in its lane and then works under the vault's locks, where the ticket tells it
 * whether a newer search has begun. The extraction commands share the same path without a ticket.
 * Failures of the bridge, exceptions from the work and errors of the index all end as a
 * RetrievalError.
 */
#include "contexts/retrieval/search_command.hpp"

#include "platform/core/text.hpp"

namespace ostrel::retrieval {

namespace {

constexpr std::size_t kQueryChars = 256;
constexpr std::size_t kLaneChars = 128;

// Counts decoded characters, not bytes, so 256 two-byte letters fit a limit of 256 although they
// fill 512 bytes. Malformed UTF-8 is refused, and empty text passes, which is why the caller tests
// for it separately.
bool allowed_characters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    auto d = core::decode_utf8_at(text, pos);
    if (!d.valid || d.scalar < 0x20 || (d.scalar >= 0x7F && d.scalar <= 0x9F)) return false;
    pos += d.length;
  }
  return count <= limit;
}

template <class T>
CommandResult<T> outcome_of(const core::Status<VaultAccessError>& access,
                            std::optional<RetrievalResult<T>>& result) {
  // Bridge failures come first, since the result means nothing if the vault was not reached. A
  // store error keeps its code and path; without one the host is reported as unavailable.
  if (!access) {
    if (access.error().store_error) {
      return core::fail(RetrievalError::from_store(*access.error().store_error));
    }
    return core::fail(RetrievalError::host_unavailable());
  }
  // The bridge reported success but never called the work, so there is no answer to give.
  if (!result) return core::fail(RetrievalError::host_unavailable());
  if (!*result) return core::fail(std::move(*result).error());
  return std::move(**result);
}

// The bridge's failure, or a body that threw, is "host unavailable".
template <class T, class Work>
CommandResult<T> run_on_vault(SearchVaults& vaults, std::string_view recent_id, Work work) {
  // Stays empty until the work has returned, which lets outcome_of tell work that never ran from
  // work that failed. The callback writes to it by reference, so it must run before with_vault
  // returns.
  std::optional<RetrievalResult<T>> result;
  try {
    auto access = vaults.with_vault(recent_id, [&](VaultSource& source, SearchIndex& index) {
      result.emplace(work(source, index));
    });
    return outcome_of<T>(access, result);
  } catch (...) {
    return core::fail(RetrievalError::host_unavailable());
  }
}

}  // namespace

bool valid_search_input(std::string_view query, std::string_view lane) {
  if (query.empty() && lane != kIndexStatusLane) return false;
  if (!allowed_characters(query, kQueryChars)) return false;
  if (lane.empty()) return false;
  return allowed_characters(lane, kLaneChars);
}

SearchGenerations::Ticket SearchGenerations::begin_search(std::string_view recent_id,
                                                          std::string_view lane) {
  std::lock_guard lock(mutex_);
  // A new key yields a null pointer, which the next line replaces with a counter at 0, so the
  // first search gets generation 1. When a second search raises the counter to 2, the first ticket
  // compares 2 with 1 and is no longer current. Tickets share ownership of the counter and read it
  // without the mutex.
  auto& counter = counters_[{std::string(recent_id), std::string(lane)}];
  if (!counter) counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t generation = counter->fetch_add(1, std::memory_order_acq_rel) + 1;
  return Ticket{counter, generation};
}

CommandResult<std::optional<SearchResponse>> knowledge_search(SearchVaults& vaults,
                                                              const SearchArgs& args) {
  // A lane left out becomes the shared one, while a lane given as empty text stays empty and is
  // refused below.
  std::string lane = args.lane ? *args.lane : std::string(kSharedLane);
  if (!valid_search_input(args.query, lane)) return core::fail(RetrievalError::unauthorized());
  // Taken after validation, so refused input does not supersede a running search, and before the
  // vault's locks, so a search still waiting for them can already be superseded.
  auto ticket = vaults.begin_search(args.recent_id, lane);
  auto is_current = ticket.is_current();
  vaults.read_saved_ahead(args.recent_id);
  return run_on_vault<std::optional<SearchResponse>>(
      vaults, args.recent_id, [&](VaultSource& source, SearchIndex& index) {
        return index.search(source, args.query, args.limit, is_current);
      });
}

CommandResult<std::optional<ExtractionJob>> knowledge_search_next_extraction(
    SearchVaults& vaults, const NextExtractionArgs& args) {
  bool retry = args.retry.value_or(false);
  vaults.read_saved_ahead(args.recent_id);
  return run_on_vault<std::optional<ExtractionJob>>(vaults, args.recent_id,
                                                    [&](VaultSource& source, SearchIndex& index) {
                                                      return index.next_extraction(source, retry);
                                                    });
}

// Takes its arguments by value so that the extraction result can be moved into the index instead
// of copied.
CommandResult<bool> knowledge_search_complete_extraction(SearchVaults& vaults,
                                                         CompleteExtractionArgs args) {
  return run_on_vault<bool>(vaults, args.recent_id, [&](VaultSource& source, SearchIndex& index) {
    return index.complete_extraction(source, args.rel_path, args.stable_id, args.source_hash,
                                     std::move(args.result));
  });
}

}  // namespace ostrel::retrieval
