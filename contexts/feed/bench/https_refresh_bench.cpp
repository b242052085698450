// The HTTPS refresh of 100 feeds of 200 new items each from nginx on
// loopback, checked against the system roots (with the run's test CA added),
// through the feed service, beside two floors of plain C that fetch with
// libcurl on the same five workers, their roots parsed once into one
// certificate store for every transfer, and parse with libxml2:
// - the light floor stores each entry into one SQLite table with an integer
//   key and one index, so each row lands at the end of both;
// - the same-work floor (same_work_floor.hpp) writes the rows and makes the
//   lookups our store makes per entry into a file of the store's own schema.
// Rounds alternate the three, each going first, second and last in turn,
// and the stores grow by 20,000 signals a round, so the figures show
// whether the refresh stays flat as it grows: eight rounds, or
// OSTREL_FEED_BENCH_ROUNDS. A last round serves the same stories in groups
// of ten feeds (cross-feed duplicates; the same-work floor does not write
// groups, so that round reads against our plain round before it). Printed
// per round: each side's wall and processor time and our ratios to both
// floors; over the plain rounds, each side's median, 99th percentile and
// slowest round, and its growth (the last plain round over the second, the
// first warming the process up) in wall and processor time; the load
// averages before and after. The same as counters: rN_ours_s, rN_light_s,
// rN_same_work_s and their _cpu_s, rN_ratio_to_light, rN_ratio_to_same_work;
// ours_p50_s, ours_p99_s, ours_max_s and the same for light and same_work;
// growth_ours_s, growth_ours_cpu and the same for the floors; dup_plain_s
// and dup_ratio_to_plain. Each side's start and end on the monotonic clock
// is printed, so a profile taken with perf record -k CLOCK_MONOTONIC can be
// cut into rounds (perf report --time). With OSTREL_FEED_BENCH_STATEMENTS
// set, the time our store spent in each statement during a round is printed
// after it, most first (SQLite's clock for it ticks in milliseconds, so
// read the totals, and the timing itself costs a little). The checkpoint
// our store owes after its side of a round (run otherwise once the store is
// quiet, off the refresh) is timed apart as rN_checkpoint_s, as the
// same-work floor's is left out of its time. The pages our store read from
// its file because its cache did not hold them (rN_cache_misses) count what
// of the growth is re-reading, on any machine.
// The server, every side's workers and their connections live in a network
// namespace of the bench's own, with only loopback in it, so other work on
// the machine's loopback neither meets nor slows them. Run it with TMPDIR
// on a disk, not tmpfs.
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
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <sstream>
#include <thread>

#include "contexts/feed/application/service.hpp"
#include "contexts/feed/bench/bench_support.hpp"
#include "contexts/feed/bench/same_work_floor.hpp"
#include "contexts/feed/infrastructure/http.hpp"
#include "contexts/feed/infrastructure/parser.hpp"
#include "contexts/feed/infrastructure/repository.hpp"
#include "contexts/feed/infrastructure/store.hpp"
#include "contexts/feed/tests/nginx_rig.hpp"
#include "contexts/feed/tests/test_support.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::feed {
namespace {

// As the desktop program does at its start: SQLite keeps no memory
// statistics, whose one lock every allocation of every connection takes.
[[maybe_unused]] const bool kNoMemoryStatistics = core::disable_sqlite_memory_statistics();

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

// One side's wall and processor time in one round.
struct SideRound {
  double wall = 0, cpu = 0;
};
SideRound timed(const std::function<void()>& work) {
  const double cpu_before = cpu_seconds();
  const double wall = seconds_of(work);
  return {wall, cpu_seconds() - cpu_before};
}

// A side's spread over the plain rounds, and its growth: the last round
// over the second (the first warms the process up).
struct SideSummary {
  Spread wall;
  double growth_wall = 0, growth_cpu = 0;
};
SideSummary summarise(const std::vector<SideRound>& rounds) {
  SideSummary out;
  std::vector<double> walls;
  for (const auto& r : rounds) walls.push_back(r.wall);
  out.wall = spread_of(walls);
  if (rounds.size() > 2) {
    out.growth_wall = rounds.back().wall / rounds[1].wall;
    out.growth_cpu = rounds.back().cpu / rounds[1].cpu;
  }
  return out;
}

// How the same-work floor groups its commits and the cache it is given:
// OSTREL_FEED_BENCH_FLOOR_GROUP (entries waiting before a commit),
// OSTREL_FEED_BENCH_FLOOR_MAX (entries a commit takes at most) and
// OSTREL_FEED_BENCH_FLOOR_CACHE_MIB, for trying which is fastest.
struct FloorSettings {
  std::size_t group_entries = 4000, max_entries = 8000;
  int cache_mib = 64;
};
FloorSettings floor_settings_from_environment() {
  FloorSettings out;
  const auto read = [](const char* name, auto& into) {
    if (const char* set = std::getenv(name); set && std::atoll(set) > 0)
      into = static_cast<std::remove_reference_t<decltype(into)>>(std::atoll(set));
  };
  read("OSTREL_FEED_BENCH_FLOOR_GROUP", out.group_entries);
  read("OSTREL_FEED_BENCH_FLOOR_MAX", out.max_entries);
  read("OSTREL_FEED_BENCH_FLOOR_CACHE_MIB", out.cache_mib);
  return out;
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
      const std::string guid = bench::xml_child_text(item, "guid");
      sqlite3_bind_text(known, 1, source.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(known, 2, guid.c_str(), -1, SQLITE_TRANSIENT);
      const bool seen = sqlite3_step(known) == SQLITE_ROW && sqlite3_column_int(known, 0) != 0;
      sqlite3_reset(known);
      if (seen) continue;
      const std::string fields[] = {source,
                                    guid,
                                    bench::xml_child_text(item, "link"),
                                    bench::xml_child_text(item, "title"),
                                    bench::xml_child_text(item, "description"),
                                    bench::xml_child_text(item, "pubDate")};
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
    std::vector<std::string> urls;
    for (int f = 0; f < kFeeds; ++f)
      urls.push_back(server.tls_url(host_of(f), "/f" + std::to_string(f) + ".xml"));
    const FloorSettings floor_settings = floor_settings_from_environment();
    bench::SameWorkFloor same_work(store.path() / "same-work", urls, floor_settings.group_entries,
                                   floor_settings.max_entries, floor_settings.cache_mib);
    std::fprintf(
        stderr, "same-work floor: a commit once %zu entries wait (at most %zu), cache %d MiB\n",
        floor_settings.group_entries, floor_settings.max_entries, floor_settings.cache_mib);
    const auto ids = bench::subscribe_seeded(*repo, urls, permit);
    std::int64_t fresh = 0;
    auto ours = [&] {
      auto outcomes = service.refresh_many(ids, permit);
      if (outcomes)
        for (const auto& o : *outcomes) fresh += o ? *o : 0;
    };
    double last_plain = 0, last_plain_cpu = 0, ours_total = 0;
    // Each plain round's figures, for the spread and the growth over the rounds.
    std::vector<SideRound> ours_rounds, light_rounds, same_rounds;
    std::fprintf(stderr, "load before: %s\n", load_average().c_str());
    const int plain_rounds = rounds();
    for (int round = 1; round <= plain_rounds + 1; ++round) {
      const bool shared = round == plain_rounds + 1;
      const std::string r = shared ? "dup" : "r" + std::to_string(round);
      write_round(server, round, shared);
      SideRound mine, light, same;
      double checkpoint = 0, same_log = 0;
      std::int64_t misses = 0;
      // The checkpoint the store runs once it is quiet is timed apart, and
      // before the floors' turn, so it runs beside neither side.
      const auto ours_timed = [&] {
        const std::int64_t misses_before = sqlite->cache_misses();
        const double start = monotonic_seconds();
        mine = timed(ours);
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
      const auto light_timed = [&] {
        const double start = monotonic_seconds();
        light = timed([&] { baseline.refresh(server, roots); });
        std::fprintf(stderr, "%s light from %.6f to %.6f\n", r.c_str(), start, monotonic_seconds());
      };
      const auto same_timed = [&] {
        const double start = monotonic_seconds();
        same = timed([&] {
          same_work.refresh([&](const std::function<void(int, const std::string&)>& take) {
            fetch_all(server, roots, take);
          });
        });
        std::fprintf(stderr, "%s same-work from %.6f to %.6f\n", r.c_str(), start,
                     monotonic_seconds());
        same_log = same_work.log_mib_then_checkpoint();
      };
      // Each side goes first, second and last in turn.
      std::array<std::function<void()>, 3> sides{ours_timed, light_timed, same_timed};
      std::rotate(sides.begin(), sides.begin() + (round % 3), sides.end());
      for (const auto& side : sides) side();
      ours_total += mine.wall;
      state.counters[r + "_ours_s"] = mine.wall;
      state.counters[r + "_ours_cpu_s"] = mine.cpu;
      state.counters[r + "_light_s"] = light.wall;
      state.counters[r + "_light_cpu_s"] = light.cpu;
      state.counters[r + "_same_work_s"] = same.wall;
      state.counters[r + "_same_work_cpu_s"] = same.cpu;
      state.counters[r + "_ratio_to_light"] = mine.wall / light.wall;
      state.counters[r + "_ratio_to_same_work"] = mine.wall / same.wall;
      state.counters[r + "_checkpoint_s"] = checkpoint;
      state.counters[r + "_cache_misses"] = static_cast<double>(misses);
      state.counters[r + "_same_work_store_s"] = same_work.store_s;
      std::error_code ec;
      const auto mib = [&](const std::filesystem::path& file) {
        return static_cast<double>(std::filesystem::file_size(file, ec)) / (1 << 20);
      };
      std::fprintf(stderr,
                   "%-4s ours %6.3f s (cpu %6.3f)  light floor %6.3f s (cpu %6.3f)  same-work "
                   "floor %6.3f s (cpu %6.3f)  ours/light %5.2f  ours/same-work %5.2f\n",
                   r.c_str(), mine.wall, mine.cpu, light.wall, light.cpu, same.wall, same.cpu,
                   mine.wall / light.wall, mine.wall / same.wall);
      std::fprintf(stderr,
                   "%-4s ours: quiet checkpoint %6.3f s  store %6.1f MiB  cache misses %lld   "
                   "same-work: in transactions %6.3f s  in commit %6.3f s  commits %d  log %6.1f "
                   "MiB  store %6.1f MiB   light: store %6.1f MiB\n",
                   r.c_str(), checkpoint, mib(store.path() / kFeedStoreFile),
                   static_cast<long long>(misses), same_work.store_s, same_work.commit_s,
                   same_work.commits, same_log, mib(store.path() / "same-work" / kFeedStoreFile),
                   mib(store.path() / "baseline.sqlite"));
      if (shared) {
        state.counters["dup_plain_s"] = last_plain;
        state.counters["dup_ratio_to_plain"] = mine.wall / last_plain;
        state.counters["dup_cpu_ratio_to_plain"] = mine.cpu / last_plain_cpu;
        std::fprintf(stderr, "dup  ours %7.3f s  plain round before %7.3f s  ratio %5.2f\n",
                     mine.wall, last_plain, mine.wall / last_plain);
        std::fprintf(stderr, "dup  ours cpu %7.3f s  plain round before %7.3f s  ratio %5.2f\n",
                     mine.cpu, last_plain_cpu, mine.cpu / last_plain_cpu);
      } else {
        ours_rounds.push_back(mine);
        light_rounds.push_back(light);
        same_rounds.push_back(same);
      }
      last_plain = mine.wall;
      last_plain_cpu = mine.cpu;
      // A server that did not answer leaves every side with nothing to do.
      const std::int64_t served = std::int64_t{kFeeds} * kItems * round;
      if (fresh != served || baseline.signals() != served || same_work.signals() != served) {
        state.ResumeTiming();
        state.SkipWithError("a round stored fewer entries than it was served");
        return;
      }
    }
    std::fprintf(stderr, "over %zu plain rounds (growth: the last round over the second)\n",
                 ours_rounds.size());
    for (const auto& [name, side] :
         {std::pair{"ours", &ours_rounds}, std::pair{"light", &light_rounds},
          std::pair{"same_work", &same_rounds}}) {
      const SideSummary summary = summarise(*side);
      std::fprintf(stderr,
                   "%-10s p50 %6.3f s  p99 %6.3f s  max %6.3f s   growth wall %5.2f  cpu %5.2f\n",
                   name, summary.wall.p50, summary.wall.p99, summary.wall.max, summary.growth_wall,
                   summary.growth_cpu);
      const std::string key(name);
      state.counters[key + "_p50_s"] = summary.wall.p50;
      state.counters[key + "_p99_s"] = summary.wall.p99;
      state.counters[key + "_max_s"] = summary.wall.max;
      state.counters["growth_" + key + "_s"] = summary.growth_wall;
      state.counters["growth_" + key + "_cpu"] = summary.growth_cpu;
    }
    const SideSummary o = summarise(ours_rounds), l = summarise(light_rounds),
                      w = summarise(same_rounds);
    std::fprintf(stderr,
                 "ours over the light floor: p50 %.2f  p99 %.2f  max %.2f   over the same-work "
                 "floor: p50 %.2f  p99 %.2f  max %.2f\n",
                 o.wall.p50 / l.wall.p50, o.wall.p99 / l.wall.p99, o.wall.max / l.wall.max,
                 o.wall.p50 / w.wall.p50, o.wall.p99 / w.wall.p99, o.wall.max / w.wall.max);
    std::fprintf(stderr, "load after: %s\n", load_average().c_str());
    state.counters["new_signals"] = static_cast<double>(fresh);
    state.ResumeTiming();
    state.SetIterationTime(ours_total);
  }
}

// The same-work floor's store work alone, without the network or threads:
// the rounds of the refresh bench, their feeds committed the argument's
// number at a time. How the log a round writes and the time in
// transactions grow with the store, for each size of commit: a commit
// rewrites each page of the randomly keyed indexes that one of its entries
// lands on, so the log a round writes grows with those indexes until they
// have many more pages than a commit has entries.
void BM_SameWorkStoreByFeedsPerCommit(benchmark::State& state) {
  const auto per_commit = static_cast<std::size_t>(state.range(0));
  const FloorSettings settings = floor_settings_from_environment();
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir dir;
    std::vector<std::string> urls;
    for (int f = 0; f < kFeeds; ++f) urls.push_back("https://" + host_of(f) + "/f.xml");
    bench::SameWorkFloor same(dir.path(), urls, settings.group_entries, settings.max_entries,
                              settings.cache_mib);
    double second = 0, second_cpu = 0, second_log = 0;
    const int plain_rounds = rounds();
    for (int round = 1; round <= plain_rounds; ++round) {
      std::vector<bench::SameWorkFloor::Feed> feeds;
      for (int f = 0; f < kFeeds; ++f) feeds.push_back(same.parse(f, rss_for(f, round, false)));
      same.store_s = same.commit_s = 0;
      same.commits = 0;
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
BENCHMARK(BM_SameWorkStoreByFeedsPerCommit)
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
