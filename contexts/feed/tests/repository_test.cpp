/*
 * Drives the SQLite feed store through its own calls and then checks the rows and answers it
 * leaves. Writes go through commit or commit_batch under a permit, queries through read, and the
 * tables are inspected or altered through with_connection or through a second SQLite connection.
 * Several tests build a second store, or recount in SQL, and compare that with what the commit
 * path kept. Two things shape much of the test data: a feed's first fetch examines at most 20
 * entries, and work done through with_connection makes the repository drop the counts it keeps
 * between commits. Concurrent commits are lined up by a permit that holds the first one back until
 * the rest have arrived.
 */
#include "contexts/feed/infrastructure/repository.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "contexts/feed/domain/matching.hpp"
#include "contexts/feed/infrastructure/dedup.hpp"
#include "contexts/feed/infrastructure/ingestion.hpp"
#include "contexts/feed/infrastructure/sql.hpp"
#include "contexts/feed/tests/test_support.hpp"
#include "platform/core/base64.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/utc_time.hpp"

namespace ostrel::feed {
namespace {

using testing::TempDir;
using testing::TestPermit;

// Gives each test a store of its own in a fresh temporary directory. Members are destroyed in
// reverse order of declaration, so the repository goes before the permit and the directory it was
// opened in; keep repo last if fields are added.
class Repo : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp makes GoogleTest skip the test body, so no test runs with a null
  // repo.
  void SetUp() override {
    auto r = SqliteFeedRepository::open(tmp.path());
    ASSERT_TRUE(r) << r.error();
    repo = std::move(*r);
  }
  // Commits under the fixture's permit and expects success. A failure is recorded without ending
  // the test, and the caller then gets a null Json, so a later lookup on the result may fail as
  // well; the first reported error is the one to read.
  Json commit(const char* method, const Json& in) {
    auto r = repo->commit(method, in, permit);
    EXPECT_TRUE(r) << method << ": " << r.error();
    return r ? *r : Json();
  }
  // The counterpart for commits that must be refused. If the commit succeeds after all, the
  // failure is recorded and a default FeedError comes back, which lets the caller's comparison run
  // without reading an error that is not there.
  FeedError commit_error(const char* method, const Json& in) {
    auto r = repo->commit(method, in, permit);
    EXPECT_FALSE(r) << method;
    return r ? FeedError() : r.error();
  }
  // Returns the new subscription's id. The title carries blanks on both sides, which the create
  // call trims.
  std::string subscribe(const std::string& url, const std::string& folder = "f") {
    return commit("feed.subscription.create",
                  Json{{"input", {{"title", " T "}, {"url", url}, {"folder", folder}}}})["id"];
  }
  // Builds an item whose author, date and language are fixed and whose content is "c " plus the
  // title. Different titles therefore give different title and content hashes, so two entries with
  // different titles can be matched on their links alone. The key test rebuilds match keys from
  // this same content rule, so the two must change together.
  Json entry(const std::string& guid, const std::string& url, const std::string& title) {
    Json e{{"url", url},      {"title", title},
           {"summary", "s"},  {"content", "c " + title},
           {"author", "a"},   {"published_at", "2024-01-01T00:00:00+00:00"},
           {"language", "en"}};
    // An empty guid is left out of the object, so the store sees an item that has no guid, not one
    // whose guid is an empty text.
    if (!guid.empty()) e["guid"] = guid;
    return e;
  }
  // Commits the entries as one refresh of the feed. The etag includes its quote marks, so a test
  // can see that it is kept exactly as given.
  Json fetch(const std::string& sub, Json entries) {
    return commit("feed.fetch.commit", Json{{"subscriptionId", sub},
                                            {"entries", std::move(entries)},
                                            {"etag", "\"e1\""},
                                            {"nextFetchAt", "2030-01-01T00:00:00.000Z"}});
  }
  // `n` entries never seen before, numbered under `name`.
  Json numbered_entries(const std::string& name, int n) {
    Json out = Json::array();
    for (int i = 0; i < n; ++i) {
      const std::string k = name + "-" + std::to_string(i);
      out.push_back(entry("g" + k, "https://" + name + ".example/" + std::to_string(i), "T " + k));
    }
    return out;
  }
  // The subscription https://{name}.example/feed with a seed signal (its
  // first fetch behind it) and then the `n` numbered entries stored.
  std::string feed_with_signals(const std::string& name, int n) {
    const auto sub = subscribe("https://" + name + ".example/feed");
    // Without this seed the numbered entries would be the feed's first fetch and be cut to 20, so
    // a feed meant to hold 800 signals would hold far fewer.
    fetch(sub, Json::array({entry("seed", "https://" + name + ".example/seed", "seed")}));
    EXPECT_EQ(fetch(sub, numbered_entries(name, n))["count"], n);
    return sub;
  }
  // SQLite's virtual-machine steps taken by `fn`: a measure of the work done
  // that does not depend on the machine's speed.
  template <typename Fn>
  double steps_of(Fn&& fn) {
    // Counts handler calls, not single instructions: the handler is installed with an interval of
    // 10, so about 5,000 virtual-machine instructions give about 500. The tests compare ratios of
    // these numbers, for which the unit does not matter.
    std::int64_t steps = 0;
    // SQLite takes a plain function pointer, so the lambda captures nothing and reaches the
    // counter through the void pointer.
    auto count_step = [](void* n) {
      ++*static_cast<std::int64_t*>(n);
      // Zero lets the statement go on; a nonzero return would make SQLite interrupt it.
      return 0;
    };
    (void)repo->with_connection(
        [&](core::Database& db) { sqlite3_progress_handler(db.handle(), 10, count_step, &steps); });
    // Installing the handler goes through with_connection, so fn starts without the counts the
    // repository keeps between commits. The handler is taken off again right after, because it
    // points at the local counter, which ends with this call.
    fn();
    (void)repo->with_connection(
        [&](core::Database& db) { sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr); });
    return static_cast<double>(steps);
  }
  // For queries that yield one integer; both results are dereferenced unchecked, so a query that
  // fails or gives no row is a mistake in the test. Being a with_connection call, it also makes
  // the repository drop its kept counts, which matters when placed between two commits.
  std::int64_t count(const char* q) {
    return *repo->with_connection([&](core::Database& db) { return *sql::scalar_int(db, q); });
  }
  TempDir tmp;
  TestPermit permit;
  std::unique_ptr<SqliteFeedRepository> repo;
};

TEST_F(Repo, ReadAndCommitProtocol) {
  // read refuses a method that changes data even though the id list is empty and nothing would be
  // deleted.
  EXPECT_EQ(repo->read("feed.signal.delete", Json{{"signalIds", Json::array()}}).error(),
            FeedError::code("feed_read_method_denied"));
  EXPECT_EQ(commit_error("feed.nope", Json::object()), FeedError::code("feed_method_unsupported"));
  // The reverse is allowed: a read method may be sent through commit.
  EXPECT_TRUE(repo->commit("feed.subscription.list", Json::object(), permit));
  TestPermit revoked;
  // This permit is invalid from the start, so the create is refused before it can take effect,
  // unlike the lapsing one further down.
  revoked.revoke();
  EXPECT_EQ(repo->commit("feed.subscription.create",
                         Json{{"input", {{"title", "x"}, {"url", "http://e.com/"}}}}, revoked)
                .error(),
            FeedError::code("feed_generation_unavailable"));
  // The permit lapses between the method and the commit: nothing stays.
  TestPermit lapsing;
  // One check of the permit still passes and the next one fails, so the method has done its insert
  // by the time the commit is refused.
  lapsing.revoke_after(1);
  EXPECT_EQ(repo->commit("feed.subscription.create",
                         Json{{"input", {{"title", "x"}, {"url", "http://e.com/"}}}}, lapsing)
                .error(),
            FeedError::code("feed_generation_unavailable"));
  // Covers both refused creates: neither the permit that was revoked beforehand nor the one that
  // lapsed midway left a row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM subscriptions"), 0);
}

// A store failure below a method reaches the caller as a database error,
// not as a bare text.
TEST_F(Repo, AStoreFailureKeepsItsKindAndText) {
  const std::string sub = subscribe("http://e.com/feed");
  fetch(sub, Json::array({entry("g1", "http://e.com/1", "One")}));
  // Prepares a failure inside maintenance: the signal is set aside with a revisit time in the year
  // 2000, so it is long overdue, and the table of triage decisions is gone. SQLite's own message
  // then names the missing table.
  ASSERT_TRUE(repo->with_connection([](core::Database& db) {
                    return db
                        .exec(
                            "UPDATE signals SET status = 'later', revisit_at = "
                            "'2000-01-01T00:00:00.000Z'; DROP TABLE triage_decisions")
                        .has_value();
                  })
                  .value_or(false));
  auto r = repo->commit("feed.maintenance", Json::object(), permit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FeedError::Kind::Database) << r.error();
  // The subject holds the bare SQLite text and display() puts the prefix in front, so the prefix
  // must not be stored in the subject too.
  EXPECT_EQ(r.error().display(), "database error: " + r.error().subject);
  EXPECT_NE(r.error().subject.find("triage_decisions"), std::string::npos) << r.error();
}

TEST_F(Repo, SubscriptionCreateUpdateMoveDelete) {
  EXPECT_EQ(commit_error("feed.subscription.create",
                         Json{{"input", {{"title", "  "}, {"url", "http://e.com/"}}}}),
            FeedError::code("feed_title_invalid"));
  // Title and address are both bad here, and the address is what gets reported. The order of the
  // two checks is therefore part of the expected behaviour.
  EXPECT_EQ(commit_error("feed.subscription.create",
                         Json{{"input", {{"title", ""}, {"url", "http://localhost/"}}}}),
            FeedError::code("feed_private_address"));
  // An unknown frequency given as text is refused, while the number 5 in the next create is
  // accepted and becomes "hourly".
  EXPECT_EQ(
      commit_error(
          "feed.subscription.create",
          Json{{"input", {{"title", "x"}, {"url", "http://e.com/"}, {"frequency", "often"}}}}),
      FeedError::code("feed_frequency_invalid"));
  auto s = commit("feed.subscription.create",
                  Json{{"input", {{"title", " A "}, {"url", "http://a.com/"}, {"frequency", 5}}}});
  EXPECT_EQ(s["title"], "A");
  EXPECT_EQ(s["frequency"], "hourly");
  // No folder was given, so the subscription lands in the default one.
  EXPECT_EQ(s["folder"], "未分组");
  // A new subscription carries this marker in lastError, and at this point the list of due fetches
  // is empty.
  EXPECT_EQ(s["lastError"], "__OSTREL_INITIAL_FETCH_OWNER__");
  EXPECT_TRUE(repo->read("feed.fetch.due", Json::object())->empty());
  // These three go into folder "f", the helper's default, while the first subscription stays in
  // the default folder. The move below therefore reorders three feeds.
  const auto a = subscribe("http://b.com/"), b = subscribe("http://c.com/"),
             c = subscribe("http://d.com/");
  auto list = *repo->read("feed.subscription.list", Json::object());
  ASSERT_EQ(list.size(), 4u);
  // Sort keys are handed out in steps of 1024.
  EXPECT_EQ(list[0]["sortKey"], 1024);
  EXPECT_EQ(list[1]["sortKey"], 2048);
  // A null in a patch is not the same as leaving the key out: it is refused as a bad value for
  // paused.
  EXPECT_EQ(
      commit_error("feed.subscription.update", Json{{"id", a}, {"patch", {{"paused", nullptr}}}}),
      FeedError::code("feed_input_paused"));
  EXPECT_EQ(commit_error("feed.subscription.update",
                         Json{{"id", a}, {"patch", {{"folder", std::string(513, 'x')}}}}),
            FeedError::code("feed_input_patch"));
  // An update stores the title as given, blanks included, whereas a create trims it.
  EXPECT_EQ(commit("feed.subscription.update",
                   Json{{"id", a}, {"patch", {{"title", " spaced "}}}})["title"],
            " spaced ");
  // The revision a move expects is the list as the caller last saw it, one "folder:id" text per
  // subscription in list order. Any change of order or folder makes it stale.
  Json revision = Json::array();
  for (const auto& e : list)
    revision.push_back(e["folder"].get<std::string>() + ":" + e["id"].get<std::string>());
  auto moved =
      commit("feed.subscription.move",
             Json{{"input", {{"id", a}, {"folder", "f"}, {"expectedRevision", revision}}}});
  // With no target position the feed goes to the end of its folder and the keys are dealt out
  // again. b moves up from 2048 to 1024, and a gets 3072, the third step for the three feeds of
  // folder "f".
  for (const auto& e : moved) {
    if (e["id"] == a) {
      EXPECT_EQ(e["sortKey"], 3072);
    }
    if (e["id"] == b) {
      EXPECT_EQ(e["sortKey"], 1024);
    }
  }
  // The same revision a second time: the first move changed the order it describes, so it no
  // longer matches and the move is refused instead of acting on an outdated list.
  EXPECT_EQ(
      commit_error("feed.subscription.move",
                   Json{{"input", {{"id", a}, {"folder", "f"}, {"expectedRevision", revision}}}}),
      FeedError::code("feed_move_conflict"));
  (void)c;
  // Once a fetch has stored a signal, the create can no longer be rolled back; only a delete
  // remains.
  fetch(a, Json::array({entry("g1", "http://x.com/1", "one")}));
  EXPECT_EQ(commit_error("feed.subscription.rollback_create", Json{{"id", a}}),
            FeedError::code("feed_create_already_used"));
  // Deleting the subscription keeps its signal as a row with status 'expired' and does not remove
  // it.
  commit("feed.subscription.delete", Json{{"id", a}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM signals WHERE status='expired'"), 1);
}

TEST_F(Repo, FetchCommitLimitsFirstFetchAndSkipsKnownEntries) {
  const auto sub = subscribe("http://feed.example/");
  Json entries = Json::array();
  for (int i = 0; i < 30; ++i)
    entries.push_back(entry("g" + std::to_string(i), "http://x.com/" + std::to_string(i),
                            "t" + std::to_string(i)));
  // Thirty entries sent three times: the first fetch takes 20, the second knows those and stores
  // the other 10, and the third finds nothing new. The cut entries are not lost, as they are still
  // unknown at the next refresh.
  EXPECT_EQ(fetch(sub, entries)["count"], 20);
  EXPECT_EQ(fetch(sub, entries)["count"], 10);
  EXPECT_EQ(fetch(sub, entries)["count"], 0);
  auto cursor = *repo->read("feed.fetch.cursor", Json{{"subscriptionId", sub}});
  EXPECT_EQ(cursor["etag"], "\"e1\"");
  EXPECT_EQ(cursor["failures"], 0);
  // Without guid: url and title decide; links that are not http(s) are dropped.
  const auto sub2 = subscribe("http://other.example/");
  Json e1 = entry("", "javascript:alert(1)", "x");
  e1.erase("guid");
  // The item is kept although its link is dropped, and its repeat in the same list is recognised
  // without a guid, so two identical entries count as one.
  EXPECT_EQ(fetch(sub2, Json::array({e1, e1}))["count"], 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM signals WHERE url LIKE 'javascript%'"), 0);
  commit("feed.subscription.update", Json{{"id", sub2}, {"patch", {{"paused", true}}}});
  // The entries value is not even a list, yet the answer is that the feed is paused, so the pause
  // takes precedence over the shape of the input.
  EXPECT_EQ(commit_error("feed.fetch.commit", Json{{"subscriptionId", sub2}, {"entries", 3}}),
            FeedError::code("feed_subscription_paused"));
}

// A permit whose first effect waits until every other caller has asked for
// it (each fetch commit checks its permit before it waits its turn), so the
// commits that arrive meanwhile run together; `refuse` ends it before any
// commit. The wait is bounded only against a hang.
class HoldingPermit final : public EffectPermit {
 public:
  // callers must be the number of commits that will really be started with this permit. With a
  // larger number the first effect sits out the full two minutes before going on.
  explicit HoldingPermit(int callers) : callers_(callers) {}
  // Counts the check and wakes the effect that may be waiting for it. The counters are mutable
  // because the permit's interface is const.
  core::Status<> current() const override {
    std::lock_guard lock(mutex_);
    ++calls_;
    changed_.notify_all();
    // A refusal shows only once an effect has begun. If it showed earlier, the callers would be
    // turned away at their first check and would never gather, and the refusal just before a
    // commit would go untested.
    if (refused_ && effects_ > 0) return core::fail("feed_generation_unavailable");
    return {};
  }
  JsonResult effect(const std::function<JsonResult()>& action) const override {
    {
      // The inner block gives the mutex back before the action runs. Holding it would hang as soon
      // as current() is called from inside the action, because std::mutex is not recursive.
      std::unique_lock lock(mutex_);
      // Only the first effect waits. Later ones pass straight through, as by then the callers have
      // already been gathered or the wait has run out.
      if (effects_++ == 0)
        changed_.wait_for(lock, std::chrono::minutes(2), [&] { return calls_ >= callers_; });
    }
    return action();
  }
  void refuse() { refused_ = true; }
  // Lets a test see how many effects its commits needed; fewer than the number of commits means
  // that some of them shared one.
  int effects() const {
    std::lock_guard lock(mutex_);
    return effects_;
  }

 private:
  const int callers_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int calls_ = 0;
  mutable int effects_ = 0;
  // Atomic because refuse() writes it without taking the mutex.
  std::atomic<bool> refused_{false};
};

// Fetch commits that wait together: each is committed or refused on its
// own, duplicates between them form their groups as if they came one by
// one, and a permit that ends before the commit leaves nothing of them.
TEST_F(Repo, FetchCommitsThatWaitTogetherSucceedOrFailEachOnItsOwn) {
  constexpr int kFeeds = 8;
  std::vector<std::string> subs;
  for (int f = 0; f < kFeeds; ++f)
    subs.push_back(subscribe("http://f" + std::to_string(f) + ".example/"));
  // Feed 2 is paused here, and feed 5 is given an id that does not exist in the threads below, so
  // two of the eight commits must fail for reasons of their own among six good ones.
  commit("feed.subscription.update", Json{{"id", subs[2]}, {"patch", {{"paused", true}}}});
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "committed");
    HoldingPermit holding(kFeeds);
    if (refused) holding.refuse();
    // The round's letter goes into guids, links and titles, so the refused round brings entries
    // the committed round did not store, and its rows can be counted apart by their guid prefix.
    const std::string round = refused ? "r" : "c";
    // Sized before the threads start, so each thread writes its own slot and the vector is not
    // resized under them.
    std::vector<JsonResult> results(kFeeds);
    {
      // std::jthread joins when it is destroyed, so the end of this block waits for the commits;
      // the results are read only after that, and the permit outlives its users.
      std::vector<std::jthread> threads;
      for (int f = 0; f < kFeeds; ++f)
        threads.emplace_back([&, f] {
          // Every feed shares its second story with the others.
          Json entries = Json::array({entry(round + "own" + std::to_string(f),
                                            "http://own.example/" + round + std::to_string(f),
                                            "own " + round + std::to_string(f)),
                                      entry(round + "g" + std::to_string(f),
                                            "http://shared.example/" + round, "shared " + round)});
          const std::string id = f == 5 ? std::string("sub-missing") : subs[f];
          results[f] = repo->commit("feed.fetch.commit",
                                    Json{{"subscriptionId", id}, {"entries", entries}}, holding);
        });
    }
    for (int f = 0; f < kFeeds; ++f) {
      SCOPED_TRACE(f);
      // For feed 5 this looks at the real subscription, whose id was not sent, so it must stay
      // empty too.
      const auto stored = count(("SELECT COUNT(*) FROM signals WHERE source_id='" + subs[f] +
                                 "' AND guid LIKE '" + round + "%'")
                                    .c_str());
      // The pause is pinned as the error only in the committed round. In the refused round two
      // reasons to fail meet, and only the failure itself is checked.
      if (f == 2 && !refused) {
        ASSERT_FALSE(results[f]);
        EXPECT_EQ(results[f].error(), FeedError::code("feed_subscription_paused"));
        EXPECT_EQ(stored, 0);
      } else if (f == 2 || f == 5 || refused) {
        EXPECT_FALSE(results[f]);
        EXPECT_EQ(stored, 0);
      } else {
        ASSERT_TRUE(results[f]) << results[f].error();
        EXPECT_EQ((*results[f])["count"], 2);
        EXPECT_EQ(stored, 2);
      }
    }
    // Six of the eight feeds store the shared story in the committed round, so shared is 6, there
    // is one group, and each of the six rows must count its 5 fellow members. In the refused round
    // shared is 0, and max keeps the count in the next query from becoming -1.
    const auto shared = count(
        ("SELECT COUNT(*) FROM signals WHERE url='http://shared.example/" + round + "'").c_str());
    const auto grouped = count(("SELECT COUNT(DISTINCT duplicate_group) FROM signals WHERE "
                                "url='http://shared.example/" +
                                round + "'")
                                   .c_str());
    const auto counted =
        count(("SELECT COUNT(*) FROM signals WHERE url='http://shared.example/" + round +
               "' AND duplicate_count=" + std::to_string(std::max<std::int64_t>(shared - 1, 0)))
                  .c_str());
    EXPECT_EQ(shared, refused ? 0 : kFeeds - 2);
    EXPECT_EQ(grouped, refused ? 0 : 1);
    EXPECT_EQ(counted, shared);
    // Commits that ran together may share an effect, so the number can be below eight, but no
    // commit may need more than one.
    EXPECT_LE(holding.effects(), kFeeds);
  }
}

// The repository makes a fetch's entries ready before it takes the store
// lock; what it stores must be what the store body alone stores from the
// same input: cleaned texts, kept links, times, languages, match keys and
// groups, the first fetch's limit and a feed's repeated items.
TEST_F(Repo, AFetchMadeReadyFirstStoresWhatTheStoreBodyAloneStores) {
  TempDir alone_dir;
  // The second store supplies the expected rows: its fetches call commit_fetch directly, without
  // the repository's preparing step.
  auto alone = std::move(*SqliteFeedRepository::open(alone_dir.path()));
  const auto create = Json{{"input", {{"title", " T "}, {"url", "http://feed.example/"}}}};
  const std::string ready_sub = subscribe("http://feed.example/");
  const std::string alone_sub = (*alone->commit("feed.subscription.create", create, permit))["id"];
  // Builds the same two fetches for either store, differing in the subscription id alone. The
  // remainders of i pick the odd shapes: no guid, a script link, or no title and date with another
  // language.
  auto rounds = [&](const std::string& sub) {
    std::vector<Json> out;
    for (int round = 0; round < 2; ++round) {
      Json entries = Json::array();
      for (int i = 0; i < 24; ++i) {
        const std::string n = std::to_string(round) + "-" + std::to_string(i);
        // The capital in the host and the tracking parameter make the stored link and its match
        // keys depend on how links are normalised.
        Json e = entry("g" + n, "https://News.example/" + n + "?utm_source=x", "Story " + n);
        e["summary"] = "<p>Tom &amp; Jerry</p> " + n;
        // The markup and the length make the stored content differ from what arrived, which is
        // what the check of the hash key at the end of the test relies on.
        e["content"] = "<b>bold</b> " + std::string(1200, 'x') + n;
        if (i % 5 == 1) e.erase("guid");
        if (i % 5 == 2) e["url"] = "javascript:alert(" + n + ")";
        if (i % 5 == 3) {
          e.erase("published_at");
          e.erase("title");
          e["language"] = "zh-CN";
        }
        // Hits i = 4, 11 and 18. Their remainders by 5 are 4, 1 and 3, so none of these entries is
        // one that was just given a script link.
        if (i % 7 == 4) e["url"] = "https://news.example/shared/";  // the same story twice
        entries.push_back(e);
        // The list thus has 25 items. The 20 that the first fetch examines are entries 0 to 6, the
        // repeat of 6, and 7 to 18, which makes 19 signals. Entry 6 has no guid (6 % 5 is 1), so
        // its repeat must be recognised by other means.
        if (i == 6) entries.push_back(e);  // an item the feed lists twice
      }
      out.push_back(Json{{"subscriptionId", sub}, {"entries", entries}, {"etag", "e"}});
    }
    return out;
  };
  for (const auto& input : rounds(ready_sub)) commit("feed.fetch.commit", input);
  for (const auto& input : rounds(alone_sub))
    ASSERT_TRUE(*alone->with_connection([&](core::Database& db) {
      return db.exec("BEGIN IMMEDIATE") && commit_fetch(db, input) && db.exec("COMMIT");
    }));
  // Turns a result into one text per row, with NULL spelled out so that it differs from an empty
  // text. Each query must use ?1 for the subscription id, which it replaces by S because the two
  // stores gave the feed different ids.
  auto rows = [](SqliteFeedRepository& r, const std::string& sub, const char* query) {
    return *r.with_connection([&](core::Database& db) {
      std::vector<std::string> out;
      auto stmt = *sql::statement(db, query, sub);
      while (*sql::step(stmt)) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(stmt->handle()); ++c)
          row += stmt->column_optional_text(c).value_or("NULL") + "|";
        out.push_back(row);
      }
      return out;
    });
  };
  // The two stores fetch at different moments, so a date that was filled in with the fetch time is
  // compared as 'now'. Group names depend on signal ids and are compared only as present or
  // absent.
  const char* signals =
      "SELECT title, summary, content, url, guid, replace(source_id, ?1, 'S'), source_name,"
      " CASE WHEN published_at = fetched_at THEN 'now' ELSE published_at END, language,"
      " duplicate_group IS NULL, duplicate_count FROM signals ORDER BY title, guid, url";
  const char* keys =
      "SELECT match_type, replace(match_key, ?1, 'S') FROM dedup_index ORDER BY 1, 2";
  // Signal ids differ between the stores as well, so a membership is compared by the signal's
  // title and by whether the signal is its own canonical.
  const char* members =
      "SELECT m.match_type, replace(m.match_key, ?1, 'S'), m.signal_id = m.canonical_signal_id,"
      " s.title FROM dedup_members m JOIN signals s ON s.id = m.signal_id ORDER BY 4, 3";
  for (const char* query : {signals, keys, members}) {
    SCOPED_TRACE(query);
    const auto ready = rows(*repo, ready_sub, query);
    EXPECT_EQ(ready, rows(*alone, alone_sub, query));
    // Two empty lists would be equal and prove nothing.
    EXPECT_FALSE(ready.empty());
  }
  // The first fetch examines 20 entries, one a repeat; the second all 25.
  EXPECT_EQ(count("SELECT COUNT(*) FROM signals"), 19 + 24);
  EXPECT_EQ(count("SELECT COUNT(*) FROM signals WHERE summary LIKE '%<p>%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM signals WHERE id NOT LIKE 'signal-%-4%'"), 0);
  // The hash key is over the content as it came, not as it was stored.
  const std::string raw = "<b>bold</b> " + std::string(1200, 'x') + "1-0";
  // The key joins the hash of the title, the hash of the author and a hash over title, author and
  // content. Entry 0 of the second round is used because it keeps its title and guid.
  const std::string hash_key =
      text_hash("Story 1-0") + "::" + text_hash("a") + "::" + content_hash("Story 1-0", "a", raw);
  EXPECT_EQ(*repo->with_connection([&](core::Database& db) {
    return *sql::scalar_int(db, "SELECT COUNT(*) FROM dedup_index WHERE match_key=?1", hash_key);
  }),
            1);
}

// A fetch commit that fails after it stored some entries, while others wait
// with it: none of its entries stay (no signal, key or membership), and the
// others are committed as if it had never run, their shared story grouped
// among themselves alone.
TEST_F(Repo, AFetchFailingHalfwayAmongOthersLeavesNothingAndTheOthersStand) {
  constexpr int kFeeds = 4;
  std::vector<std::string> subs;
  for (int f = 0; f < kFeeds; ++f)
    subs.push_back(subscribe("http://h" + std::to_string(f) + ".example/"));
  // From here on the store rejects a signal titled "refused", with a message that contains
  // "refused by the test".
  ASSERT_TRUE(testing::refuse_signals_titled_refused(*repo));
  HoldingPermit holding(kFeeds);
  std::vector<JsonResult> results(kFeeds);
  {
    std::vector<std::jthread> threads;
    for (int f = 0; f < kFeeds; ++f)
      threads.emplace_back([&, f] {
        const std::string n = std::to_string(f);
        // The shared story comes first, so by the time feed 0 fails on its second entry it has
        // already stored a signal that could have started or joined the group. Putting the refused
        // entry first would leave nothing to undo.
        Json entries = Json::array({entry("s" + n, "http://shared.example/story", "shared " + n),
                                    entry("o" + n, "http://own.example/" + n,
                                          f == 0 ? std::string("refused") : "own " + n)});
        results[f] = repo->commit("feed.fetch.commit",
                                  Json{{"subscriptionId", subs[f]}, {"entries", entries}}, holding);
      });
  }
  ASSERT_FALSE(results[0]);
  EXPECT_NE(results[0].error().display().find("refused by the test"), std::string::npos);
  for (int f = 1; f < kFeeds; ++f) {
    ASSERT_TRUE(results[f]) << results[f].error();
    EXPECT_EQ((*results[f])["count"], 2);
  }
  const std::string failed = "'" + subs[0] + "'";
  EXPECT_EQ(count(("SELECT COUNT(*) FROM signals WHERE source_id=" + failed).c_str()), 0);
  // A key left behind by the failed feed would make later arrivals of the story join a signal that
  // does not exist.
  EXPECT_EQ(count("SELECT COUNT(*) FROM dedup_index WHERE signal_id NOT IN (SELECT id FROM "
                  "signals)"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dedup_members WHERE canonical_signal_id NOT IN (SELECT "
                  "id FROM signals)"),
            0);
  // Three signals remain and each counts the other two. A trace of feed 0 would show as a count of
  // 3 or as a missing group.
  EXPECT_EQ(count("SELECT COUNT(*) FROM signals WHERE url='http://shared.example/story' AND "
                  "duplicate_count=2 AND duplicate_group IS NOT NULL"),
            kFeeds - 1);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT duplicate_group) FROM signals"), 1);
}

// A batch stores every feed but the one whose rows fail, wherever that one
// stands, and answers each on its own; what it answers as stored is already
// visible to another connection when the batch returns.
TEST_F(Repo, ABatchOfFetchesCommitsAllButTheFailingOneAndAnswersEach) {
  constexpr int kFeeds = 5;
  ASSERT_TRUE(testing::refuse_signals_titled_refused(*repo));
  // A separate connection sees only what has been committed, so a row found here was not merely
  // pending in the repository's transaction. The answer is -1 if the query gives no row, which no
  // expectation accepts.
  const auto other_count = [&](const std::string& query) {
    sqlite3* other = nullptr;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_open((tmp.path() / "feed.sqlite").c_str(), &other), SQLITE_OK);
    EXPECT_EQ(sqlite3_prepare_v2(other, query.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    const std::int64_t n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    sqlite3_close(other);
    return n;
  };
  // The failing feed stands first, in the middle and last. Each place tests something else: feeds
  // after it must go on, and feeds before it must not be undone with it.
  for (const int refused : {0, 2, kFeeds - 1}) {
    SCOPED_TRACE("refused feed " + std::to_string(refused));
    std::vector<std::string> subs;
    std::vector<Json> inputs;
    for (int f = 0; f < kFeeds; ++f) {
      // The position goes into each name, so the three passes share no feed, guid or link and do
      // not form groups with one another.
      const std::string n = std::to_string(refused) + "-" + std::to_string(f);
      subs.push_back(subscribe("http://h" + n + ".example/"));
      // The refused entry comes after others, so the feed has rows to lose.
      inputs.push_back(
          Json{{"subscriptionId", subs.back()},
               {"entries", Json::array({entry("a" + n, "http://shared.example/" + n, "a " + n),
                                        entry("b" + n, "http://own.example/b" + n, "b " + n),
                                        entry("c" + n, "http://own.example/c" + n,
                                              f == refused ? std::string("refused") : "c " + n)})},
               {"nextFetchAt", "2030-01-01T00:00:00.000Z"}});
    }
    // A BatchedCommit holds a pointer to its input, so the inputs vector is complete before the
    // batch is built and must not grow until commit_batch has returned.
    std::vector<BatchedCommit> batch;
    for (const auto& in : inputs)
      batch.push_back({"feed.fetch.commit", &in, repo->prepare("feed.fetch.commit", in)});
    // One of them without its prepare: the store makes it itself.
    batch[1].prepared = nullptr;
    // The permit has already been used by the subscribes and by earlier passes, so the difference
    // is what counts.
    const int effects_before = permit.effects();
    auto results = repo->commit_batch(batch, permit);
    ASSERT_EQ(results.size(), static_cast<std::size_t>(kFeeds));
    EXPECT_EQ(permit.effects() - effects_before, 1) << "one transaction commits the batch";
    for (int f = 0; f < kFeeds; ++f) {
      const std::string rows = "SELECT COUNT(*) FROM signals WHERE source_id='" + subs[f] + "'";
      // The fetch time on the subscription must be undone together with the rows. Otherwise the
      // failing feed would look refreshed although nothing of it was stored.
      const std::string fetched =
          "SELECT COUNT(*) FROM subscriptions WHERE last_fetched_at IS NOT NULL AND id='" +
          subs[f] + "'";
      if (f == refused) {
        ASSERT_FALSE(results[f]);
        EXPECT_NE(results[f].error().display().find("refused by the test"), std::string::npos);
        EXPECT_EQ(other_count(rows), 0);
        EXPECT_EQ(other_count(fetched), 0);
      } else {
        ASSERT_TRUE(results[f]) << results[f].error();
        EXPECT_EQ((*results[f])["count"], 3);
        EXPECT_EQ(other_count(rows), 3);
        EXPECT_EQ(other_count(fetched), 1);
      }
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM dedup_index WHERE signal_id NOT IN (SELECT id FROM "
                  "signals)"),
            0);
}

// A batch under a permit that is no longer valid stores nothing and answers
// every commit with the permit's error.
TEST_F(Repo, ABatchUnderARevokedPermitStoresNothing) {
  // The subscription is made before the permit is limited, because its own commit asks the same
  // permit.
  const std::string sub = subscribe("http://h.example/");
  const Json in{{"subscriptionId", sub},
                {"entries", Json::array({entry("g", "http://own.example/g", "g")})}};
  const std::vector<BatchedCommit> batch{{"feed.fetch.commit", &in, nullptr},
                                         {"feed.fetch.commit", &in, nullptr}};
  permit.revoke_after(1);  // the check before the lock passes, the one at COMMIT fails
  auto results = repo->commit_batch(batch, permit);
  ASSERT_EQ(results.size(), 2u);
  // One failed commit of the transaction must be reported in both slots, not just in the first.
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "feed_generation_unavailable");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM signals"), 0);
}

// Refresh markers committed as a batch go without the sync, as one alone
// does, and the commits after them are synced again.
TEST_F(Repo, ABatchOfRefreshMarkersLeavesLaterCommitsSynced) {
  const std::vector<std::string> subs{subscribe("http://a.example/"),
                                      subscribe("http://b.example/")};
  std::vector<Json> inputs;
  for (const auto& sub : subs)
    inputs.push_back(Json{{"subscriptionId", sub}, {"nextFetchAt", "2030-01-01T00:00:00.000Z"}});
  // A begin sends no entries: it puts a marker and the next fetch time on the feed's cursor, which
  // the query below looks for.
  const std::vector<BatchedCommit> batch{{"feed.fetch.begin", &inputs[0], nullptr},
                                         {"feed.fetch.begin", &inputs[1], nullptr}};
  auto results = repo->commit_batch(batch, permit);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM fetch_cursors WHERE last_error='__OSTREL_REFRESH_OWNER__' "
                  "AND next_fetch_at='2030-01-01T00:00:00.000Z'"),
            2);
  // 2 is SQLite's FULL. The setting belongs to the connection, so if it were left lowered after
  // the batch, later commits could be lost in a power failure.
  EXPECT_EQ(count("PRAGMA synchronous"), 2);
}

// The log past its threshold is checkpointed once the store is quiet, by
// the repository's own thread; past the cap, inside the commit at once. The
// next commit after a checkpoint starts the log again from its beginning.
TEST(RepoCheckpoint, TheLogIsCheckpointedWhenQuietAndAtTheCapAtOnce) {
  struct Case {
    const char* name;
    CheckpointPolicy policy;
    bool at_once;
  };
  // Each policy leaves only one way to a checkpoint. In the first the cap of 1 << 30 is out of
  // reach and 20 ms of quiet are enough; in the second the quiet time is an hour, so nothing but
  // the cap of 16 can act during the test.
  for (const Case c : {Case{"quiet", {8, 1 << 30, std::chrono::milliseconds(20)}, false},
                       Case{"cap", {8, 16, std::chrono::hours(1)}, true}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    TestPermit permit;
    auto opened = SqliteFeedRepository::open(tmp.path(), c.policy);
    ASSERT_TRUE(opened) << opened.error();
    auto& repo = **opened;
    const std::string sub = (*repo.commit(
        "feed.subscription.create",
        Json{{"input", {{"title", "S"}, {"url", "https://h.example/feed"}}}}, permit))["id"];
    // Taken after the create and before the large fetch, so the difference below belongs to the
    // fetch.
    const int before = repo.checkpoints();
    Json entries = Json::array();
    for (int i = 0; i < 50; ++i)
      entries.push_back(Json{{"guid", "g" + std::to_string(i)},
                             {"title", "T" + std::to_string(i)},
                             {"content", std::string(2000, 'x')}});
    // A first fetch keeps 20 entries: more than 16 pages of log.
    ASSERT_TRUE(repo.commit("feed.fetch.commit",
                            Json{{"subscriptionId", sub}, {"entries", entries}}, permit));
    if (c.at_once) {
      // Read directly after the commit returned, without waiting, since the checkpoint must have
      // happened inside it.
      EXPECT_EQ(repo.checkpoints(), before + 1);
    } else {
      // The repository's thread works on its own time, so the test polls. The 30 seconds only
      // bound a hang; the loop ends as soon as the number changes.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (repo.checkpoints() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(repo.checkpoints(), before + 1);
    }
    // A small write, to see where it lands: after a complete checkpoint it starts the log over,
    // while otherwise it would be appended to the frames of the large fetch.
    ASSERT_TRUE(repo.commit("feed.subscription.update",
                            Json{{"id", sub}, {"patch", {{"title", "S2"}}}}, permit));
    // Frames in the log (the second column).
    const auto log = *repo.with_connection([](core::Database& db) -> std::int64_t {
      auto stmt = sql::statement(db, "PRAGMA wal_checkpoint(PASSIVE)");
      if (!stmt || !sql::step(*stmt).value_or(false)) return -1;
      return (*stmt)->column_int64(1);
    });
    EXPECT_GE(log, 0);
    EXPECT_LT(log, 8);
  }
}

// The counts a refresh keeps from one fetch commit to the next, the
// canonical's membership written only when it changes and the joining
// signal's one write must leave, at every commit, what registering one
// entry at a time and recounting its group at each join leaves: the same
// signals, groups, counts, memberships and keys, and a new revision on the
// same signals. The oracle stores the same fetches without the repository's
// commit path, each step in one transaction. Stories arrive in several
// orders, groups span commits, one feed lists a story twice, members go
// through the feed's own delete and through another connection, and a
// refused group commits nothing.
TEST_F(Repo, KeptDuplicateCountsLeaveWhatAJoinAtATimeLeaves) {
  // The oracle gets the same fetches and deletes as the tested store, but its fetches go through
  // commit_fetch, so the counts kept between commits play no part in them.
  TempDir oracle_dir;
  auto oracle = std::move(*SqliteFeedRepository::open(oracle_dir.path()));
  constexpr int kFeeds = 4;
  std::vector<std::string> subs, oracle_subs;
  for (int f = 0; f < kFeeds; ++f) {
    const std::string url = "http://s" + std::to_string(f) + ".example/";
    subs.push_back(subscribe(url));
    oracle_subs.push_back(
        (*oracle->commit("feed.subscription.create",
                         Json{{"input", {{"title", " T "}, {"url", url}}}}, permit))["id"]);
  }
  // One fetch: (feed, stories); each entry's title names its step, feed and
  // story, so rows of the two stores compare by title.
  struct Fetch {
    int feed;
    std::vector<std::string> stories;
  };
  int step_no = 0;
  auto input_of = [&](const Fetch& f, const std::vector<std::string>& ids) {
    Json entries = Json::array();
    for (std::size_t i = 0; i < f.stories.size(); ++i) {
      const std::string t = std::to_string(step_no) + "-" + std::to_string(f.feed) + "-" +
                            f.stories[i] + std::to_string(i);
      entries.push_back(entry("g" + t, "https://news.example/" + f.stories[i], "T" + t));
    }
    return Json{{"subscriptionId", ids[f.feed]}, {"entries", entries}};
  };
  // Each statement runs on a connection of its own, as another process's
  // would: through the repository's own connection it would drop what the
  // repository keeps. Rows come back with the feeds' ids as S0, S1, ...
  auto run = [&](const std::filesystem::path& dir, const std::vector<std::string>& ids,
                 const char* query, const std::string& bound = "") {
    std::vector<std::string> out;
    sqlite3* other = nullptr;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_open((dir / "feed.sqlite").c_str(), &other), SQLITE_OK);
    // Waits for a lock for up to 60 seconds instead of failing at once if the repository is
    // writing or checkpointing.
    sqlite3_busy_timeout(other, 60'000);
    // SQLite keeps foreign keys per connection and they are off by default in a usual build, so a
    // new connection has to ask for them.
    sqlite3_exec(other, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
    EXPECT_EQ(sqlite3_prepare_v2(other, query, -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(other);
    if (!bound.empty()) sqlite3_bind_text(stmt, 1, bound.c_str(), -1, SQLITE_TRANSIENT);
    // The last result is kept, because leaving the loop may mean the end of the rows or an error;
    // only SQLITE_DONE is accepted below.
    int stepped = SQLITE_ROW;
    while ((stepped = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const auto* text = sqlite3_column_text(stmt, c);
        row += (text ? reinterpret_cast<const char*>(text) : "NULL") + std::string("|");
      }
      // The ids differ between the stores, and match keys may contain them, so they are replaced
      // wherever they occur in the row.
      for (int f = 0; f < kFeeds; ++f)
        for (auto at = row.find(ids[f]); at != std::string::npos; at = row.find(ids[f]))
          row.replace(at, ids[f].size(), "S" + std::to_string(f));
      out.push_back(row);
    }
    EXPECT_EQ(stepped, SQLITE_DONE) << sqlite3_errmsg(other);
    sqlite3_finalize(stmt);
    sqlite3_close(other);
    return out;
  };
  // A group is named "dg-" plus its canonical's id, which differs between the stores. The subquery
  // finds that canonical and compares its title instead.
  const char* signals =
      "SELECT s.title, s.source_id, (SELECT c.title FROM signals c WHERE 'dg-' || c.id = "
      "s.duplicate_group), s.duplicate_group IS NULL, s.duplicate_count FROM signals s ORDER BY 1";
  // The left join keeps memberships whose canonical is gone; they show up as NULL and are not
  // silently left out.
  const char* members =
      "SELECT s.title, c.title, m.duplicate_group = 'dg-' || c.id, m.match_type, m.match_key "
      "FROM dedup_members m JOIN signals s ON s.id = m.signal_id LEFT JOIN signals c ON c.id = "
      "m.canonical_signal_id ORDER BY 1";
  const char* keys =
      "SELECT s.title, i.match_type, i.match_key, i.canonical_signal_id = i.signal_id FROM "
      "dedup_index i JOIN signals s ON s.id = i.signal_id ORDER BY 1, 2";
  const char* revisions =
      "SELECT s.title, v.revision FROM signals s JOIN feed_signal_versions v ON v.signal_id = s.id "
      "ORDER BY 1";
  // Revisions are compared within a store, from one step to the next. Across the stores only the
  // set of titles that got a new one has to agree.
  std::map<std::string, std::string> last_revision, oracle_last_revision;
  // The titles whose revision is new since the last look.
  auto renewed = [&](const std::filesystem::path& dir, const std::vector<std::string>& ids,
                     std::map<std::string, std::string>& last) {
    std::set<std::string> out;
    for (const auto& row : run(dir, ids, revisions)) {
      const auto bar = row.find('|');
      const std::string title = row.substr(0, bar), revision = row.substr(bar + 1);
      // A title not met before has an empty entry in the map, so a newly stored signal counts as
      // renewed. The map is updated in the same pass, so this must run exactly once per step for
      // each store.
      if (last[title] != revision) out.insert(title);
      last[title] = revision;
    }
    return out;
  };
  auto id_of = [&](const std::filesystem::path& dir, const std::string& title) {
    const auto found = run(dir, subs, "SELECT id FROM signals WHERE title=?1", title);
    // run() ends each column with a bar, which is cut off here to get the bare id. An empty result
    // means there is no such signal.
    return found.empty() ? std::string() : found.front().substr(0, found.front().size() - 1);
  };
  // A member removed by another process, without the feed's own delete.
  auto remove_through_other_connection = [&](const std::filesystem::path& dir,
                                             const std::string& title) {
    const std::string id = id_of(dir, title);
    ASSERT_FALSE(id.empty()) << title;
    // Keys and memberships go before the signal they refer to. The second statement also drops the
    // memberships of others in a group whose canonical this signal was.
    for (const char* text : {"DELETE FROM dedup_index WHERE signal_id=?1",
                             "DELETE FROM dedup_members WHERE signal_id=?1 OR "
                             "canonical_signal_id=?1",
                             "DELETE FROM signals WHERE id=?1"})
      run(dir, subs, text, id);
  };

  enum class Kind { fetches, refused, remove, remove_elsewhere };
  struct Step {
    Kind kind;
    std::vector<Fetch> fetches;  // run together in one group of commits
    std::string title;           // of the signal to remove
  };
  // Removal titles follow from the list: "T2-1-x1" is step 2, feed 1, story x in second place, so
  // inserting a step means renaming the later ones. Feeds that fetch together in threads have no
  // fixed order. They may share only a story whose canonical is already stored, as y is in step 9;
  // otherwise the canonical would depend on which thread came first.
  const std::vector<Step> steps = {
      {Kind::fetches, {{0, {"x", "y"}}}, ""},
      {Kind::fetches, {{1, {"y", "x", "z"}}}, ""},
      // Two feeds at once; the first lists story z twice: two joins of
      // one group in one commit.
      {Kind::fetches, {{2, {"z", "x", "z"}}, {3, {"w", "y"}}}, ""},
      {Kind::remove, {}, "T2-1-x1"},
      {Kind::fetches, {{3, {"x"}}}, ""},
      {Kind::remove_elsewhere, {}, "T3-2-x1"},
      {Kind::fetches, {{0, {"z", "w", "x"}}}, ""},
      {Kind::refused, {{1, {"y", "w"}}, {2, {"y"}}}, ""},
      {Kind::fetches, {{1, {"y", "w"}}, {2, {"v", "y"}}}, ""},
      {Kind::remove, {}, "T1-0-x0"},  // the canonical of x
      {Kind::fetches, {{0, {"x", "v"}}}, ""},
  };
  for (const Step& step : steps) {
    ++step_no;
    SCOPED_TRACE("step " + std::to_string(step_no));
    switch (step.kind) {
      case Kind::fetches:
      case Kind::refused: {
        // Told to expect as many callers as the step has fetches, so those fetches gather and are
        // committed as a group.
        HoldingPermit holding(static_cast<int>(step.fetches.size()));
        if (step.kind == Kind::refused) holding.refuse();
        std::vector<JsonResult> results(step.fetches.size());
        {
          std::vector<std::jthread> threads;
          for (std::size_t i = 0; i < step.fetches.size(); ++i)
            threads.emplace_back([&, i] {
              results[i] =
                  repo->commit("feed.fetch.commit", input_of(step.fetches[i], subs), holding);
            });
        }
        for (const auto& result : results)
          EXPECT_EQ(result.has_value(), step.kind == Kind::fetches);
        // The oracle is not given a refused step at all, so the comparisons below demand that the
        // tested store is unchanged and that no revision was renewed.
        if (step.kind == Kind::refused) break;
        ASSERT_TRUE(*oracle->with_connection([&](core::Database& db) {
          if (!db.exec("BEGIN IMMEDIATE")) return false;
          // The fetches of a step share one transaction here too, in the order listed.
          for (const Fetch& f : step.fetches)
            if (!commit_fetch(db, input_of(f, oracle_subs))) return false;
          return db.exec("COMMIT").has_value();
        }));
        break;
      }
      case Kind::remove:
        EXPECT_EQ(commit("feed.signal.delete",
                         Json{{"signalIds", {id_of(tmp.path(), step.title)}}})["deleted"],
                  1);
        ASSERT_TRUE(oracle->commit("feed.signal.delete",
                                   Json{{"signalIds", {id_of(oracle_dir.path(), step.title)}}},
                                   permit));
        break;
      case Kind::remove_elsewhere:
        remove_through_other_connection(tmp.path(), step.title);
        remove_through_other_connection(oracle_dir.path(), step.title);
        break;
    }
    // Compared after each step, not just at the end, so a wrong count is caught at the step that
    // caused it and before a later one can cover it up.
    for (const char* query : {signals, members, keys}) {
      SCOPED_TRACE(query);
      EXPECT_EQ(run(tmp.path(), subs, query), run(oracle_dir.path(), oracle_subs, query));
    }
    EXPECT_EQ(renewed(tmp.path(), subs, last_revision),
              renewed(oracle_dir.path(), oracle_subs, oracle_last_revision));
  }
  // The steps did form groups of several members in both.
  EXPECT_GE(count("SELECT MAX(duplicate_count) FROM signals"), 3);
}

TEST_F(Repo, DuplicatesAcrossSubscriptionsFormOneGroup) {
  const auto a = subscribe("http://a.example/"), b = subscribe("http://b.example/"),
             c = subscribe("http://c.example/");
  // Three spellings of one link: with a tracking parameter, with a capital host and with a closing
  // slash. Titles and guids all differ, so the normalised link is all that can bring them
  // together.
  fetch(a, Json::array({entry("ga", "https://news.example/story?utm_source=rss", "Story")}));
  fetch(b, Json::array({entry("gb", "https://NEWS.example/story", "Story again")}));
  fetch(c, Json::array({entry("gc", "https://news.example/story/", "Third")}));
  auto stats = *repo->read("feed.dedup.stats", Json::object());
  EXPECT_EQ(stats["totalSignals"], 3);
  EXPECT_EQ(stats["duplicateGroups"], 1);
  // The canonical is included, so one group of three gives 3 and not 2.
  EXPECT_EQ(stats["deduplicatedSignals"], 3);
  // duplicate_count is the number of other members, hence 2 for each of three signals, the
  // canonical included.
  EXPECT_EQ(count("SELECT MIN(duplicate_count) FROM signals"), 2);
  const auto first = *repo->with_connection([&](core::Database& db) {
    return sql::scalar_text(db, "SELECT id FROM signals WHERE source_id=?1", a)->value_or("");
  });
  auto group = *repo->read("feed.dedup.group", Json{{"signalId", first}});
  EXPECT_EQ(group["groupId"], "dg-" + first);
  EXPECT_EQ(group["canonicalId"], first);
  EXPECT_EQ(group["matchReason"], "url");
  EXPECT_EQ(group["members"].size(), 3u);
  auto listed = *repo->read("feed.signal.list", Json{{"view", "all"}});
  // The general list shows a group as one item. Filtering by a source, as the next read does,
  // still brings up that source's own member although it is not the canonical.
  EXPECT_EQ(listed["items"].size(), 1u);
  auto by_source = *repo->read("feed.signal.list", Json{{"view", "all"}, {"sourceId", b}});
  ASSERT_EQ(by_source["items"].size(), 1u);
  EXPECT_EQ(by_source["items"][0]["isCanonical"], false);
  EXPECT_FALSE(by_source["items"][0].contains("revisitAt"));

  // Deleting one of three leaves a group of two; deleting another leaves
  // one item, which is then no duplicate of anything.
  const auto of = [&](const std::string& source) {
    return *repo->with_connection([&](core::Database& db) {
      return sql::scalar_text(db, "SELECT id FROM signals WHERE source_id=?1", source)
          ->value_or("");
    });
  };
  const std::string second = of(b), third = of(c);
  // The unknown id is passed over and is not an error; the answer counts what was really deleted.
  EXPECT_EQ(commit("feed.signal.delete", Json{{"signalIds", {second, "sig-none"}}})["deleted"], 1);
  EXPECT_EQ((*repo->read("feed.dedup.group", Json{{"signalId", third}}))["members"].size(), 2u);
  EXPECT_EQ((*repo->read("feed.dedup.check", Json{{"signalId", third}}))["duplicate"], true);
  // Deletes the canonical itself, the hardest case: the one member left must lose its group, its
  // count and its membership row, not point at a signal that is gone.
  EXPECT_EQ(commit("feed.signal.delete", Json{{"signalIds", {first}}})["deleted"], 1);
  EXPECT_TRUE(repo->read("feed.dedup.group", Json{{"signalId", third}})->is_null());
  EXPECT_EQ((*repo->read("feed.dedup.check", Json{{"signalId", third}}))["duplicate"], false);
  stats = *repo->read("feed.dedup.stats", Json::object());
  EXPECT_EQ(stats, (Json{{"totalSignals", 1},
                         {"uniqueSignals", 1},
                         {"duplicateGroups", 0},
                         {"deduplicatedSignals", 0}}));
  EXPECT_EQ(count("SELECT duplicate_count FROM signals"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dedup_members"), 0);
  listed = *repo->read("feed.signal.list", Json{{"view", "all"}});
  ASSERT_EQ(listed["items"].size(), 1u);
  EXPECT_EQ(listed["items"][0]["duplicateGroup"], Json());
}

// Registration stores a canonical signal's keys as one row each, with ids
// in key order; a key already present and the keys of a signal that joins a
// group are left out, whether the duplicate is in the same batch or in a
// later feed's.
TEST_F(Repo, EachKeyIsIndexedOnceForTheSignalThatFirstHadIt) {
  const auto a = subscribe("http://a.example/"), b = subscribe("http://b.example/");
  // A first signal each, so the fetches below examine every entry.
  fetch(a, Json::array({entry("seed", "", "Seed a")}));
  fetch(b, Json::array({entry("seed", "", "Seed b")}));
  (void)repo->with_connection([](core::Database& db) { (void)db.exec("DELETE FROM dedup_index"); });
  // canonical says whether the entry should own key rows; the others join a group or are skipped.
  struct Case {
    const char* sub;
    const char* guid;
    const char* url;
    const char* title;
    bool canonical;
  };
  const Case cases[] = {
      {"a", "g1", "https://news.example/1", "One", true},                 // four keys
      {"a", "", "https://news.example/2", "Two", true},                   // no guid: three
      {"a", "g3", "javascript:void(3)", "Three", true},                   // no url: two
      {"a", "", "", "Four", true},                                        // the hash alone
      {"a", "g5", "https://news.example/1?utm_source=x", "Five", false},  // batch dup
      {"a", "g1", "https://news.example/other", "One again", false},      // listed twice: skipped
      {"b", "g1", "https://NEWS.example/1/", "One elsewhere", false},     // other feed's dup
      {"b", "g8", "https://news.example/8", "Eight", true},
  };
  Json batches[2] = {Json::array(), Json::array()};
  // The comparison gives 0 or 1 and so picks the batch of feed a or feed b.
  for (const auto& c : cases) batches[c.sub[0] == 'b'].push_back(entry(c.guid, c.url, c.title));
  fetch(a, batches[0]);
  fetch(b, batches[1]);

  std::vector<std::tuple<std::string, std::string, std::string>> expected;  // signal, type, key
  for (const auto& c : cases) {
    if (!c.canonical) continue;
    const std::string sub = c.sub[0] == 'b' ? b : a;
    // Follows the store's rule that a link which is not http(s) is dropped, so the "javascript:"
    // case is expected to have keys without a link.
    const std::string url = std::string(c.url).starts_with("https:") ? c.url : "";
    const auto id = *repo->with_connection([&](core::Database& db) {
      return sql::scalar_text(db, "SELECT id FROM signals WHERE source_id=?1 AND title=?2", sub,
                              std::string(c.title))
          ->value_or("");
    });
    // The expected keys come from the domain function, fed with the author and content that
    // entry() would produce.
    const auto keys = build_match_keys(
        DedupInput{url, sub, c.title, "a", std::string("c ") + c.title,
                   *c.guid ? std::optional<std::string>(c.guid) : std::nullopt, std::nullopt});
    for (const auto& [level, key] : keys)
      expected.emplace_back(id, std::string(match_type_text(level)), key);
  }
  // Ids sort as they were made, so this order is the order of registration.
  const auto stored = *repo->with_connection([](core::Database& db) {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    auto stmt = *sql::statement(
        db,
        "SELECT signal_id, match_type, match_key, canonical_signal_id = signal_id FROM "
        "dedup_index ORDER BY id");
    while (*sql::step(stmt)) {
      // A stored key must belong to a signal that is its own canonical, since a signal that joins
      // a group adds no keys.
      EXPECT_EQ(stmt->column_int64(3), 1);
      out.emplace_back(stmt->column_text(0), stmt->column_text(1), stmt->column_text(2));
    }
    return out;
  });
  // A stable sort by signal id alone: it brings both lists into the same order of signals but
  // keeps the order of keys within a signal, which is part of what is tested.
  auto by_signal = [](auto rows) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& x, const auto& y) { return std::get<0>(x) < std::get<0>(y); });
    return rows;
  };
  EXPECT_EQ(by_signal(stored), by_signal(expected));
  // The keys of One, Two, Three, Four and Eight, 14 in all.
  EXPECT_EQ(stored.size(), 4u + 3u + 2u + 1u + 4u);
  // The two duplicates joined the first story's group.
  EXPECT_EQ(count("SELECT COUNT(*) FROM signals WHERE duplicate_group IS NOT NULL"), 3);
  // The two seeds and seven of the eight cases; the second item with guid g1 in feed a is taken as
  // already known.
  EXPECT_EQ(count("SELECT COUNT(*) FROM signals"), 2 + 7);
}

// More keys than one statement registers, one of them twice: every distinct
// (type, key) is stored once, in the order given.
TEST_F(Repo, RegistrationStoresEveryKeyOfALongListOnce) {
  const auto sub = subscribe("http://a.example/");
  fetch(sub, Json::array({entry("g", "https://news.example/x", "X")}));
  // The two entries for k1 share the type as well. k6 has the same type but another key, so it
  // must be kept.
  const MatchKeys keys = {{DedupMatchType::Guid, "k1"},
                          {DedupMatchType::Doi, "k2"},
                          {DedupMatchType::CanonicalUrl, "k3"},
                          {DedupMatchType::SourceUrl, "k4"},
                          {DedupMatchType::TitleAuthorHash, "k5"},
                          {DedupMatchType::Guid, "k6"},
                          {DedupMatchType::Guid, "k1"}};
  const auto rows = *repo->with_connection([&](core::Database& db) {
    const auto id = *sql::scalar_text(db, "SELECT id FROM signals");
    (void)db.exec("DELETE FROM dedup_index");
    // Called directly on a signal that already exists, with the index emptied first. The outcome
    // must not be a duplicate, even though the list repeats one of its own keys.
    auto outcome = check_and_register(db, id.value_or(""), keys);
    EXPECT_TRUE(outcome && !outcome->duplicate);
    std::vector<std::string> out;
    auto stmt = *sql::statement(db,
                                "SELECT match_type || ':' || match_key FROM dedup_index "
                                "WHERE signal_id = ?1 ORDER BY id",
                                id.value_or(""));
    while (*sql::step(stmt)) out.push_back(stmt->column_text(0));
    return out;
  });
  // The repeated key stays at its first place, and sorting by row id shows the rows were inserted
  // in list order.
  EXPECT_EQ(rows, (std::vector<std::string>{"guid:k1", "doi:k2", "canonical_url:k3",
                                            "source_url:k4", "title_author_hash:k5", "guid:k6"}));
}

// A refresh that brings nothing new finds each entry through the
// (source_id, guid) index: the work per entry stays flat as the feed's
// stored signals grow, where a walk over them grew with their number.
TEST_F(Repo, KnownEntriesAreFoundWithoutWalkingTheFeedsSignals) {
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name='idx_signals_source_guid'"), 1);
  // The feed's name contains n, so both sizes live in the same store without sharing entries.
  auto per_entry = [&](int n) {
    const std::string name = "grow" + std::to_string(n);
    const auto sub = feed_with_signals(name, n);
    const Json entries = numbered_entries(name, n);
    const double steps = steps_of([&] { EXPECT_EQ(fetch(sub, entries)["count"], 0); });
    return steps / n;
  };
  // The feed grows eightfold. A walk over its signals would make the work per entry grow by about
  // as much, far beyond the 1.5 allowed; the margin leaves room for deeper index trees.
  const double small = per_entry(100), large = per_entry(800);
  EXPECT_LT(large, small * 1.5) << "steps per known entry: " << small << " at 100, " << large
                                << " at 800";
}

// Joining a duplicate group counts and updates the group through its
// membership rows: the work does not grow with the signals outside it.
TEST_F(Repo, JoiningAGroupDoesNotPassOverEverySignal) {
  // Builds a number of unrelated signals first, then measures ten joins. Dividing by the ten gives
  // the work per join beside that many outsiders.
  auto per_duplicate = [&](int unrelated) {
    const std::string tag = std::to_string(unrelated);
    const auto filler = subscribe("https://filler" + tag + ".example/");
    fetch(filler, Json::array({entry("seed", "https://f.example/seed" + tag, "seed")}));
    Json entries = Json::array();
    for (int i = 0; i < unrelated; ++i) {
      const std::string k = tag + "-" + std::to_string(i);
      entries.push_back(entry("f" + k, "https://f.example/" + k, "Filler " + k));
    }
    fetch(filler, entries);
    const auto a = subscribe("https://a" + tag + ".example/"),
               b = subscribe("https://b" + tag + ".example/");
    // Ten stories stay below the first-fetch limit of 20, so feeds a and b need no seed.
    Json originals = Json::array(), copies = Json::array();
    for (int i = 0; i < 10; ++i) {
      const std::string k = tag + "-" + std::to_string(i);
      originals.push_back(entry("a" + k, "https://story.example/" + k, "Story " + k));
      copies.push_back(entry("b" + k, "https://story.example/" + k, "Story " + k));
    }
    fetch(a, originals);
    // Only the copies are measured. The originals are already stored, so each of the ten joins a
    // group with one member.
    const double steps = steps_of([&] { EXPECT_EQ(fetch(b, copies)["count"], 10); });
    return steps / 10;
  };
  const double small = per_duplicate(100), large = per_duplicate(1600);
  EXPECT_LT(large, small * 1.5) << "steps per duplicate: " << small << " beside 100, " << large
                                << " beside 1600";
  // Each story is held by exactly two feeds, so every grouped signal counts one other.
  EXPECT_EQ(count("SELECT COUNT(*) FROM signals WHERE duplicate_group IS NOT NULL AND "
                  "duplicate_count != 1"),
            0);
}

// A refresh of a feed whose count of signals was taken by an earlier
// refresh adds what it inserted to that count rather than counting the
// feed's signals again: its work stays flat as the feed grows.
TEST_F(Repo, ARefreshDoesNotRecountTheFeedsSignals) {
  auto steps_of_one_entry = [&](int n) {
    const std::string tag = std::to_string(n);
    const auto sub = feed_with_signals("count" + tag, n);
    // Set once, before the refresh that counts: setting it through the
    // connection would drop what the repository keeps.
    std::int64_t steps = 0;
    (void)repo->with_connection([&](core::Database& db) {
      // The handler stays in place over both refreshes and has to be removed before the lambda
      // returns, because it writes to the local counter.
      sqlite3_progress_handler(
          db.handle(), 10,
          [](void* counted) {
            ++*static_cast<std::int64_t*>(counted);
            return 0;
          },
          &steps);
    });
    const auto one_more = [&](const std::string& k) {
      EXPECT_EQ(
          fetch(sub, Json::array({entry("n" + k, "https://c.example/n" + k, "N " + k)}))["count"],
          1);
    };
    // Does the full count and leaves it with the repository; its own work is thrown away by the
    // reset that follows.
    one_more(tag + "-first");
    steps = 0;
    one_more(tag + "-second");
    // Copied before the connection is used again, so that later statements cannot add to it.
    const std::int64_t measured = steps;
    (void)repo->with_connection(
        [&](core::Database& db) { sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr); });
    // The seed, the n numbered entries and the two single ones: 103 for n = 100. This shows that
    // adding to the kept count also gives the right number.
    EXPECT_EQ(count(("SELECT signal_count FROM subscriptions WHERE id='" + sub + "'").c_str()),
              n + 3);
    return static_cast<double>(measured);
  };
  const double small = steps_of_one_entry(100), large = steps_of_one_entry(1600);
  EXPECT_LT(large, small * 1.5) << "steps of a one-entry refresh: " << small << " at 100, " << large
                                << " at 1600";
}

// The signal count a fetch stores is the feed's signals that are not
// expired, whatever came between two refreshes: a delete through the store,
// a change through this connection or another, a refused commit, a commit
// that failed halfway, two commits of one feed in one batch.
TEST_F(Repo, TheStoredSignalCountIsTheFeedsSignalsNotExpired) {
  const auto a = subscribe("https://a.example/feed"), b = subscribe("https://b.example/feed");
  // Shared by the calls of entries(), so no guid or link comes twice and every entry is new;
  // expected totals can simply be added up.
  int made = 0;
  auto entries = [&](int n, const std::string& title = "") {
    Json out = Json::array();
    for (int i = 0; i < n; ++i, ++made) {
      const std::string k = std::to_string(made);
      out.push_back(entry("g" + k, "https://e.example/" + k, title.empty() ? "T " + k : title));
    }
    return out;
  };
  auto input = [](const std::string& sub, Json list) {
    return Json{{"subscriptionId", sub}, {"entries", std::move(list)}};
  };
  // Skips expired signals, so that deleting or expiring the one it returns really changes the
  // count. The feed must have one left, as the result is dereferenced unchecked.
  auto one_signal_of = [&](const std::string& sub) {
    return *repo->with_connection([&](core::Database& db) {
      return **sql::scalar_text(
          db, "SELECT id FROM signals WHERE source_id=?1 AND status!='expired' LIMIT 1", sub);
    });
  };
  // Takes the inputs by value and keeps them until commit_batch has returned, because the commits
  // hold pointers to them.
  auto batch = [&](std::vector<Json> inputs, const EffectPermit& with) {
    std::vector<BatchedCommit> commits;
    for (const auto& in : inputs) commits.push_back(BatchedCommit{"feed.fetch.commit", &in, {}});
    return repo->commit_batch(commits, with);
  };
  // Changes rows behind the repository's back, as another process would. Nothing in its own code
  // path announces this, so a kept count would be wrong unless the outside change is noticed.
  auto in_other_connection = [&](const std::string& text) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((tmp.path() / "feed.sqlite").c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 60'000);
    EXPECT_EQ(sqlite3_exec(other, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(other);
    sqlite3_close(other);
  };
  ASSERT_TRUE(testing::refuse_signals_titled_refused(*repo));
  // One entry each uses up the limited first fetch before the steps begin.
  fetch(a, entries(1));
  fetch(b, entries(1));
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"refreshes",
       [&] {
         fetch(a, entries(5));
         fetch(b, entries(2));
       }},
      {"a delete through the store",
       [&] {
         commit("feed.signal.delete", Json{{"signalIds", {one_signal_of(a)}}});
       }},
      {"an expiry through this connection",
       [&] {
         const std::string id = one_signal_of(a);
         (void)repo->with_connection([&](core::Database& db) {
           (void)sql::execute(db, "UPDATE signals SET status='expired' WHERE id=?1", id);
         });
       }},
      {"an expiry through another connection",
       [&] {
         in_other_connection("UPDATE signals SET status='expired' WHERE id='" + one_signal_of(b) +
                             "'");
       }},
      {"two commits of one feed in one batch",
       [&] {
         // Feed a appears twice with b in between. Its second commit has to build on the count
         // after the first, 3 and then 2 more, although neither is committed yet.
         for (const auto& r :
              batch({input(a, entries(3)), input(b, entries(1)), input(a, entries(2))}, permit))
           EXPECT_TRUE(r);
       }},
      {"a refused batch",
       [&] {
         TestPermit lapsing;
         // The permit fails at the commit, after the entries were counted. If the additions stayed
         // in the kept count, the next refresh would store 4 too many for each feed.
         lapsing.revoke_after(1);
         for (const auto& r : batch({input(a, entries(4)), input(b, entries(4))}, lapsing))
           EXPECT_FALSE(r);
       }},
      {"a batch with a commit failing halfway",
       [&] {
         // The middle commit is undone while its neighbours stand, so b's count must go back and
         // a's must take in both 2 and 1.
         auto results = batch(
             {input(a, entries(2)), input(b, entries(2, "refused")), input(a, entries(1))}, permit);
         EXPECT_TRUE(results[0] && results[2]);
         EXPECT_FALSE(results[1]);
       }},
      {"refreshes after",
       [&] {
         fetch(a, entries(2));
         fetch(b, entries(1));
       }},
  };
  for (const auto& [what, step] : steps) {
    SCOPED_TRACE(what);
    step();
    // An empty fetch stores the count too.
    fetch(a, Json::array());
    fetch(b, Json::array());
    // Recounts in SQL and compares with the stored number. This query runs through the connection
    // and drops the kept counts, so each step has to refresh first and check after.
    EXPECT_EQ(count("SELECT COUNT(*) FROM subscriptions WHERE signal_count != (SELECT COUNT(*) "
                    "FROM signals WHERE source_id=subscriptions.id AND status!='expired')"),
              0);
  }
  // a: 1 + 5, one deleted and one expired, 3 + 2, 2 + 1, 2; b: 1 + 2, one
  // expired, 1, 1.
  EXPECT_EQ(count(("SELECT signal_count FROM subscriptions WHERE id='" + a + "'").c_str()), 14);
  EXPECT_EQ(count(("SELECT signal_count FROM subscriptions WHERE id='" + b + "'").c_str()), 4);
}

TEST_F(Repo, TriageUndoAndRevisionChecks) {
  const auto sub = subscribe("http://a.example/");
  fetch(sub, Json::array({entry("g1", "http://x/1", "one"), entry("g2", "http://x/2", "two")}));
  // Sorted by title, so ids[0] is "one" and ids[1] is "two" in the rest of the test.
  auto ids = *repo->with_connection([](core::Database& db) {
    std::vector<std::string> out;
    auto st = *db.prepare("SELECT id FROM signals ORDER BY title");
    while (*st.step()) out.push_back(st.column_text(0));
    return out;
  });
  auto saved = commit("feed.triage.apply", Json{{"signalId", ids[0]}, {"action", "save"}});
  EXPECT_EQ(saved["newStatus"], "saved");
  EXPECT_EQ(commit_error("feed.triage.apply", Json{{"signalId", ids[0]}, {"action", "dismiss"}}),
            FeedError::code("illegal state transition: saved \u2192 dismiss"));
  EXPECT_EQ(commit_error("feed.triage.apply", Json{{"signalId", ids[0]}, {"action", "nope"}}),
            FeedError::code("feed_triage_invalid"));
  EXPECT_EQ(commit_error(
                "feed.triage.apply",
                Json{{"signalId", ids[0]}, {"action", "restore"}, {"expectedRevision", "stale"}}),
            FeedError::code("feed_agent_source_changed"));
  // Three ids but a total of 1: the first is already saved and may not be dismissed, and the third
  // does not exist. A batch leaves such signals out where the single call would report an error.
  auto batch = commit("feed.triage.batch",
                      Json{{"signalIds", {ids[0], ids[1], "missing"}}, {"action", "dismiss"}});
  EXPECT_EQ(batch["total"], 1);
  Json many = Json::array();
  for (int i = 0; i < 501; ++i) many.push_back("x");
  // The size is checked for the list as a whole: with 501 ids the batch is refused outright, not
  // cut short.
  EXPECT_EQ(commit_error("feed.triage.batch", Json{{"signalIds", many}, {"action", "save"}}),
            FeedError::code("feed_batch_limit"));
  EXPECT_EQ((*repo->read("feed.stats.today", Json::object()))["processed"], 2);
  // Takes back the latest decision, the dismissal of "two", which returns to unseen. The undo is
  // itself recorded as a decision, as the second undo below shows.
  auto undone = commit("feed.triage.undo", Json::object());
  EXPECT_EQ(undone["newStatus"], "unseen");
  // A captured (promoted) signal cannot be restored: its decision is skipped.
  commit("feed.capture.prepare", Json{{"signalId", ids[0]},
                                      {"receiptId", "r1"},
                                      {"target", {{"recentId", "v"}, {"vaultInstanceId", "i"}}}});
  commit("feed.capture.complete", Json{{"receiptId", "r1"}, {"result", {{"outcome", "complete"}}}});
  EXPECT_EQ(commit("feed.triage.undo", Json::object())["signalId"],
            ids[1]);  // its restore decision
  // With nothing left to undo the answer is null, not an error.
  EXPECT_TRUE(commit("feed.triage.undo", Json::object()).is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM triage_decisions WHERE is_active=1"), 0);
  // Both count as deleted, although the captured one remains as a row.
  auto deleted = commit("feed.signal.delete", Json{{"signalIds", {ids[0], ids[1]}}});
  EXPECT_EQ(deleted["deleted"], 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM signals"), 1);  // the captured one stays, expired
}

// Every time the store writes, and the day "today" counts, come from the
// feed's clock, never from SQLite's: with the clock set years back, no
// stored time is the machine's.
TEST_F(Repo, EveryStoredTimeAndTodayComeFromTheFeedClock) {
  constexpr std::uint64_t kThen = 1'600'000'000'123;  // 2020-09-13T12:26:40.123Z
  // Must be set before the first subscription is made, since added_at is among the columns
  // checked.
  FeedTestClock clock(kThen);
  const auto a = subscribe("https://a.example/feed");
  fetch(a, Json::array({entry("g1", "https://x.example/1", "one"),
                        entry("g2", "https://x.example/2", "two")}));
  // The same link from another feed: a duplicate, so a group and memberships.
  const auto b = subscribe("https://b.example/feed");
  fetch(b, Json::array({entry("h1", "https://x.example/1", "one again")}));
  // The canonical and the signal that joined it each have a membership row.
  ASSERT_EQ(count("SELECT COUNT(*) FROM dedup_members"), 2);
  const auto first = *repo->with_connection([](core::Database& db) {
    return sql::scalar_text(db, "SELECT id FROM signals ORDER BY title LIMIT 1")->value_or("");
  });
  commit("feed.triage.apply", Json{{"signalId", first}, {"action", "save"}});

  const std::string then = core::utc_text(kThen);
  EXPECT_EQ(then, "2020-09-13T12:26:40.123Z");
  struct Column {
    const char* table;
    const char* column;
    std::int64_t rows;
  };
  // The 8 keys are four for each of the two first signals; the duplicate from the second feed adds
  // none. The comparison is exact to the millisecond, which works because the clock stands still
  // until it is advanced.
  for (const auto& [table, column, rows] :
       {Column{"subscriptions", "added_at", 2}, Column{"subscriptions", "last_fetched_at", 2},
        Column{"signals", "fetched_at", 3}, Column{"signals", "created_at", 3},
        Column{"signals", "updated_at", 3}, Column{"dedup_index", "created_at", 8},
        Column{"dedup_members", "created_at", 2}, Column{"triage_decisions", "created_at", 1}}) {
    const std::string q =
        std::string("SELECT COUNT(*) FROM ") + table + " WHERE " + column + "='" + then + "'";
    EXPECT_EQ(count(q.c_str()), rows) << table << "." << column;
  }
  EXPECT_EQ((*repo->read("feed.stats.today", Json::object()))["saved"], 1);
  clock.advance(2 * 86'400'000);  // two days on: the decision is no longer today's
  EXPECT_EQ((*repo->read("feed.stats.today", Json::object()))["saved"], 0);
}

TEST_F(Repo, CaptureReceiptsNeverReportFalseSuccess) {
  const auto sub = subscribe("http://a.example/");
  fetch(sub, Json::array({entry("g1", "http://x/1", "one")}));
  const auto id = *repo->with_connection([](core::Database& db) {
    return sql::scalar_text(db, "SELECT id FROM signals")->value_or("");
  });
  const Json target{{"recentId", "v"}, {"vaultInstanceId", "i"}};
  auto p1 = commit("feed.capture.prepare", Json{{"signalId", id},
                                                {"receiptId", "r1"},
                                                {"target", target},
                                                {"payload", {{"title", "T"}}}});
  // Another receipt id for the same signal and target gives back the first receipt unchanged, so a
  // repeated request does not start a second capture.
  auto p2 = commit("feed.capture.prepare",
                   Json{{"signalId", id}, {"receiptId", "other"}, {"target", target}});
  EXPECT_EQ(p1, p2);
  // The digest is taken over the receipt's JSON text without the digest field itself, so it can be
  // recomputed from the receipt alone. A change in the receipt's fields changes it.
  Json undigested = p1;
  undigested.erase("payloadDigest");
  core::Sha256 sha;
  sha.update(undigested.dump());
  EXPECT_EQ(p1["payloadDigest"], sha.finish_hex());
  // The same receipt id with another vault instance is refused, where a matching target would have
  // returned the receipt.
  EXPECT_EQ(commit_error("feed.capture.prepare",
                         Json{{"signalId", id},
                              {"receiptId", "r1"},
                              {"target", {{"recentId", "v"}, {"vaultInstanceId", "j"}}}}),
            FeedError::code("capture_target_conflict"));
  EXPECT_EQ(commit_error("feed.capture.complete",
                         Json{{"receiptId", "nope"}, {"result", {{"outcome", "complete"}}}}),
            FeedError::code("capture_receipt_invalid"));
  auto done =
      commit("feed.capture.complete",
             Json{{"receiptId", "r1"}, {"result", {{"outcome", "complete"}, {"relPath", "a.md"}}}});
  EXPECT_EQ(done["status"], "completed");
  // A failure reported after completion does not take the completion back; the receipt keeps its
  // status and its path.
  auto later = commit("feed.capture.complete",
                      Json{{"receiptId", "r1"}, {"result", {{"outcome", "failed"}}}});
  EXPECT_EQ(later["status"], "completed");
  auto receipt = *repo->read("feed.capture.get", Json{{"receiptId", "r1"}});
  EXPECT_EQ(receipt["status"], "completed");
  EXPECT_EQ(receipt["rawPath"], "a.md");
  // Completing the receipt is what moves the signal to promoted.
  EXPECT_EQ((*repo->read("feed.signal.get", Json{{"id", id}}))["status"], "promoted");
}

TEST_F(Repo, WebClipPreviewAssetsAndConfirm) {
  // The PNG signature followed by four bytes that form no image. It is accepted, so the asset
  // check does not decode the picture.
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "data";
  const Json good{{"assetId", "a1"},
                  {"url", "http://i/1.png"},
                  {"mime", "image/png"},
                  {"digest", "d"},
                  {"bytesBase64", core::base64_encode(png)}};
  // Refused for being an SVG, a format that can carry script.
  Json svg = good;
  svg["assetId"] = "a2";
  svg["mime"] = "image/svg+xml";
  svg["bytesBase64"] = core::base64_encode(std::string_view("<svg onload=x>"));
  EXPECT_EQ(commit_error("feed.web_clip.preview.store", Json{{"id", "p0"},
                                                             {"preview", {{"title", "x"}}},
                                                             {"imageSources", Json::array()},
                                                             {"assets", {svg}}}),
            FeedError::code("feed_asset_invalid"));
  EXPECT_EQ(commit_error("feed.web_clip.preview.store",
                         Json{{"id", "p0"}, {"preview", {{"title", "x"}}}}),
            FeedError::code("feed_image_sources_invalid"));
  // The refused previews must not leave a row behind, although the preview part of the input was
  // in order.
  EXPECT_EQ(count("SELECT COUNT(*) FROM feed_previews"), 0);
  Json many = Json::array();
  for (int i = 0; i < 51; ++i) many.push_back(good);
  EXPECT_EQ(commit_error("feed.web_clip.preview.store",
                         Json{{"id", "p0"}, {"imageSources", Json::array()}, {"assets", many}}),
            FeedError::code("feed_asset_limit"));
  // The input has things that must not survive: an event attribute, a script and a fractional
  // image count. Of the two image sources only a1 comes with its bytes; a3 is cached later.
  commit("feed.web_clip.preview.store",
         Json{{"id", "p1"},
              {"preview",
               {{"title", "Clip"},
                {"contentHtml", "<p onclick=x>hi<script>bad()</script></p>"},
                {"localImageCount", 3.5}}},
              {"imageSources",
               {{{"assetId", "a1"}, {"url", "http://i/1.png"}},
                {{"assetId", "a3"}, {"url", "http://i/3.png"}}}},
              {"assets", {good}}});
  auto signal = commit("feed.web_clip.confirm", Json{{"previewId", "p1"}});
  EXPECT_EQ(signal["status"], "saved");
  EXPECT_EQ(signal["content"], "<p>hi</p>");
  // 3.5 is no valid count and becomes 0, it is not rounded.
  EXPECT_EQ(signal["localImageCount"], 0);
  EXPECT_EQ(signal["snapshotPath"], "feed-assets:" + signal["id"].get<std::string>());
  const std::string id = signal["id"];
  auto images = *repo->read("feed.web_clip.read_images", Json{{"signalId", id}});
  EXPECT_TRUE(images["a1"].get<std::string>().starts_with("data:image/png;base64,"));
  // A preview can be confirmed once; the second attempt fails and does not create another signal.
  EXPECT_FALSE(repo->commit("feed.web_clip.confirm", Json{{"previewId", "p1"}}, permit));
  // Cleaning up the preview must leave the image that now belongs to the signal, hence one asset
  // afterwards.
  commit("feed.web_clip.cleanup", Json{{"previewId", "p1"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM feed_assets"), 1);
  // Caching an image larger than a text field (8 KiB) works under the asset limits.
  const std::string big = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(100'000, 'x');
  const auto revision = signal["revision"];
  // Read again for its current revision, which the caching call has to match; an outdated one is
  // refused as a changed source.
  auto fresh = *repo->read("feed.signal.get", Json{{"id", id}});
  EXPECT_EQ(commit_error("feed.images.cache",
                         Json{{"signalId", id}, {"expectedRevision", "old"}, {"asset", good}}),
            FeedError::code("feed_source_changed"));
  Json asset3{{"assetId", "a3"},
              {"url", "http://i/3.png"},
              {"mime", "image/png"},
              {"digest", "d"},
              {"bytesBase64", core::base64_encode(big)}};
  // A known asset id with a different link. The link must be the one the clip recorded for that
  // id, so an image from elsewhere cannot be put in its place.
  Json wrong = asset3;
  wrong["url"] = "http://elsewhere/";
  EXPECT_EQ(commit_error(
                "feed.images.cache",
                Json{{"signalId", id}, {"expectedRevision", fresh["revision"]}, {"asset", wrong}}),
            FeedError::code("feed_image_source_invalid"));
  // The 100,008 bytes become 133,344 characters of base64. Success is answered with null.
  EXPECT_TRUE(
      commit("feed.images.cache",
             Json{{"signalId", id}, {"expectedRevision", fresh["revision"]}, {"asset", asset3}})
          .is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM feed_assets"), 2);
  (void)revision;
}

}  // namespace
}  // namespace ostrel::feed
