/*
 * Builds a timed baseline for storing RSS items through SQLite and libxml2 directly. In refresh,
 * the caller's fetch runs on a second thread and hands over bodies; parse turns each into a Feed
 * of finished ids, texts and match keys, which is queued under queue_mutex_. The thread that
 * called refresh takes groups off that queue and gives them to commit, which runs store_feed for
 * each feed inside one transaction. subscriptions_ is filled in the constructor and only read
 * afterwards, so parse reads it without a lock. The connection, the kept statements and
 * signal_counts_ have no lock and belong to the storing thread.
 */
#include "contexts/feed/bench/same_work_floor.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>

#include "contexts/feed/infrastructure/store.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/text.hpp"
#include "platform/core/utc_time.hpp"

namespace ostrel::feed::bench {
namespace {

// Shared by the whole process, so ids made in the same millisecond still differ by their counter
// part.
std::atomic<std::uint64_t> g_floor_index_counter{0};

// The generator is thread_local, so parses on several threads draw ids without a lock.
std::string floor_uuid_v4() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  unsigned char b[16];
  for (int i = 0; i < 16; i += 8) {
    const std::uint64_t r = random();
    std::memcpy(b + i, &r, 8);
  }
  // The high four bits become the version, 4: a byte 0xAB turns into 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits become the variant, binary 10: a byte 0xFF turns into 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

// 64-bit djb2 of the ASCII-lower-cased text, 16 hexadecimal digits.
std::string floor_djb2(const std::string& text) {
  // Unsigned arithmetic wraps on long texts, which is defined and keeps 64 bits. The empty text
  // gives 0000000000001505 (5381), and "a" gives 5381 * 33 + 97 = 177670, written
  // 000000000002b606.
  std::uint64_t h = 5381;
  for (unsigned char c : text)
    h = h * 33 + static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// "sha256:" and the digest of title, NUL, author, NUL and the first 1000
// characters of the content.
std::string floor_content_hash(const std::string& title, const std::string& author,
                               const std::string& content) {
  std::size_t end = 0;
  // Each turn takes one byte and the UTF-8 continuation bytes after it, so the cut never splits a
  // character: 1000 two-byte characters give end = 2000.
  for (int chars = 0; end < content.size() && chars < 1000; ++chars) {
    ++end;
    while (end < content.size() && core::is_utf8_continuation(content[end])) ++end;
  }
  std::string hashed = title;
  // The NULs keep the fields apart: without them title "ab" with author "c" would hash like title
  // "a" with author "bc".
  hashed.push_back('\0');
  hashed += author;
  hashed.push_back('\0');
  hashed.append(content, 0, end);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(hashed.data()), hashed.size(), digest);
  std::string out = "sha256:";
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char d : digest) {
    out.push_back(kHex[d >> 4]);
    out.push_back(kHex[d & 0x0F]);
  }
  return out;
}

// The text of an HTML fragment: tags dropped, the five common entities
// decoded, runs of white space made one space, trimmed.
std::string floor_plain_text(const std::string& html) {
  std::string out;
  out.reserve(html.size());
  // A space is only remembered here and written before the next kept character. That joins runs
  // and trims both ends: "<p>a</p> <b>b</b>" gives "a b".
  bool space = false;
  for (std::size_t i = 0; i < html.size(); ++i) {
    char c = html[i];
    if (c == '<') {
      const std::size_t close = html.find('>', i);
      // A tag that is never closed drops the rest of the text.
      if (close == std::string::npos) break;
      i = close;
      space = true;
      continue;
    }
    // Decoding comes after the tag test and passes over the text once, so a decoded '<' is kept as
    // text and "&amp;lt;" becomes "&lt;". Entities not in the table stay as written.
    if (c == '&') {
      static constexpr std::pair<const char*, char> kEntities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
      for (const auto& [name, value] : kEntities)
        if (html.compare(i, std::strlen(name), name) == 0) {
          c = value;
          // Stops on the entity's last character; the loop's own increment then steps past it.
          i += std::strlen(name) - 1;
          break;
        }
    }
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// RFC 822 date as "%Y-%m-%dT%H:%M:%S.000Z"; the empty text when it does not parse.
std::string floor_rfc3339(const std::string& date) {
  tm parts{};
  if (!::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S", &parts)) return {};
  // timegm reads the fields as UTC whatever the process's time zone is; utc_text takes
  // milliseconds, hence the factor.
  return core::utc_text(static_cast<std::uint64_t>(::timegm(&parts)) * 1000);
}

// Indexed by Kept, so the order here must be the enum's. A parameter number used twice is bound
// once: ?10 fills fetched_at, updated_at and created_at, and in the dedup_index insert ?1 is both
// the signal and its canonical signal.
constexpr const char* kKeptText[] = {
    "SELECT title FROM subscriptions WHERE id=?1",
    "SELECT paused FROM subscriptions WHERE id=?1",
    "SELECT EXISTS(SELECT 1 FROM signals WHERE source_id=?1)",
    "SELECT EXISTS(SELECT 1 FROM signals WHERE source_id=?1 AND guid=?2)",
    "INSERT INTO signals(id,title,summary,content,url,guid,source_id,source_name,published_at,"
    "fetched_at,language,updated_at,created_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?10,?10)",
    "SAVEPOINT feed_dedup_register",
    "SELECT signal_id, canonical_signal_id FROM dedup_index WHERE match_type = ?1 AND "
    "match_key = ?2 AND signal_id != ?3",
    "INSERT OR IGNORE INTO dedup_index(id,signal_id,match_type,match_key,canonical_signal_id,"
    "created_at) VALUES(?3,?1,?4,?5,?1,?2),(?6,?1,?7,?8,?1,?2),(?9,?1,?10,?11,?1,?2),"
    "(?12,?1,?13,?14,?1,?2)",
    "RELEASE feed_dedup_register",
    "UPDATE subscriptions SET description=COALESCE(description,?1),last_fetched_at=?2,"
    "diagnosis='normal',signal_count=?4 WHERE id=?3",
    "UPDATE fetch_cursors SET etag=?1,last_modified=?2,next_fetch_at=?3,consecutive_failures=0,"
    "last_error=NULL,last_error_at=NULL WHERE subscription_id=?4",
    "BEGIN IMMEDIATE",
    "COMMIT",
};
// Catches a statement added or removed without its enumerator, but not two that are swapped.
static_assert(std::size(kKeptText) == 13);

// Runs parallel to Entry::keys: key k is looked up and registered under type k.
constexpr const char* kMatchTypes[] = {"guid", "canonical_url", "source_url", "title_author_hash"};

// The floor has no failure path: a statement that fails ends the bench.
[[noreturn]] void floor_failed(sqlite3* db, const char* what) {
  std::fprintf(stderr, "same-work floor: %s: %s\n", what, sqlite3_errmsg(db));
  std::abort();
}

// SQLITE_STATIC makes SQLite keep the pointer instead of a copy, so the text must stay alive and
// unchanged until the statement has been stepped. A reset leaves bindings in place, so each user
// binds afresh before stepping again.
void bind_text(sqlite3_stmt* s, int at, const std::string& text) {
  sqlite3_bind_text(s, at, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

}  // namespace

std::string xml_child_text(xmlNode* item, const char* name) {
  for (xmlNode* c = item->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, BAD_CAST name) == 0) {
      // libxml2 allocates this text for the caller, so it is copied into the string and freed
      // before returning.
      xmlChar* text = xmlNodeGetContent(c);
      std::string out = text ? reinterpret_cast<const char*>(text) : "";
      xmlFree(text);
      return out;
    }
  return {};
}

// The order matters: the schema must exist before the statements are prepared against it, and the
// seeding gives each feed index its place in subscriptions_ and signal_counts_.
SameWorkFloor::SameWorkFloor(const std::filesystem::path& directory,
                             const std::vector<std::string>& feed_urls, std::size_t group_entries,
                             std::size_t max_entries, int cache_mib)
    : group_entries_(group_entries), max_entries_(max_entries) {
  // Only the schema comes from the store's code; the work below is plain SQLite.
  (void)open_feed_store(directory);
  if (sqlite3_open((directory / kFeedStoreFile).c_str(), &db_) != SQLITE_OK)
    floor_failed(db_, "open");
  // A negative cache_size counts KiB, so a cache_mib of 8 gives -8192. With wal_autocheckpoint at
  // 0 no commit pays for a checkpoint; the log grows until log_mib_then_checkpoint runs.
  const std::string pragmas =
      "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; "
      "PRAGMA synchronous=FULL; PRAGMA temp_store=MEMORY; "
      "PRAGMA wal_autocheckpoint=0; PRAGMA journal_size_limit=67108864; "
      "PRAGMA cache_size=-" +
      std::to_string(cache_mib * 1024);
  sqlite3_exec(db_, pragmas.c_str(), nullptr, nullptr, nullptr);
  for (std::size_t k = 0; k < kept_.size(); ++k)
    if (sqlite3_prepare_v3(db_, kKeptText[k], -1, SQLITE_PREPARE_PERSISTENT, &kept_[k], nullptr) !=
        SQLITE_OK)
      floor_failed(db_, kKeptText[k]);
  // Each subscription with one signal, so no first-fetch limit applies.
  sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* add = nullptr;
  sqlite3_prepare_v2(db_, "INSERT INTO subscriptions(id,title,url,feed_url) VALUES(?1,?2,?3,?3)",
                     -1, &add, nullptr);
  sqlite3_stmt* cursor = nullptr;
  sqlite3_prepare_v2(db_, "INSERT INTO fetch_cursors(subscription_id) VALUES(?1)", -1, &cursor,
                     nullptr);
  sqlite3_stmt* seed = nullptr;
  sqlite3_prepare_v2(db_,
                     "INSERT INTO signals(id,title,guid,source_id,published_at) "
                     "VALUES(?1,'seed','seed',?2,'2024-01-01T00:00:00.000Z')",
                     -1, &seed, nullptr);
  for (std::size_t f = 0; f < feed_urls.size(); ++f) {
    subscriptions_.push_back("sub-" + floor_uuid_v4());
    const std::string title = "F" + std::to_string(f);
    const std::string seed_id = "signal-" + floor_uuid_v4();
    bind_text(add, 1, subscriptions_.back());
    bind_text(add, 2, title);
    bind_text(add, 3, feed_urls[f]);
    bind_text(cursor, 1, subscriptions_.back());
    bind_text(seed, 1, seed_id);
    bind_text(seed, 2, subscriptions_.back());
    // The subscription goes in first because the other two rows name it and foreign keys are on.
    // All three are stepped before the next push_back, which may move the strings they are bound
    // to.
    for (sqlite3_stmt* s : {add, cursor, seed}) {
      if (sqlite3_step(s) != SQLITE_DONE) floor_failed(db_, sqlite3_sql(s));
      sqlite3_reset(s);
    }
    // Starts at 1 for the seed row, so the count later written to the subscription includes it.
    signal_counts_.push_back(1);
  }
  for (sqlite3_stmt* s : {add, cursor, seed}) sqlite3_finalize(s);
  sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
}

// Statements go before the connection, since sqlite3_close refuses to close while any is left
// unfinalized.
SameWorkFloor::~SameWorkFloor() {
  for (sqlite3_stmt* s : kept_) sqlite3_finalize(s);
  sqlite3_close(db_);
}

// Changes no member, so several threads may call it at once. A body that does not parse gives a
// Feed without entries, which is still queued and still updates its subscription and cursor rows.
SameWorkFloor::Feed SameWorkFloor::parse(int feed, const std::string& body) const {
  Feed out{feed, {}};
  const std::string& source = subscriptions_[static_cast<std::size_t>(feed)];
  xmlDoc* doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), "feed.xml", nullptr,
                              XML_PARSE_NONET);
  if (!doc) return out;
  for (xmlNode* c = xmlDocGetRootElement(doc)->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE || xmlStrcmp(c->name, BAD_CAST "channel") != 0) continue;
    for (xmlNode* item = c->children; item; item = item->next) {
      if (item->type != XML_ELEMENT_NODE || xmlStrcmp(item->name, BAD_CAST "item") != 0) continue;
      Entry e;
      // Made before anyone knows whether the entry is new; the id of one already stored is simply
      // not used.
      e.id = "signal-" + floor_uuid_v4();
      e.guid = xml_child_text(item, "guid");
      // The bench's links are already in their canonical form.
      e.url = xml_child_text(item, "link");
      e.title = xml_child_text(item, "title");
      const std::string description = xml_child_text(item, "description");
      e.summary = floor_plain_text(description);
      e.published = floor_rfc3339(xml_child_text(item, "pubDate"));
      // Keys one and three carry the subscription id and so match only within a feed; two and four
      // can match across feeds. The author is passed as empty, so title "a" gives a fourth key
      // starting "000000000002b606::0000000000001505::sha256:".
      e.keys = {source + "::" + e.guid, e.url, source + "::" + e.url,
                floor_djb2(e.title) + "::" + floor_djb2("") +
                    "::" + floor_content_hash(e.title, "", description)};
      out.entries.push_back(std::move(e));
    }
  }
  xmlFreeDoc(doc);
  return out;
}

// For statements whose row, if any, is not needed. The reset makes the statement ready for new
// bindings, which SQLite refuses on one still in progress.
void SameWorkFloor::step(Kept which) {
  sqlite3_stmt* s = kept_[which];
  const int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) floor_failed(db_, kKeptText[which]);
  sqlite3_reset(s);
}

// Expects the transaction that commit has opened. The bound strings belong to the feed, to this
// object or to this call, and outlive each step.
void SameWorkFloor::store_feed(const Feed& feed, const std::string& now) {
  const auto f = static_cast<std::size_t>(feed.feed);
  const std::string& source = subscriptions_[f];
  std::string source_name;
  {
    sqlite3_stmt* s = kept_[kTitle];
    bind_text(s, 1, source);
    if (sqlite3_step(s) == SQLITE_ROW)
      source_name = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    // Only after the copy above: the column's text is no longer valid once the statement is reset.
    sqlite3_reset(s);
  }
  // The answers change nothing below; the lookups are part of the work being measured.
  for (Kept k : {kPaused, kHasSignals}) {
    bind_text(kept_[k], 1, source);
    step(k);
  }
  static const std::string language = "other";
  std::int64_t inserted = 0;
  for (const Entry& e : feed.entries) {
    sqlite3_stmt* known = kept_[kKnown];
    bind_text(known, 1, source);
    bind_text(known, 2, e.guid);
    // Sees rows inserted earlier in the same transaction too, so a guid repeated within one feed
    // is stored once.
    const bool seen = sqlite3_step(known) == SQLITE_ROW && sqlite3_column_int(known, 0) != 0;
    sqlite3_reset(known);
    if (seen) continue;
    sqlite3_stmt* insert = kept_[kInsert];
    bind_text(insert, 1, e.id);
    bind_text(insert, 2, e.title);
    bind_text(insert, 3, e.summary);
    bind_text(insert, 4, e.summary);  // the content is the summary's when an item has none
    bind_text(insert, 5, e.url);
    bind_text(insert, 6, e.guid);
    bind_text(insert, 7, source);
    bind_text(insert, 8, source_name);
    // Both branches are const std::string lvalues, so no temporary arises whose bytes would be
    // gone before the step.
    bind_text(insert, 9, e.published.empty() ? now : e.published);
    bind_text(insert, 10, now);
    bind_text(insert, 11, language);
    step(kInsert);
    // Nested in the open transaction, so its release commits nothing by itself. Both paths below
    // release it, or the savepoints would pile up from entry to entry.
    step(kSavepoint);
    sqlite3_stmt* lookup = kept_[kLookup];
    bool matched = false;
    for (std::size_t k = 0; k < e.keys.size(); ++k) {
      sqlite3_bind_text(lookup, 1, kMatchTypes[k], -1, SQLITE_STATIC);
      bind_text(lookup, 2, e.keys[k]);
      bind_text(lookup, 3, e.id);
      // Once a key has matched, the short circuit stops further steps: after a hit at k = 1, keys
      // 2 and 3 are bound but not looked up.
      matched = matched || sqlite3_step(lookup) == SQLITE_ROW;
      sqlite3_reset(lookup);
    }
    // A duplicate's keys are not registered (its group is left unwritten:
    // the floor is measured on the plain rounds, where nothing matches).
    if (matched) {
      step(kRelease);
      // The signal's own row is already in, so a duplicate counts as well.
      ++inserted;
      continue;
    }
    sqlite3_stmt* reg = kept_[kRegister];
    bind_text(reg, 1, e.id);
    bind_text(reg, 2, now);
    // Declared outside the loop because the bindings point into it until kRegister is stepped; the
    // id buffer below lasts only one turn.
    std::array<std::string, 4> row_ids;
    const auto millis = static_cast<unsigned long long>(core::unix_millis_unsigned());
    for (std::size_t k = 0; k < e.keys.size(); ++k) {
      char id[48];
      std::snprintf(id, sizeof id, "di-%llx-%08llx", millis,
                    static_cast<unsigned long long>(g_floor_index_counter++ & 0xFFFFFFFFu));
      row_ids[k] = id;
      // Parameters 1 and 2 are shared and each row adds three more: k = 0 binds 3 to 5, k = 3
      // binds 12 to 14.
      const int at = static_cast<int>(3 * k + 3);
      bind_text(reg, at, row_ids[k]);
      sqlite3_bind_text(reg, at + 1, kMatchTypes[k], -1, SQLITE_STATIC);
      bind_text(reg, at + 2, e.keys[k]);
    }
    step(kRegister);
    step(kRelease);
    ++inserted;
  }
  // Kept in memory, so the total is written without counting rows: a seed and 20 new entries give
  // 21.
  signal_counts_[f] += inserted;
  sqlite3_stmt* sub = kept_[kSubscription];
  // A null here leaves the stored description as it is, through the COALESCE.
  sqlite3_bind_null(sub, 1);
  bind_text(sub, 2, now);
  bind_text(sub, 3, source);
  sqlite3_bind_int64(sub, 4, signal_counts_[f]);
  step(kSubscription);
  sqlite3_stmt* cursor = kept_[kCursor];
  sqlite3_bind_null(cursor, 1);
  sqlite3_bind_null(cursor, 2);
  bind_text(cursor, 3, now);
  bind_text(cursor, 4, source);
  step(kCursor);
}

// All feeds of a group share one timestamp. store_s runs from before BEGIN to after COMMIT, so it
// contains commit_s; the two are not to be added.
void SameWorkFloor::commit(std::span<const Feed> feeds) {
  const auto start = std::chrono::steady_clock::now();
  step(kBegin);
  const std::string now = core::utc_text(core::unix_millis_unsigned());
  for (const Feed& f : feeds) store_feed(f, now);
  const auto commit_start = std::chrono::steady_clock::now();
  step(kCommit);
  const auto end = std::chrono::steady_clock::now();
  store_s += std::chrono::duration<double>(end - start).count();
  commit_s += std::chrono::duration<double>(end - commit_start).count();
  ++commits;
}

void SameWorkFloor::refresh(
    const std::function<void(const std::function<void(int, const std::string&)>&)>& fetch) {
  store_s = commit_s = 0;
  commits = 0;
  {
    std::lock_guard lock(queue_mutex_);
    // Set before the thread starts; otherwise the loop below could find an empty queue with
    // nothing fetching and end the round at once.
    fetching_ = true;
  }
  std::thread fetcher([&] {
    fetch([this](int feed, const std::string& body) {
      // Parsed before the lock is taken, so parses hold up neither each other nor the store. Calls
      // must be over when fetch returns, since a feed queued later could miss the last group.
      Feed parsed = parse(feed, body);
      std::lock_guard lock(queue_mutex_);
      queued_entries_ += parsed.entries.size();
      queue_.push_back(std::move(parsed));
      queue_changed_.notify_all();
    });
    // Changed under the mutex, so the storing thread cannot miss it between testing its condition
    // and going to sleep.
    std::lock_guard lock(queue_mutex_);
    fetching_ = false;
    queue_changed_.notify_all();
  });
  while (true) {
    std::vector<Feed> group;
    {
      std::unique_lock lock(queue_mutex_);
      // With group_entries_ at 500 and feeds of 200 entries, it wakes at the third feed (600).
      // Once the fetching is over, any remainder passes. The test for an empty queue matters when
      // group_entries_ is 0.
      queue_changed_.wait(lock, [&] {
        return (!queue_.empty() && queued_entries_ >= group_entries_) || !fetching_;
      });
      if (queue_.empty() && !fetching_) break;
      std::size_t entries = 0;
      // The first feed is taken whatever its size; otherwise one larger than max_entries_ would
      // stay at the front forever. With a limit of 1000 and 600, 300 and 200 waiting, the group is
      // 600 + 300 and the 200 stays queued.
      while (!queue_.empty() &&
             (group.empty() || entries + queue_.front().entries.size() <= max_entries_)) {
        entries += queue_.front().entries.size();
        group.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      queued_entries_ -= entries;
    }
    // Runs with the queue unlocked, so feeds can be added while the commit syncs.
    commit(group);
  }
  // The loop can end while the thread is still leaving its last block, and destroying an unjoined
  // thread would terminate the program.
  fetcher.join();
}

double SameWorkFloor::log_mib_then_checkpoint() {
  int frames = 0;
  // The passive mode waits for no reader or writer; frames receives the number of frames in the
  // log.
  sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, nullptr);
  // Counts pages of 4096 bytes without the frame headers: 2560 frames give 10 MiB.
  return static_cast<double>(frames) * 4096 / (1 << 20);
}

std::int64_t SameWorkFloor::signals() {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db_, "SELECT COUNT(*) FROM signals", -1, &s, nullptr);
  sqlite3_step(s);
  const std::int64_t n = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return n - static_cast<std::int64_t>(subscriptions_.size());  // the seeds left out
}

}  // namespace ostrel::feed::bench
