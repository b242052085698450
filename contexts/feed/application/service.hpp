#pragma once
// FeedService: the one entry point to the feed core. Reads and commands go
// through the repository under the caller's permit; refreshes fetch through
// the transport, parse, and commit the result or the failure with back-off.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "contexts/feed/domain/ports.hpp"

namespace ostrel::feed {

inline constexpr std::size_t kMaxWorkers = 5;
inline constexpr std::size_t kMaxFetchSlots = 5;

// A count of new signals, or the failure.
using RefreshOutcome = core::Result<std::int64_t, FeedError>;

class FeedService {
 public:
  FeedService(std::shared_ptr<FeedRepository> repository, std::shared_ptr<FeedTransport> transport,
              std::shared_ptr<FeedParser> parser);

  JsonResult read(std::string_view method, const Json& input, const EffectPermit& permit);
  // A method the table (feed_methods.hpp) lets callers outside the store
  // call; "feed_method_unsupported" for any other.
  JsonResult command(std::string_view method, const Json& input, const EffectPermit& permit);

  // The service's own method bodies, named by the table.
  JsonResult refresh_one_command(const Json& input, const EffectPermit& permit);
  JsonResult refresh_all_command(const Json& input, const EffectPermit& permit);
  // Creates the subscription and fetches it once; a first fetch that shows
  // the feed can never work takes the subscription back out. The answer
  // carries the fetched document's own title as "feedTitle" (as the parser
  // gives it; absent when the first fetch failed): the store keeps only the
  // title it was given, and a caller that had no name typed can name the
  // subscription after its feed.
  JsonResult create_subscription(const Json& input, const EffectPermit& permit);

  core::Result<bool, FeedError> refresh_due(const EffectPermit& permit);
  // The workers fetch and parse; the caller's thread stores their feeds,
  // several to a store transaction, and a feed's outcome joins the list
  // (and the feed leaves the refreshing set) only once its rows are committed.
  core::Result<std::vector<RefreshOutcome>, FeedError> refresh_many(
      const std::vector<std::string>& ids, const EffectPermit& permit);
  // `feed_title`, when given, receives the title the parsed document names.
  RefreshOutcome refresh_one(const std::string& id, const EffectPermit& permit,
                             std::optional<std::string>* feed_title = nullptr);

  FeedRepository& repository() { return *repository_; }
  FeedTransport& transport() { return *transport_; }
  // Fetches in progress (for tests of the slot limit).
  std::size_t fetches_in_progress();

 private:
  // A fetch that came back with something to store, and what its outcome
  // needs once the store has answered.
  struct PendingFetch {
    std::string id;
    std::string frequency;
    std::uint64_t failures = 0;
    std::optional<std::uint64_t> retry_after;
    bool not_modified = false;
    Json input;
    std::size_t entries = 0;
    std::shared_ptr<const PreparedCommit> prepared;
  };
  // A feed taken for a refresh: in the refreshing set, its cursor read, and
  // the refresh marker ("feed.fetch.begin") it needs committed before its
  // request is made.
  struct Claimed {
    PendingFetch pending;
    Json cursor;
    Json begin;
  };
  // refresh_one up to the fetch commit: its outcome when it ends before,
  // otherwise the commit still to make, the feed still refreshing.
  std::variant<RefreshOutcome, PendingFetch> refresh_staged(const std::string& id,
                                                            const EffectPermit& permit,
                                                            std::optional<std::string>* feed_title);
  // Enters the refreshing set and reads the cursor; the feed leaves the set
  // again when this ends with an outcome.
  std::variant<RefreshOutcome, Claimed> claim(const std::string& id, const EffectPermit& permit);
  // The request and the parse of a claimed feed whose marker is committed,
  // inside a fetch slot.
  std::variant<RefreshOutcome, PendingFetch> fetch_claimed(Claimed claimed,
                                                           const EffectPermit& permit,
                                                           std::optional<std::string>* feed_title);
  std::optional<RefreshOutcome> take_slot(const EffectPermit& permit);
  void release_slot();
  // The outcome of the commit's result; a failure is recorded with back-off.
  RefreshOutcome finish_fetch(const PendingFetch& pending, JsonResult committed,
                              const EffectPermit& permit);
  RefreshOutcome record_failure(const PendingFetch& pending, FeedError error,
                                const EffectPermit& permit);
  void end_refresh(const std::string& id);

  std::shared_ptr<FeedRepository> repository_;
  std::shared_ptr<FeedTransport> transport_;
  std::shared_ptr<FeedParser> parser_;
  std::mutex refreshing_mutex_;
  std::set<std::string> refreshing_;
  std::mutex slots_mutex_;
  std::size_t slots_ = 0;
  std::size_t peak_slots_ = 0;

 public:
  std::size_t peak_fetches();
};

// Whether a success of the feed core's `method` changes what the views show.
bool is_mutating_command(std::string_view method);

namespace refresh {
// UTC due time in the now_iso form.
std::string next_fetch(std::string_view frequency, std::uint64_t failures,
                       std::optional<std::uint64_t> retry_after);
}  // namespace refresh

core::Result<std::shared_ptr<FeedService>> open_feed_owner(const std::filesystem::path& directory);

}  // namespace ostrel::feed
