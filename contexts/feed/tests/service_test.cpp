/*
 * Drives the feed service end to end against a real SQLite store in a temporary directory, with a
 * local nginx or a canned transport answering the fetches. The fixture wires repository, transport
 * and parser into one service; tests call it and then check the outcome by reading the repository
 * or the database file directly. Subscriptions enter either through the create command, which also
 * fetches, or through a bare repository commit, which leaves the first fetch to the test. The last
 * test stands outside the fixture because it forks, and parent and child must each open the store
 * for themselves.
 */
#include "contexts/feed/application/service.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "contexts/feed/domain/error.hpp"
#include "contexts/feed/domain/url_policy.hpp"
#include "contexts/feed/infrastructure/http.hpp"
#include "contexts/feed/infrastructure/parser.hpp"
#include "contexts/feed/infrastructure/repository.hpp"
#include "contexts/feed/infrastructure/sql.hpp"
#include "contexts/feed/tests/nginx_rig.hpp"
#include "platform/core/utc_time.hpp"

namespace ostrel::feed {
namespace {

using testing::Nginx;
using testing::TempDir;
using testing::TestPermit;

FeedHttpOptions loopback_options() {
  FeedHttpOptions o;
  o.address_allowed = [](const network::IpAddress& a) { return a.text() == "127.0.0.1"; };
  o.resolver =
      [](const std::string& host,
         const std::function<core::Status<>()>&) -> core::Result<std::vector<network::IpAddress>> {
    if (host == "feed.test") return std::vector{*network::parse_ip_literal("127.0.0.1")};
    return core::fail("dns_failure");
  };
  return o;
}

// One nginx serves the whole suite, while each test gets its own directory and store. Members are
// destroyed in reverse order, so the service lets go of the repository before tmp goes away; keep
// tmp declared first.
class Service : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new Nginx(); }
  static void TearDownTestSuite() { delete server; }
  void SetUp() override {
    auto r = SqliteFeedRepository::open(tmp.path());
    ASSERT_TRUE(r);
    // Ownership passes to the shared_ptr built on the next line. The raw pointer stays as a view
    // of the concrete type, valid as long as the service holds the repository.
    repo = r->release();
    service = std::make_shared<FeedService>(std::shared_ptr<FeedRepository>(repo),
                                            std::make_shared<PublicFeedHttp>(loopback_options()),
                                            std::make_shared<SyndicationParser>());
  }
  // Goes through the command, so storing and first fetch both run. The title "S" differs from the
  // served feed's "T", which lets a test tell the two apart.
  JsonResult create(const std::string& path) {
    return service->command(
        "feed.subscription.create",
        Json{{"input", {{"title", "S"}, {"url", server->url("feed.test", path)}}}}, permit);
  }
  static Nginx* server;
  TempDir tmp;
  TestPermit permit;
  SqliteFeedRepository* repo = nullptr;
  std::shared_ptr<FeedService> service;
};
Nginx* Service::server = nullptr;

TEST_F(Service, CreateFetchesThenRefreshUsesConditionalRequests) {
  auto s = create("/items.xml");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)["initialFetchStatus"], "success");
  // The feed's own title comes back beside the one stored, which stays.
  EXPECT_EQ((*s)["feedTitle"], "T");
  EXPECT_EQ((*s)["title"], "S");
  const std::string id = (*s)["id"];
  // The etag saved by the first fetch is what a later request can send back as its condition, so
  // its presence is checked before the refresh.
  auto cursor = *repo->read("feed.fetch.cursor", Json{{"subscriptionId", id}});
  ASSERT_TRUE(cursor["etag"].is_string());
  auto again = service->command("feed.fetch.refresh_one", Json{{"subscriptionId", id}}, permit);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["newSignals"], 0);
  // Both rows date from the create; counting them in the table shows that the refresh added none,
  // independently of the number it reported.
  EXPECT_EQ(*repo->with_connection([](core::Database& db) {
    return *sql::scalar_int(db, "SELECT COUNT(*) FROM signals");
  }),
            2);
  // The repository answers feed.fetch.due as a read; sent to the service as a command, the same
  // name is refused.
  EXPECT_EQ(service->command("feed.fetch.due", Json::object(), permit).error(),
            FeedError::code("feed_method_unsupported"));
}

// A page that does not parse and a feed that is gone make the create fail. A rate limit is
// temporary, so there the create succeeds and reports the failed fetch in its result.
TEST_F(Service, FailedFirstFetchEitherRollsBackOrKeepsTheSubscription) {
  auto parse = create("/page.html");
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().kind, FeedError::Kind::Code) << parse.error();
  // Only the prefix is compared, which leaves the parser free to word the detail after the colon.
  EXPECT_TRUE(parse.error().subject.starts_with("parse_failed:")) << parse.error();
  EXPECT_TRUE(repo->read("feed.subscription.list", Json::object())->empty());
  auto gone = create("/gone");
  EXPECT_EQ(gone.error(), FeedError::code("feed_gone"));
  auto limited = create("/limited");
  ASSERT_TRUE(limited) << limited.error();
  EXPECT_EQ((*limited)["initialFetchStatus"], "partial_failure");
  EXPECT_EQ((*limited)["initialFetchCode"], "http_429");
  EXPECT_EQ((*limited)["initialFetchRetryable"], true);
  EXPECT_EQ((*limited)["initialFetchRetention"], "retained_failed");
  // No feed was parsed, so there is no title to report and the key is absent rather than null.
  EXPECT_FALSE(limited->contains("feedTitle"));
  // Retry-After 120 on an hourly feed: the base interval (one hour) wins.
  const auto next =
      (*repo->read("feed.subscription.list", Json::object()))[0]["nextFetchAt"].get<std::string>();
  // The window is ten seconds either side of 3,600,000 ms; a wait of 120 seconds would land far
  // below it. Comparing the texts works because the UTC form has fixed width with the largest unit
  // first. The clock is read after the fetch, so the lower bound also absorbs the time spent
  // since.
  EXPECT_GT(next, core::utc_text(now_millis() + 3'590'000));
  EXPECT_LT(next, core::utc_text(now_millis() + 3'610'000));
}

TEST_F(Service, RefreshAllSkipsPausedAndReportsCounts) {
  ASSERT_TRUE(create("/items.xml"));
  auto limited = create("/limited");
  auto paused = create("/feed.xml");
  ASSERT_TRUE(limited && paused);
  // The feed is paused after a successful create, so its absence from the counts below comes from
  // the flag.
  ASSERT_TRUE(service->command("feed.subscription.update",
                               Json{{"id", (*paused)["id"]}, {"patch", {{"paused", true}}}},
                               permit));
  auto all = service->command("feed.fetch.refresh_all", Json::object(), permit);
  ASSERT_TRUE(all) << all.error();
  // Of three subscriptions the paused one is not processed, leaving two: /items.xml succeeds but
  // its items are already stored, hence 0 new, and /limited fails again. A failing feed is counted
  // and does not fail the command.
  EXPECT_EQ(*all, (Json{{"processed", 2}, {"newSignals", 0}, {"succeeded", 1}, {"failed", 1}}));
  EXPECT_TRUE(is_mutating_command("feed.subscription.create"));
  EXPECT_FALSE(is_mutating_command("feed.web_clip.cleanup"));
}

TEST_F(Service, RevokedPermitRecordsNothing) {
  auto s = create("/items.xml");
  ASSERT_TRUE(s);
  // A second permit is revoked, not the fixture's, because the create above needs a live one to
  // put a subscription in place.
  TestPermit revoked;
  revoked.revoke();
  EXPECT_EQ(service->refresh_one((*s)["id"], revoked).error(),
            FeedError::code("feed_generation_unavailable"));
  EXPECT_EQ(service->refresh_due(revoked).error(), FeedError::code("feed_generation_unavailable"));
  // With a revoked permit the call fails as a whole instead of returning one failed outcome per
  // feed.
  auto many = service->refresh_many({(*s)["id"]}, revoked);
  EXPECT_EQ(many.error(), FeedError::code("feed_generation_unavailable"));
  // A refused refresh must not keep a fetch slot, or later refreshes would find fewer of them.
  EXPECT_EQ(service->fetches_in_progress(), 0u);
}

TEST_F(Service, ConcurrentRefreshesShareTheFetchSlots) {
  // Distinct hosts, so the one-request-per-host rule does not serialise them.
  auto options = loopback_options();
  options.resolver =
      [](const std::string& host,
         const std::function<core::Status<>()>&) -> core::Result<std::vector<network::IpAddress>> {
    if (host.ends_with(".test")) return std::vector{*network::parse_ip_literal("127.0.0.1")};
    return core::fail("dns_failure");
  };
  // The aliasing shared_ptr points at the repository but shares ownership of the whole service.
  // Both services thus use one store, and the repository is not deleted twice.
  FeedService parallel(std::shared_ptr<FeedRepository>(service, &service->repository()),
                       std::make_shared<PublicFeedHttp>(options),
                       std::make_shared<SyndicationParser>());
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    // Committing straight to the repository stores the subscription without a fetch, so the slow
    // bodies are all first requested by refresh_many.
    auto created =
        repo->commit("feed.subscription.create",
                     Json{{"input",
                           {{"title", "S"},
                            {"url", server->url("h" + std::to_string(i) + ".test", "/slow.xml")}}}},
                     permit);
    ASSERT_TRUE(created) << created.error();
    ids.push_back((*created)["id"]);
  }
  auto outcomes = parallel.refresh_many(ids, permit);
  ASSERT_TRUE(outcomes) << outcomes.error();
  ASSERT_EQ(outcomes->size(), ids.size());
  for (const auto& outcome : *outcomes) EXPECT_TRUE(outcome) << outcome.error();
  // Each slow body takes about a second: the slots were really shared,
  // and never more than their limit at once.
  EXPECT_EQ(parallel.peak_fetches(), kMaxFetchSlots);
  EXPECT_EQ(parallel.fetches_in_progress(), 0u);
  // The outcomes above are only what the call returned; reading the list shows that the successes
  // were stored too.
  auto listed = repo->read("feed.subscription.list", Json::object());
  ASSERT_TRUE(listed);
  for (const auto& subscription : *listed) {
    EXPECT_EQ(subscription["consecutiveFailures"], 0);
    EXPECT_TRUE(subscription["lastFetchedAt"].is_string());
  }
}

// A transport that answers every request with one small feed.
class FixedTransport final : public FeedTransport {
 public:
  // Ignores its arguments. A channel without items is enough, because the parser paired with it
  // never looks at the body.
  core::Result<FeedResponse> get(std::string_view, const Json&, std::uint64_t,
                                 const EffectPermit&) override {
    FeedResponse r;
    r.status = 200;
    const std::string body = "<rss version=\"2.0\"><channel><title>T</title></channel></rss>";
    r.body.assign(body.begin(), body.end());
    return r;
  }
};

// A transport that answers each URL with a feed of three items named after it.
class ItemsTransport final : public FeedTransport {
 public:
  core::Result<FeedResponse> get(std::string_view url, const Json&, std::uint64_t,
                                 const EffectPermit&) override {
    const std::string u(url);
    std::string body = "<rss version=\"2.0\"><channel><title>T</title>";
    for (const char* item : {"a", "b", "c"}) {
      // The feed "/refused" ends with an item the store's trigger refuses.
      const std::string title =
          u.ends_with("/refused") && std::string(item) == "c" ? "refused" : u + " " + item;
      body += "<item><guid>" + u + item + "</guid><title>" + title + "</title><link>" + u + "/" +
              item + "</link></item>";
    }
    body += "</channel></rss>";
    FeedResponse r;
    r.status = 200;
    r.body.assign(body.begin(), body.end());
    return r;
  }
};

// Many feeds stored together: each feed's outcome stands on its own (the one
// whose rows fail is recorded as failed, the others' rows stay), and by the
// time the outcomes are returned another connection sees every stored row.
TEST_F(Service, ARefreshOfManyFeedsStoresEachOnItsOwnBeforeItAnswers) {
  ASSERT_TRUE(testing::refuse_signals_titled_refused(*repo));
  FeedService many(std::shared_ptr<FeedRepository>(service, &service->repository()),
                   std::make_shared<ItemsTransport>(), std::make_shared<SyndicationParser>());
  constexpr int kFeeds = 23;
  // The refused feed sits in the middle, with eleven feeds before it and eleven after, so a
  // failure that spread either way would show.
  constexpr int kRefused = 11;
  std::vector<std::string> ids;
  for (int i = 0; i < kFeeds; ++i) {
    const std::string url = "https://h" + std::to_string(i) + ".example/" +
                            (i == kRefused ? std::string("refused") : "f");
    auto created = repo->commit("feed.subscription.create",
                                Json{{"input", {{"title", "S"}, {"url", url}}}}, permit);
    ASSERT_TRUE(created) << created.error();
    ids.push_back((*created)["id"]);
  }
  auto outcomes = many.refresh_many(ids, permit);
  ASSERT_TRUE(outcomes) << outcomes.error();
  // A separate connection sees committed rows only. It is opened after refresh_many has returned,
  // so a write still pending at that point would be missed and fail the counts.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((tmp.path() / "feed.sqlite").c_str(), &other), SQLITE_OK);
  // Gives -1 when the query yields no row, so a missing cursor row cannot pass for a failure count
  // of 0.
  const auto other_int = [&](const std::string& query) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(other, query.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    const std::int64_t n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return n;
  };
  ASSERT_EQ(outcomes->size(), static_cast<std::size_t>(kFeeds));
  int failed = 0;
  for (const auto& outcome : *outcomes) {
    if (outcome) {
      // The outcome's value is the number of new signals, here the three items of the feed.
      EXPECT_EQ(*outcome, 3);
      continue;
    }
    ++failed;
    EXPECT_NE(outcome.error().display().find("refused by the test"), std::string::npos);
  }
  EXPECT_EQ(failed, 1);
  // 22 feeds with three items each make 66 rows.
  EXPECT_EQ(other_int("SELECT COUNT(*) FROM signals"), 3 * (kFeeds - 1));
  // Items "a" and "b" of this feed are acceptable by themselves and come before the refused "c"; a
  // count of 0 shows that the feed is stored whole or not at all.
  EXPECT_EQ(other_int("SELECT COUNT(*) FROM signals WHERE source_id='" + ids[kRefused] + "'"), 0);
  for (int i = 0; i < kFeeds; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(other_int("SELECT consecutive_failures FROM fetch_cursors WHERE subscription_id='" +
                        ids[i] + "'"),
              i == kRefused ? 1 : 0);
  }
  sqlite3_close(other);
  EXPECT_EQ(many.fetches_in_progress(), 0u);
  // Nothing is left marked as refreshing.
  auto again = many.refresh_one(ids[0], permit);
  ASSERT_TRUE(again) << again.error();
  // The transport serves the same three guids again, so nothing counts as new.
  EXPECT_EQ(*again, 0);
}

// A parser that tells the test it was reached, then takes its process down
// (as a crash would) or never returns (as a hang would).
class FatalParser final : public FeedParser {
 public:
  // The descriptor is the write end of the test's pipe; the parser uses it but does not close it.
  FatalParser(int reached, bool hang) : reached_(reached), hang_(hang) {}
  JsonResult parse(std::span<const std::uint8_t>) override {
    // The byte goes out before the process dies or hangs. A direct write has no user-space buffer
    // that _exit could discard.
    const char byte = 'x';
    (void)::write(reached_, &byte, 1);
    // _exit runs no destructors or exit handlers, so the service gets no chance to record an
    // outcome on the way out.
    if (!hang_) ::_exit(9);
    while (true) ::pause();
  }

 private:
  int reached_;
  bool hang_;
};

// A process that ends inside a refresh leaves the subscription recorded as
// failed, and not due again at once: a hostile feed cannot take every start
// of the program down with it.
TEST(RefreshInterrupted, AFeedWhoseRefreshNeverEndsIsFailedBeforeTheNextTry) {
  struct Case {
    const char* name;
    bool hang;
    bool many;  // through refresh_many, whose own thread marks the feeds
  };
  for (const Case c : {Case{"the process ends inside the parse", false, false},
                       Case{"the process is killed while the parse hangs", true, false},
                       Case{"the process ends inside a many-feed refresh", false, true}}) {
    TempDir tmp;
    TestPermit permit;
    std::string id;
    {
      // This scope closes the parent's connection before the fork, since an open SQLite connection
      // must not be carried into a child process.
      auto repo = SqliteFeedRepository::open(tmp.path());
      ASSERT_TRUE(repo) << repo.error();
      id = (*(*repo)->commit(
          "feed.subscription.create",
          Json{{"input", {{"title", "S"}, {"url", "https://hostile.example/feed"}}}},
          permit))["id"];
      // Committing an empty fetch with a date long past makes the feed due. The check after it
      // matters: without it, the empty due list at the end could hold for a feed that was never
      // due.
      ASSERT_TRUE((*repo)->commit("feed.fetch.commit",
                                  Json{{"subscriptionId", id},
                                       {"entries", Json::array()},
                                       {"nextFetchAt", "2000-01-01T00:00:00.000Z"}},
                                  permit));
      ASSERT_EQ(*(*repo)->read("feed.fetch.due", Json::object()), Json::array({id}));
    }
    int reached[2];
    ASSERT_EQ(::pipe(reached), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit alone, so it never runs on into the test framework. The
    // status tells the endings apart: 2 for a store that did not open, 3 for a refresh that
    // returned, 9 for the parser's own exit.
    if (child == 0) {
      ::close(reached[0]);
      auto repo = SqliteFeedRepository::open(tmp.path());
      if (!repo) ::_exit(2);
      FeedService service(std::shared_ptr<FeedRepository>(std::move(*repo)),
                          std::make_shared<FixedTransport>(),
                          std::make_shared<FatalParser>(reached[1], c.hang));
      if (c.many) (void)service.refresh_many({id}, permit);
      else (void)service.refresh_one(id, permit);
      ::_exit(3);
    }
    ::close(reached[1]);
    // The parent has closed its copy of the write end, so a child that dies before the parse makes
    // this read return 0 instead of blocking forever.
    char byte = 0;
    EXPECT_EQ(::read(reached[0], &byte, 1), 1) << c.name << ": the parse was never reached";
    ::close(reached[0]);
    // The byte has arrived by now, so the kill lands inside the parse. SIGKILL cannot be caught,
    // which rules out any cleanup in the child.
    if (c.hang) ::kill(child, SIGKILL);
    int status = 0;
    // Waiting for the child ensures that it no longer holds the database when the store is
    // reopened below.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(c.hang ? WIFSIGNALED(status) : WIFEXITED(status) && WEXITSTATUS(status) == 9)
        << c.name;

    // No refresh runs in this process: after the reopening alone, the feed must be off the due
    // list and counted as failed once.
    auto repo = SqliteFeedRepository::open(tmp.path());
    ASSERT_TRUE(repo) << repo.error();
    EXPECT_EQ(*(*repo)->read("feed.fetch.due", Json::object()), Json::array()) << c.name;
    const auto list = *(*repo)->read("feed.subscription.list", Json::object());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["lastError"], "refresh_interrupted") << c.name;
    EXPECT_EQ(list[0]["consecutiveFailures"], 1) << c.name;
    EXPECT_GT(list[0]["nextFetchAt"].get<std::string>(), list[0]["lastErrorAt"].get<std::string>())
        << c.name;
  }
}

}  // namespace
}  // namespace ostrel::feed
