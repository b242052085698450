#pragma once
// The refresh bench's same-work floor: plain C through SQLite's and
// libxml2's own APIs, writing into a file of the feed store's own schema
// (every table, index and trigger the program's file has) the rows the
// program writes for each new entry, with the lookups it makes for it:
// the feed's title, paused flag and whether it has signals; per entry the
// (source, guid) existence check, the signal under a random "signal-" UUID
// (which the version trigger follows), the registration savepoint, its four
// match keys looked up and then registered in one statement; per feed the
// subscription's and the cursor's rows. Written as a careful C programmer
// would: the workers parse and make the entries ready (ids, keys, cleaned
// texts) before the store sees them, one thread alone stores, every
// statement is prepared once and kept, texts are bound without copies,
// and the feeds waiting are committed together, each commit synced.
// Its log is checkpointed between rounds, untimed, as the store's is.
#include <libxml/tree.h>
#include <sqlite3.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace ostrel::feed::bench {

// The text of the first child element of `item` named `name`; empty when none.
std::string xml_child_text(xmlNode* item, const char* name);

class SameWorkFloor {
 public:
  // What the store needs of one entry, made ready on the worker.
  struct Entry {
    std::string id, guid, url, title, summary, published;
    // guid, canonical_url, source_url, title_author_hash, in level order.
    std::array<std::string, 4> keys;
  };
  struct Feed {
    int feed = 0;
    std::vector<Entry> entries;
  };

  // The file and its subscriptions, one per feed URL. `group_entries`: the
  // store thread waits until this many entries are queued (or the fetching
  // is over) before it commits; a group takes at most `max_entries`.
  SameWorkFloor(const std::filesystem::path& directory, const std::vector<std::string>& feed_urls,
                std::size_t group_entries, std::size_t max_entries, int cache_mib);
  ~SameWorkFloor();
  SameWorkFloor(const SameWorkFloor&) = delete;
  SameWorkFloor& operator=(const SameWorkFloor&) = delete;

  // Worker side: the RSS `body` of feed `feed` parsed and made ready.
  Feed parse(int feed, const std::string& body) const;
  // Runs `fetch` on a thread of its own, which hands each body to `take`,
  // and stores on the calling thread what it queues.
  void refresh(
      const std::function<void(const std::function<void(int, const std::string&)>&)>& fetch);
  // One transaction for `feeds`, synced.
  void commit(std::span<const Feed> feeds);

  // The log the round wrote, then the checkpoint a quiet store would run.
  double log_mib_then_checkpoint();
  std::int64_t signals();

  // This round's time inside transactions, of that in COMMIT, and commits.
  double store_s = 0, commit_s = 0;
  int commits = 0;

 private:
  enum Kept : std::uint8_t {
    kTitle,
    kPaused,
    kHasSignals,
    kKnown,
    kInsert,
    kSavepoint,
    kLookup,
    kRegister,
    kRelease,
    kSubscription,
    kCursor,
    kBegin,
    kCommit,
    kKeptCount
  };
  void store_feed(const Feed& feed, const std::string& now);
  void step(Kept which);

  sqlite3* db_ = nullptr;
  std::array<sqlite3_stmt*, kKeptCount> kept_{};
  std::vector<std::string> subscriptions_;
  std::vector<std::int64_t> signal_counts_;
  std::size_t group_entries_, max_entries_;
  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<Feed> queue_;
  std::size_t queued_entries_ = 0;
  bool fetching_ = false;
};

}  // namespace ostrel::feed::bench
