// The HTTPS refresh of 100 feeds of 200 new items each from nginx on
// loopback, checked against the system roots (with the run's test CA added),
// through the feed service, beside a baseline of plain libcurl, libxml2 and
// SQLite doing the same fetch, parse and insert with the same five workers,
// its roots parsed once into one certificate store for every transfer.
// Rounds alternate the two and the store grows by 20,000 signals a round, so
// the figures show whether the refresh stays flat as it grows: eight rounds,
// or OSTREL_FEED_BENCH_ROUNDS. A last round serves the same stories in
// groups of ten feeds (cross-feed duplicates). The growth is the last plain
// round over the second (the first warms the process up), for each side's
// wall and CPU time: growth_ours_s, growth_base_s, growth_ours_cpu,
// growth_base_cpu. Over the plain rounds, each side's median, 99th
// percentile and slowest round (ours_p50_s, ours_p99_s, ours_max_s, and the
// same for base), printed with the load averages before and after.
// Counters: rN_ours_s, rN_base_s and rN_ratio per round; dup_ours_s beside
// dup_plain_s (the round before it) and dup_ratio. The process's CPU time
// during our side of each round (rN_ours_cpu_s, and dup_cpu_ratio_to_plain)
// reads truer than the wall time on a loaded machine; rN_base_cpu_s is the
// same for the baseline's side. Each side's start and end on the monotonic
// clock is printed, so a profile taken with perf record -k CLOCK_MONOTONIC
// can be cut into rounds (perf report --time). With
// OSTREL_FEED_BENCH_STATEMENTS set, the time our store spent in each
// statement during a round is printed after it, most first (SQLite's clock
// for it ticks in milliseconds, so read the totals, and the timing itself
// costs a little). The checkpoint the
// store owes after our side of a round (run otherwise once the store is
// quiet, off the refresh) is timed apart as rN_checkpoint_s. The pages our
// store read from its file because its cache did not hold them
// (rN_cache_misses) count what of the growth is re-reading, on any machine.
// The plain baseline's table has an integer key and one index, so each of
// its rows lands at the end of both; a second baseline does the store's own
// index work with plain SQLite on the store's schema (random signal ids, the
// version trigger, the match keys), so what grows with the schema shows
// apart from what our code adds: rN_same_index_s, rN_same_index_cpu_s,
// rN_ratio_to_same_index, its time inside its transactions
// rN_same_index_store_s, and growth_same_index_s, growth_same_index_cpu and
// growth_same_index_store.
// The server, every side's workers and their connections live in a network
// namespace of the bench's own, with only loopback in it, so other work on
// the machine's loopback neither meets nor slows them.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <net/if.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <span>
#include <sstream>
#include <thread>

#include "contexts/feed/application/service.hpp"
#include "contexts/feed/bench/bench_support.hpp"
#include "contexts/feed/infrastructure/http.hpp"
#include "contexts/feed/infrastructure/parser.hpp"
#include "contexts/feed/infrastructure/repository.hpp"
#include "contexts/feed/infrastructure/store.hpp"
#include "contexts/feed/tests/nginx_rig.hpp"
#include "contexts/feed/tests/test_support.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/utc_time.hpp"

namespace ostrel::feed {
namespace {

constexpr int kFeeds = 100;
constexpr int kItems = 200;
constexpr int kDefaultRounds = 8;
constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

std::string host_of(int feed) { return "f" + std::to_string(feed) + ".feed.test"; }

// Round `round` of feed `feed`: 200 items never served before. With
// `shared`, feeds of the same group of ten carry the same stories.
std::string rss_for(int feed, int round, bool shared) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel>"
      "<title>Feed " +
      std::to_string(feed) + "</title><link>https://" + host_of(feed) +
      "/</link><description>Bench feed</description>";
  for (int i = 0; i < kItems; ++i) {
    const std::string n =
        std::to_string(round) + "-" + std::to_string(feed) + "-" + std::to_string(i);
    const std::string story =
        shared ? std::to_string(round) + "-" + std::to_string(feed % 10) + "-" + std::to_string(i)
               : n;
    out += "<item><guid isPermaLink=\"false\">g" + n + "</guid><link>https://news.example/" +
           story + "</link><title>Story " + story +
           " about the harbour wall</title><description>&lt;p&gt;The council approved the "
           "rebuilding of the wall, &amp;amp; residents of Shore Street were told the work "
           "would take two winters. Story " +
           story + ".&lt;/p&gt;</description><pubDate>Mon, 01 Jan 2024 00:00:00 GMT</pubDate>" +
           "</item>";
  }
  return out + "</channel></rss>";
}

void write_round(const testing::Nginx& server, int round, bool shared) {
  for (int f = 0; f < kFeeds; ++f)
    std::ofstream(server.www() / ("f" + std::to_string(f) + ".xml")) << rss_for(f, round, shared);
}

// Moves the calling thread, and every process and thread it starts after,
// into a new network namespace with loopback up. Without privilege it makes
// a user namespace too, which the kernel allows only while the process has
// a single thread. False where no namespace can be made.
bool enter_own_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    const auto uid = ::getuid();
    const auto gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1";
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq loopback{};
  std::snprintf(loopback.ifr_name, sizeof loopback.ifr_name, "lo");
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &loopback) == 0;
  loopback.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &loopback) == 0;
  ::close(fd);
  return up;
}

// User and system time of the whole process.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The machine's load averages as /proc/loadavg gives them, for the figures' context.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The median, the 99th percentile (nearest rank) and the maximum of `values`.
struct Spread {
  double p50 = 0, p99 = 0, max = 0;
};
Spread spread_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const auto rank = [&](double q) {
    const auto at = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[std::min(values.size(), std::max<std::size_t>(at, 1)) - 1];
  };
  return {rank(0.5), rank(0.99), values.back()};
}

int rounds() {
  const char* set = std::getenv("OSTREL_FEED_BENCH_ROUNDS");
  const int n = set ? std::atoi(set) : 0;
  return n > 0 ? n : kDefaultRounds;
}

// Seconds on the monotonic clock, the one perf record -k CLOCK_MONOTONIC stamps with.
double monotonic_seconds() {
  return std::chrono::duration<double>(core::monotonic_now().time_since_epoch()).count();
}

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Time and runs of each statement text on one connection, through SQLite's
// profile trace.
class StatementProfile {
 public:
  void attach(sqlite3* db) { sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, &on_profile, this); }

  // Prints the round's totals, most time first, and starts the next round.
  void print_and_reset(const std::string& round) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, Totals>> rows(totals_.begin(), totals_.end());
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.second.ns > b.second.ns; });
    std::int64_t all = 0;
    for (const auto& [text, t] : rows) all += t.ns;
    std::fprintf(stderr, "%s statements %.3f s\n", round.c_str(), static_cast<double>(all) / 1e9);
    for (std::size_t i = 0; i < rows.size() && i < 14; ++i)
      std::fprintf(stderr, "%s  %8.3f s %8lld runs %7.2f us  %.110s\n", round.c_str(),
                   static_cast<double>(rows[i].second.ns) / 1e9,
                   static_cast<long long>(rows[i].second.runs),
                   static_cast<double>(rows[i].second.ns) / 1e3 /
                       static_cast<double>(std::max<std::int64_t>(rows[i].second.runs, 1)),
                   rows[i].first.c_str());
    totals_.clear();
  }

 private:
  struct Totals {
    std::int64_t ns = 0, runs = 0;
  };
  static int on_profile(unsigned, void* self, void* stmt, void* ns) {
    auto& profile = *static_cast<StatementProfile*>(self);
    const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    std::lock_guard lock(profile.mutex_);
    Totals& t = profile.totals_[text ? text : ""];
    t.ns += static_cast<std::int64_t>(*static_cast<sqlite3_uint64*>(ns));
    ++t.runs;
    return 0;
  }
  std::mutex mutex_;
  std::map<std::string, Totals> totals_;
};

// --- the baseline: libcurl + libxml2 + SQLite ---------------------------------
size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::string child_text(xmlNode* item, const char* name) {
  for (xmlNode* c = item->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, BAD_CAST name) == 0) {
      xmlChar* text = xmlNodeGetContent(c);
      std::string out = text ? reinterpret_cast<const char*>(text) : "";
      xmlFree(text);
      return out;
    }
  return {};
}

// The roots of the bundle file, parsed once into one certificate store that
// every baseline transfer's handshake uses: parsing the bundle again for each
// transfer would cost more than the handshake and make the floor slow.
X509_STORE* roots_once(const std::string& roots) {
  static std::mutex lock;
  static std::map<std::string, X509_STORE*> stores;
  const std::lock_guard held(lock);
  auto& store = stores[roots];
  if (!store) {
    store = X509_STORE_new();
    if (X509_STORE_load_file(store, roots.c_str()) != 1) std::abort();
  }
  return store;
}

CURLcode use_roots(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// Five workers, each with one handle of its own: no connection is reused
// (as the feed transport); the roots are those of the bundle file, loaded
// once (roots_once) and checked on every transfer. Each body fetched goes to
// `store` on the worker that fetched it.
void fetch_all(const testing::Nginx& server, const std::string& roots,
               const std::function<void(int, const std::string&)>& store) {
  X509_STORE* trust = roots_once(roots);
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < kMaxWorkers; ++w)
    workers.emplace_back([&] {
      CURL* h = curl_easy_init();
      for (int f = next++; f < kFeeds; f = next++) {
        std::string body;
        const std::string pin = host_of(f) + ":" + std::to_string(server.tls_port) + ":127.0.0.1";
        curl_slist* pins = curl_slist_append(nullptr, pin.c_str());
        const std::string url = server.tls_url(host_of(f), "/f" + std::to_string(f) + ".xml");
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_RESOLVE, pins);
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_roots);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, trust);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
        if (curl_easy_perform(h) == CURLE_OK) store(f, body);
        curl_slist_free_all(pins);
      }
      curl_easy_cleanup(h);
    });
  for (auto& t : workers) t.join();
}

std::int64_t signals_in(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM signals", -1, &s, nullptr);
  sqlite3_step(s);
  const std::int64_t n = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return n;
}

struct Baseline {
  sqlite3* db = nullptr;
  std::mutex db_mutex;

  explicit Baseline(const std::filesystem::path& file) {
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                 "CREATE TABLE signals(id INTEGER PRIMARY KEY, source_id TEXT NOT NULL, guid TEXT,"
                 " url TEXT, title TEXT, summary TEXT, published_at TEXT);"
                 "CREATE INDEX signals_source_guid ON signals(source_id, guid);",
                 nullptr, nullptr, nullptr);
  }
  ~Baseline() { sqlite3_close(db); }

  void store(int feed, const std::string& body) {
    xmlDoc* doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), "feed.xml", nullptr,
                                XML_PARSE_NONET);
    if (!doc) return;
    xmlNode* channel = nullptr;
    for (xmlNode* c = xmlDocGetRootElement(doc)->children; c; c = c->next)
      if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, BAD_CAST "channel") == 0) channel = c;
    const std::string source = "feed-" + std::to_string(feed);
    std::lock_guard lock(db_mutex);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* known = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "SELECT EXISTS(SELECT 1 FROM signals WHERE source_id=?1 AND guid=?2)",
                       -1, &known, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO signals(source_id,guid,url,title,summary,published_at) "
                       "VALUES(?1,?2,?3,?4,?5,?6)",
                       -1, &insert, nullptr);
    for (xmlNode* item = channel ? channel->children : nullptr; item; item = item->next) {
      if (item->type != XML_ELEMENT_NODE || xmlStrcmp(item->name, BAD_CAST "item") != 0) continue;
      const std::string guid = child_text(item, "guid");
      sqlite3_bind_text(known, 1, source.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(known, 2, guid.c_str(), -1, SQLITE_TRANSIENT);
      const bool seen = sqlite3_step(known) == SQLITE_ROW && sqlite3_column_int(known, 0) != 0;
      sqlite3_reset(known);
      if (seen) continue;
      const std::string fields[] = {source,
                                    guid,
                                    child_text(item, "link"),
                                    child_text(item, "title"),
                                    child_text(item, "description"),
                                    child_text(item, "pubDate")};
      for (int k = 0; k < 6; ++k)
        sqlite3_bind_text(insert, k + 1, fields[k].c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(known);
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    xmlFreeDoc(doc);
  }

  void refresh(const testing::Nginx& server, const std::string& roots) {
    fetch_all(server, roots, [this](int feed, const std::string& body) { store(feed, body); });
  }

  std::int64_t signals() { return signals_in(db); }
};

// --- the same baseline doing the store's index work ----------------------------
// The plain baseline keeps one table with an integer key and one index, so
// each new row lands at the end of both. This one writes what the feed store
// writes for a new entry, with plain SQLite, into a file of the store's own
// schema, with the store's connection settings: the signal under a random
// "signal-" UUID (so in the id's index, and through the trigger in the
// version table's, at random places), its four match keys looked up and then
// registered in dedup_index (the content key at a random place), the
// subscription's and cursor's rows, each entry inside its savepoint. The
// workers' feeds are committed together, as the store groups what is
// waiting, each commit synced. Its log is checkpointed between rounds,
// untimed, as the store's is.
struct SameIndexBaseline {
  struct Item {
    std::string guid, url, title, summary, published;
  };
  struct Fetched {
    int feed;
    std::vector<Item> items;
  };

  sqlite3* db = nullptr;
  std::mutex db_mutex;
  std::mutex pending_mutex;
  std::vector<Fetched> pending;
  std::vector<std::string> subscriptions;
  std::mt19937_64 random{std::random_device{}()};
  std::uint64_t index_counter = 0;
  std::map<std::string, sqlite3_stmt*> statements;
  // This round's time inside its transactions, of that in COMMIT, and commits.
  double store_s = 0, commit_s = 0;
  int commits = 0;

  explicit SameIndexBaseline(const std::filesystem::path& directory) {
    // Only the schema comes from the store's code; the work below is plain SQLite.
    (void)open_feed_store(directory);
    sqlite3_open((directory / kFeedStoreFile).c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL;"
                 "PRAGMA cache_size=-65536; PRAGMA temp_store=MEMORY; PRAGMA wal_autocheckpoint=0;",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int f = 0; f < kFeeds; ++f) {
      subscriptions.push_back("sub-" + uuid());
      run("INSERT INTO subscriptions(id,title,url,feed_url) VALUES(?1,?2,?3,?3)",
          {subscriptions.back(), "F" + std::to_string(f), "https://" + host_of(f) + "/"});
      run("INSERT INTO fetch_cursors(subscription_id) VALUES(?1)", {subscriptions.back()});
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  ~SameIndexBaseline() {
    for (auto& [text, s] : statements) sqlite3_finalize(s);
    sqlite3_close(db);
  }

  std::string uuid() {
    std::array<unsigned char, 16> b{};
    for (std::size_t i = 0; i < b.size(); i += 8) {
      const std::uint64_t r = random();
      std::memcpy(b.data() + i, &r, 8);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
      out += kHex[b[i] >> 4];
      out += kHex[b[i] & 0x0F];
    }
    return out;
  }

  static std::string djb2(const std::string& text) {
    std::uint64_t h = 5381;
    for (unsigned char c : text) h = h * 33 + static_cast<unsigned char>(std::tolower(c));
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
  }

  // Runs a kept statement with text parameters; true when it gave a row
  // whose first column is not 0.
  bool run(const std::string& text, const std::vector<std::string>& params) {
    sqlite3_stmt*& s = statements[text];
    if (!s) sqlite3_prepare_v2(db, text.c_str(), -1, &s, nullptr);
    for (std::size_t k = 0; k < params.size(); ++k)
      sqlite3_bind_text(s, static_cast<int>(k + 1), params[k].c_str(), -1, SQLITE_TRANSIENT);
    const bool row = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0) != 0;
    sqlite3_reset(s);
    return row;
  }

  static Fetched parse(int feed, const std::string& body) {
    Fetched fetched{feed, {}};
    xmlDoc* doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), "feed.xml", nullptr,
                                XML_PARSE_NONET);
    if (!doc) return fetched;
    for (xmlNode* c = xmlDocGetRootElement(doc)->children; c; c = c->next) {
      if (c->type != XML_ELEMENT_NODE || xmlStrcmp(c->name, BAD_CAST "channel") != 0) continue;
      for (xmlNode* item = c->children; item; item = item->next)
        if (item->type == XML_ELEMENT_NODE && xmlStrcmp(item->name, BAD_CAST "item") == 0)
          fetched.items.push_back(Item{child_text(item, "guid"), child_text(item, "link"),
                                       child_text(item, "title"), child_text(item, "description"),
                                       child_text(item, "pubDate")});
    }
    xmlFreeDoc(doc);
    return fetched;
  }

  void store(int feed, const std::string& body) {
    {
      std::lock_guard lock(pending_mutex);
      pending.push_back(parse(feed, body));
    }
    // Whoever holds the store commits what is waiting; a feed taken by
    // another worker's transaction is durable once this worker gets the lock.
    std::lock_guard lock(db_mutex);
    std::vector<Fetched> batch;
    {
      std::lock_guard taken(pending_mutex);
      batch.swap(pending);
    }
    if (!batch.empty()) commit(batch);
  }

  // One transaction for `batch`, synced.
  void commit(std::span<const Fetched> batch) {
    const auto start = std::chrono::steady_clock::now();
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const auto& f : batch) store_feed(f);
    const auto commit_start = std::chrono::steady_clock::now();
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    const auto end = std::chrono::steady_clock::now();
    store_s += std::chrono::duration<double>(end - start).count();
    commit_s += std::chrono::duration<double>(end - commit_start).count();
    ++commits;
  }

  void store_feed(const Fetched& f) {
    const std::string& source = subscriptions[static_cast<std::size_t>(f.feed)];
    run("SELECT title FROM subscriptions WHERE id=?1", {source});
    run("SELECT paused FROM subscriptions WHERE id=?1", {source});
    run("SELECT EXISTS(SELECT 1 FROM signals WHERE source_id=?1)", {source});
    const std::string now = core::utc_text(now_millis());
    std::int64_t inserted = 0;
    for (const auto& item : f.items) {
      if (run("SELECT EXISTS(SELECT 1 FROM signals WHERE source_id=?1 AND guid=?2)",
              {source, item.guid}))
        continue;
      const std::string id = "signal-" + uuid();
      run("INSERT INTO signals(id,title,summary,content,url,guid,source_id,source_name,"
          "published_at,fetched_at,language,updated_at) VALUES(?1,?2,?3,'',?4,?5,?6,?7,?8,?9,'en',"
          "?9)",
          {id, item.title, item.summary, item.url, item.guid, source, "F", item.published, now});
      core::Sha256 content;
      content.update(item.title);
      content.update(std::string_view("\0\0", 2));
      content.update(item.summary);
      const std::pair<const char*, std::string> keys[] = {
          {"guid", source + "::" + item.guid},
          {"canonical_url", item.url},
          {"source_url", source + "::" + item.url},
          {"title_author_hash",
           djb2(item.title) + "::" + djb2("") + "::" + content.finish_content_hash()}};
      run("SAVEPOINT register", {});
      for (const auto& [type, key] : keys)
        run("SELECT signal_id, canonical_signal_id FROM dedup_index WHERE match_type = ?1 AND "
            "match_key = ?2 AND signal_id != ?3",
            {type, key, id});
      std::vector<std::string> rows{id};
      for (const auto& [type, key] : keys) {
        char row_id[48];
        std::snprintf(row_id, sizeof row_id, "di-%llx-%08llx",
                      static_cast<unsigned long long>(now_millis()),
                      static_cast<unsigned long long>(index_counter++ & 0xFFFFFFFFu));
        rows.insert(rows.end(), {row_id, type, key});
      }
      run("INSERT OR IGNORE INTO dedup_index(id,signal_id,match_type,match_key,"
          "canonical_signal_id) VALUES(?2,?1,?3,?4,?1),(?5,?1,?6,?7,?1),(?8,?1,?9,?10,?1),"
          "(?11,?1,?12,?13,?1)",
          rows);
      run("RELEASE register", {});
      ++inserted;
    }
    run("UPDATE subscriptions SET last_fetched_at=?1,diagnosis='normal',"
        "signal_count=signal_count+?2 WHERE id=?3",
        {now, std::to_string(inserted), source});
    run("UPDATE fetch_cursors SET next_fetch_at=?1,consecutive_failures=0,last_error=NULL "
        "WHERE subscription_id=?2",
        {now, source});
  }

  void start_round() {
    store_s = commit_s = 0;
    commits = 0;
  }

  void refresh(const testing::Nginx& server, const std::string& roots) {
    start_round();
    fetch_all(server, roots, [this](int feed, const std::string& body) { store(feed, body); });
  }

  // The log this round wrote, then the checkpoint the store would run once quiet.
  double log_mib_then_checkpoint() {
    int frames = 0;
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, nullptr);
    return static_cast<double>(frames) * 4096 / (1 << 20);
  }

  std::int64_t signals() { return signals_in(db); }
};

void BM_HttpsRefreshBesideBaseline(benchmark::State& state) {
  // Once: later repetitions stay in it (and the process has threads by then).
  static const bool own_network = enter_own_network();
  if (!own_network) {
    state.SkipWithError("no network namespace of the bench's own (unshare)");
    return;
  }
  testing::Nginx server;
  if (!server.certificates_made) {
    state.SkipWithError("no test certificates (openssl)");
    return;
  }
  testing::TempDir tmp;
  const std::string roots = (tmp.path() / "roots.pem").string();
  {
    std::ifstream system(kSystemRoots), test_ca(server.ca_file);
    std::ofstream out(roots);
    out << system.rdbuf() << "\n" << test_ca.rdbuf();
  }
  FeedHttpOptions options = bench::loopback_options();
  options.ca_file = roots;

  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir store;
    testing::TestPermit permit;
    auto opened = std::move(*SqliteFeedRepository::open(store.path()));
    SqliteFeedRepository* sqlite = opened.get();
    const bool profiled = std::getenv("OSTREL_FEED_BENCH_STATEMENTS") != nullptr;
    StatementProfile profile;
    if (profiled)
      (void)sqlite->with_connection([&](core::Database& db) { profile.attach(db.handle()); });
    std::shared_ptr<FeedRepository> repo(std::move(opened));
    FeedService service(repo, std::make_shared<PublicFeedHttp>(options),
                        std::make_shared<SyndicationParser>());
    Baseline baseline(store.path() / "baseline.sqlite");
    SameIndexBaseline same_index(store.path() / "same-index");
    std::vector<std::string> urls;
    for (int f = 0; f < kFeeds; ++f)
      urls.push_back(server.tls_url(host_of(f), "/f" + std::to_string(f) + ".xml"));
    const auto ids = bench::subscribe_seeded(*repo, urls, permit);
    std::int64_t fresh = 0;
    auto ours = [&] {
      auto outcomes = service.refresh_many(ids, permit);
      if (outcomes)
        for (const auto& o : *outcomes) fresh += o ? *o : 0;
    };
    double last_plain = 0, last_plain_cpu = 0, ours_total = 0;
    // Each plain round's time, ours and the floor's, for the spread over the rounds.
    std::vector<double> ours_rounds, base_rounds;
    std::fprintf(stderr, "load before: %s\n", load_average().c_str());
    const int plain_rounds = rounds();
    // Second round's figures: ours, baseline, ours CPU, baseline CPU, and
    // the same-index baseline's time and CPU.
    std::array<double, 7> second{};
    for (int round = 1; round <= plain_rounds + 1; ++round) {
      const bool shared = round == plain_rounds + 1;
      const std::string r = shared ? "dup" : "r" + std::to_string(round);
      write_round(server, round, shared);
      // Alternate which side goes first, so neither always meets a warm cache.
      double mine = 0, base = 0, mine_cpu = 0, base_cpu = 0, checkpoint = 0;
      double same = 0, same_cpu = 0, same_log = 0;
      std::int64_t misses = 0;
      // The checkpoint the store runs once it is quiet is timed apart, and
      // before the baseline's turn, so it runs beside neither side.
      const auto ours_timed = [&] {
        const double cpu_before = cpu_seconds();
        const std::int64_t misses_before = sqlite->cache_misses();
        const double start = monotonic_seconds();
        mine = seconds_of(ours);
        mine_cpu = cpu_seconds() - cpu_before;
        std::fprintf(stderr, "%s ours from %.6f to %.6f\n", r.c_str(), start, monotonic_seconds());
        if (profiled) profile.print_and_reset(r);
        misses = sqlite->cache_misses() - misses_before;
        std::error_code ec;
        std::fprintf(stderr, "%s log %.1f MiB, checkpoints so far %d\n", r.c_str(),
                     static_cast<double>(std::filesystem::file_size(
                         store.path() / (std::string(kFeedStoreFile) + "-wal"), ec)) /
                         (1 << 20),
                     sqlite->checkpoints());
        checkpoint = seconds_of([&] { sqlite->checkpoint_owed(); });
      };
      const auto base_timed = [&] {
        const double cpu_before = cpu_seconds();
        const double start = monotonic_seconds();
        base = seconds_of([&] { baseline.refresh(server, roots); });
        base_cpu = cpu_seconds() - cpu_before;
        std::fprintf(stderr, "%s base from %.6f to %.6f\n", r.c_str(), start, monotonic_seconds());
      };
      const auto same_timed = [&] {
        const double cpu_before = cpu_seconds();
        same = seconds_of([&] { same_index.refresh(server, roots); });
        same_cpu = cpu_seconds() - cpu_before;
        same_log = same_index.log_mib_then_checkpoint();
      };
      // Each side goes first, second and last in turn.
      std::array<std::function<void()>, 3> sides{ours_timed, base_timed, same_timed};
      std::rotate(sides.begin(), sides.begin() + (round % 3), sides.end());
      for (const auto& side : sides) side();
      state.counters[r + "_ours_s"] = mine;
      ours_total += mine;
      state.counters[r + "_base_s"] = base;
      state.counters[r + "_ratio"] = mine / base;
      state.counters[r + "_ours_cpu_s"] = mine_cpu;
      state.counters[r + "_base_cpu_s"] = base_cpu;
      state.counters[r + "_checkpoint_s"] = checkpoint;
      state.counters[r + "_cache_misses"] = static_cast<double>(misses);
      state.counters[r + "_same_index_s"] = same;
      state.counters[r + "_same_index_cpu_s"] = same_cpu;
      state.counters[r + "_ratio_to_same_index"] = mine / same;
      state.counters[r + "_same_index_store_s"] = same_index.store_s;
      std::error_code ec;
      const double store_mib =
          static_cast<double>(std::filesystem::file_size(store.path() / kFeedStoreFile, ec)) /
          (1 << 20);
      std::fprintf(stderr,
                   "%-4s ours %7.3f s  baseline %7.3f s  ratio %5.2f  ours cpu %7.3f s  "
                   "baseline cpu %7.3f s  quiet checkpoint %6.3f s  store %6.1f MiB  "
                   "cache misses %7lld\n",
                   r.c_str(), mine, base, mine / base, mine_cpu, base_cpu, checkpoint, store_mib,
                   static_cast<long long>(misses));
      const auto mib = [&](const std::filesystem::path& file) {
        return static_cast<double>(std::filesystem::file_size(file, ec)) / (1 << 20);
      };
      std::fprintf(stderr, "%-4s baseline store %6.1f MiB  same-index baseline store %6.1f MiB\n",
                   r.c_str(), mib(store.path() / "baseline.sqlite"),
                   mib(store.path() / "same-index" / kFeedStoreFile));
      std::fprintf(stderr,
                   "%-4s same-index baseline %7.3f s  ratio %5.2f  cpu %7.3f s  log %6.1f MiB  "
                   "in transactions %6.3f s  in commit %6.3f s  commits %d\n",
                   r.c_str(), same, mine / same, same_cpu, same_log, same_index.store_s,
                   same_index.commit_s, same_index.commits);
      if (shared) {
        state.counters["dup_plain_s"] = last_plain;
        state.counters["dup_ratio_to_plain"] = mine / last_plain;
        state.counters["dup_cpu_ratio_to_plain"] = mine_cpu / last_plain_cpu;
        std::fprintf(stderr, "dup  ours %7.3f s  plain round before %7.3f s  ratio %5.2f\n", mine,
                     last_plain, mine / last_plain);
        std::fprintf(stderr, "dup  ours cpu %7.3f s  plain round before %7.3f s  ratio %5.2f\n",
                     mine_cpu, last_plain_cpu, mine_cpu / last_plain_cpu);
      }
      if (round == 2) second = {mine, base, mine_cpu, base_cpu, same, same_cpu, same_index.store_s};
      if (!shared) {
        ours_rounds.push_back(mine);
        base_rounds.push_back(base);
      }
      if (round == plain_rounds && round > 2) {
        const std::array<double, 4> growth = {mine / second[0], base / second[1],
                                              mine_cpu / second[2], base_cpu / second[3]};
        state.counters["growth_ours_s"] = growth[0];
        state.counters["growth_base_s"] = growth[1];
        state.counters["growth_ours_cpu"] = growth[2];
        state.counters["growth_base_cpu"] = growth[3];
        state.counters["growth_same_index_s"] = same / second[4];
        state.counters["growth_same_index_cpu"] = same_cpu / second[5];
        state.counters["growth_same_index_store"] = same_index.store_s / second[6];
        std::fprintf(
            stderr, "growth %s/r2  same-index baseline %5.2f  cpu %5.2f  in transactions %5.2f\n",
            r.c_str(), same / second[4], same_cpu / second[5], same_index.store_s / second[6]);
        std::fprintf(stderr,
                     "growth %s/r2  ours %5.2f  baseline %5.2f  ours cpu %5.2f  baseline cpu "
                     "%5.2f\n",
                     r.c_str(), growth[0], growth[1], growth[2], growth[3]);
      }
      last_plain = mine;
      last_plain_cpu = mine_cpu;
      // A server that did not answer leaves both sides with nothing to do.
      const std::int64_t served = std::int64_t{kFeeds} * kItems * round;
      if (fresh != served || baseline.signals() != served || same_index.signals() != served) {
        state.ResumeTiming();
        state.SkipWithError("a round stored fewer entries than it was served");
        return;
      }
    }
    const Spread ours_spread = spread_of(ours_rounds), base_spread = spread_of(base_rounds);
    std::fprintf(stderr,
                 "rounds %zu  ours p50 %.3f s p99 %.3f s max %.3f s  floor p50 %.3f s p99 %.3f s "
                 "max %.3f s  ratio of p50 %.2f\n",
                 ours_rounds.size(), ours_spread.p50, ours_spread.p99, ours_spread.max,
                 base_spread.p50, base_spread.p99, base_spread.max,
                 ours_spread.p50 / base_spread.p50);
    std::fprintf(stderr, "load after: %s\n", load_average().c_str());
    state.counters["ours_p50_s"] = ours_spread.p50;
    state.counters["ours_p99_s"] = ours_spread.p99;
    state.counters["ours_max_s"] = ours_spread.max;
    state.counters["base_p50_s"] = base_spread.p50;
    state.counters["base_p99_s"] = base_spread.p99;
    state.counters["base_max_s"] = base_spread.max;
    state.counters["new_signals"] = static_cast<double>(fresh);
    state.counters["baseline_signals"] = static_cast<double>(baseline.signals());
    state.ResumeTiming();
    state.SetIterationTime(ours_total);
  }
}
// The same-index baseline's store work alone, without the network or
// threads: the rounds of the refresh bench, their feeds committed the
// argument's number at a time. How the log a round writes and the time in
// transactions grow with the store, for each size of commit: a commit
// rewrites each page of the randomly keyed indexes that one of its entries
// lands on, so the log a round writes grows with those indexes until they
// have many more pages than a commit has entries.
void BM_SameIndexStoreByFeedsPerCommit(benchmark::State& state) {
  const auto per_commit = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir dir;
    SameIndexBaseline same(dir.path());
    double second = 0, second_cpu = 0, second_log = 0;
    const int plain_rounds = rounds();
    for (int round = 1; round <= plain_rounds; ++round) {
      std::vector<SameIndexBaseline::Fetched> feeds;
      for (int f = 0; f < kFeeds; ++f)
        feeds.push_back(SameIndexBaseline::parse(f, rss_for(f, round, false)));
      same.start_round();
      const double cpu_before = cpu_seconds();
      for (std::size_t first = 0; first < feeds.size(); first += per_commit)
        same.commit(std::span(feeds).subspan(first, std::min(per_commit, feeds.size() - first)));
      const double cpu = cpu_seconds() - cpu_before;
      const double log = same.log_mib_then_checkpoint();
      if (round == 2) {
        second = same.store_s;
        second_cpu = cpu;
        second_log = log;
      }
      std::fprintf(stderr,
                   "%zu a commit r%d  in transactions %6.3f s  cpu %6.3f s  in commit %6.3f s  "
                   "commits %d  log %6.1f MiB\n",
                   per_commit, round, same.store_s, cpu, same.commit_s, same.commits, log);
      state.counters["r" + std::to_string(round) + "_store_s"] = same.store_s;
      state.counters["r" + std::to_string(round) + "_log_mib"] = log;
      if (round == plain_rounds && round > 2) {
        state.counters["growth_store"] = same.store_s / second;
        state.counters["growth_cpu"] = cpu / second_cpu;
        state.counters["growth_log"] = log / second_log;
      }
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SameIndexStoreByFeedsPerCommit)
    ->Arg(1)
    ->Arg(13)
    ->Arg(40)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The Time column is our side's refresh time summed over every round.
BENCHMARK(BM_HttpsRefreshBesideBaseline)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

}  // namespace
}  // namespace ostrel::feed
