/*
 * Checks how the feed's SQLite file is created, upgraded and refused, and how feed errors turn
 * into text and IPC errors. Tests of older files build one by hand: raw opens it without the
 * store's own checks, migrate_to stops it at a chosen version, and rows are inserted. That
 * connection closes at the end of its block, before open_feed_store brings the file to version 7,
 * and plain SQL then reads back what the upgrade did. The last test needs no database.
 */
#include "contexts/feed/infrastructure/store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "contexts/feed/infrastructure/repository.hpp"
#include "contexts/feed/infrastructure/sql.hpp"
#include "contexts/feed/tests/test_support.hpp"
#include "platform/core/utc_time.hpp"

namespace ostrel::feed {
namespace {

using testing::TempDir;

// Opens the store's file without migrating it. Write-ahead logging stays off so that this helper
// leaves no -wal file behind, which the test of newer versions relies on.
core::Database raw(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  core::SqliteOpenOptions o;
  o.wal = false;
  return std::move(*core::Database::open((dir / kFeedStoreFile).string(), o));
}

std::int64_t count(core::Database& db, const char* q) { return *sql::scalar_int(db, q); }

TEST(FeedStore, EmptyDirectoryGetsTheWholeSchema) {
  TempDir tmp;
  // Neither "a" nor "feed" exists yet, so the open has to create the whole path.
  auto db = open_feed_store(tmp.path() / "a" / "feed");
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(*db->user_version(), 7);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table'"), 12);
  // The nine of the schema steps and the owner's idx_signals_source_guid.
  EXPECT_EQ(
      count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"),
      10);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger'"), 3);
  auto mode = sql::scalar_text(*db, "PRAGMA journal_mode");
  EXPECT_EQ(mode->value_or(""), "wal");
}

TEST(FeedStore, RefusesNewerVersionsAndNonRegularFilesWithoutTouchingThem) {
  TempDir tmp;
  {
    auto db = raw(tmp.path() / "v8");
    // Version 8 is one past the newest known schema, the closest value that must be refused.
    ASSERT_TRUE(db.set_user_version(8));
  }
  const auto before = std::filesystem::file_size(tmp.path() / "v8" / kFeedStoreFile);
  auto r = open_feed_store(tmp.path() / "v8");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "feed_schema_unknown");
  EXPECT_EQ(std::filesystem::file_size(tmp.path() / "v8" / kFeedStoreFile), before);
  // A -wal file here would mean that the journal mode was switched before the version was checked.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "v8" / "feed.sqlite-wal"));

  // The link leads to a valid store, so the refusal can only come from its being a link, not from
  // its content.
  ASSERT_TRUE(open_feed_store(tmp.path() / "real"));
  std::filesystem::create_directories(tmp.path() / "link");
  std::filesystem::create_symlink(tmp.path() / "real" / kFeedStoreFile,
                                  tmp.path() / "link" / kFeedStoreFile);
  auto link = open_feed_store(tmp.path() / "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), "feed_store_invalid");
  std::filesystem::create_directories(tmp.path() / "dir" / kFeedStoreFile);
  EXPECT_EQ(open_feed_store(tmp.path() / "dir").error(), "feed_store_invalid");

  // Calling ensure_schema directly passes by the check in open_feed_store and shows that the
  // schema step has a version guard of its own, with a different error.
  auto high = raw(tmp.path() / "v9");
  ASSERT_TRUE(high.set_user_version(9));
  auto e = ensure_schema(high);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "database error: feed_schema_version_unsupported");
}

TEST(FeedStore, VersionThreeFileIsMigratedWithSortKeysPerFolder) {
  TempDir tmp;
  {
    auto db = raw(tmp.path());
    ASSERT_TRUE(migrate_to(db, 3));
    // b is inserted before a with the same added_at, so insertion order cannot produce the
    // expected result by chance.
    ASSERT_TRUE(db.exec(
        "INSERT INTO subscriptions(id,title,url,feed_url,folder,added_at) VALUES"
        "('b','B','u1','u1','x','2024-01-02T00:00:00.000Z'),('a','A','u2','u2','x','2024-01-02T00:"
        "00:00.000Z'),"
        "('c','C','u3','u3','x','2024-01-01T00:00:00.000Z'),('d','D','u4','u4','y','2024-01-05T00:"
        "00:00.000Z');"
        "INSERT INTO signals(id,title,source_id,published_at) VALUES('s1','t','a','2024');"));
  }
  auto db = open_feed_store(tmp.path());
  ASSERT_TRUE(db) << db.error();
  auto key = [&](const char* id) {
    return *sql::scalar_int(*db, "SELECT sort_key FROM subscriptions WHERE id=?1", id);
  };
  // Keys rise in steps of 1024 within a folder, by added_at and then by id. In "x", c is oldest
  // and gets 1024, then a and b tie on time and get 2048 and 3072. Folder "y" starts over, so d
  // gets 1024 as well.
  EXPECT_EQ(key("c"), 1024);
  EXPECT_EQ(key("a"), 2048);
  EXPECT_EQ(key("b"), 3072);
  EXPECT_EQ(key("d"), 1024);
  EXPECT_TRUE(*sql::scalar_int(*db, "SELECT description IS NULL FROM subscriptions WHERE id='a'"));
  EXPECT_EQ(sql::scalar_text(*db, "SELECT source_type FROM signals WHERE id='s1'")->value_or(""),
            "rss");
  // The signal was there before the upgrade, so its revision row must have been filled in by the
  // migration.
  auto rev =
      sql::scalar_text(*db, "SELECT revision FROM feed_signal_versions WHERE signal_id='s1'");
  ASSERT_TRUE(rev && *rev);
  EXPECT_EQ((*rev)->size(), 32u);
  EXPECT_EQ((*rev)->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Plain SQL changes and removes the signal here, so the new revision and the removal of its row
  // come from the database itself and hold for any writer.
  ASSERT_TRUE(db->exec("UPDATE signals SET title='u' WHERE id='s1'"));
  EXPECT_NE(sql::scalar_text(*db, "SELECT revision FROM feed_signal_versions WHERE signal_id='s1'")
                ->value_or(""),
            **rev);
  ASSERT_TRUE(db->exec("DELETE FROM signals WHERE id='s1'"));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM feed_signal_versions"), 0);
}

TEST(FeedStore, StepFiveFillPicksTheCanonicalOfEachGroup) {
  TempDir tmp;
  {
    auto db = raw(tmp.path());
    ASSERT_TRUE(migrate_to(db, 4));
    // Group "dg-s2" names one of its own members, while the index row calls s1 its own canonical.
    // Group "g2" has neither hint, so the choice falls back to the ids.
    ASSERT_TRUE(db.exec(
        "INSERT INTO signals(id,title,source_id,published_at,duplicate_group) VALUES"
        "('s2','t','x','1','dg-s2'),('s1','t','x','1','dg-s2'),"
        "('m9','t','x','1','g2'),('m3','t','x','1','g2');"
        "INSERT INTO dedup_index(id,signal_id,match_type,match_key,canonical_signal_id,created_at) "
        "VALUES"
        "('di-1','s1','guid','k1','s1','2024-01-01');"));
  }
  auto db = open_feed_store(tmp.path());
  ASSERT_TRUE(db) << db.error();
  auto canonical = [&](const char* id) {
    return sql::scalar_text(*db, "SELECT canonical_signal_id FROM dedup_members WHERE signal_id=?1",
                            id)
        ->value_or("");
  };
  EXPECT_EQ(canonical("s1"),
            "s2");  // the "dg-" named signal wins over the self-canonical index row
  EXPECT_EQ(canonical("s2"), "s2");
  EXPECT_EQ(canonical("m9"), "m3");  // smallest id
  // The match type still comes from s1's index row, although that row's canonical was overruled.
  // m9 has no such row and stays NULL.
  EXPECT_EQ(sql::scalar_text(*db, "SELECT match_type FROM dedup_members WHERE signal_id='s1'")
                ->value_or(""),
            "guid");
  EXPECT_TRUE(
      *sql::scalar_int(*db, "SELECT match_type IS NULL FROM dedup_members WHERE signal_id='m9'"));
}

TEST(FeedStore, FailedStepLeavesTheVersionAndIsRetriedOnTheNextOpen) {
  TempDir tmp;
  {
    auto db = raw(tmp.path());
    ASSERT_TRUE(migrate_to(db, 5));
    // A column of that name already present makes step 6 fail.
    ASSERT_TRUE(
        db.exec("CREATE TABLE blocker(x); CREATE TRIGGER t BEFORE UPDATE ON subscriptions BEGIN "
                "SELECT 1; END;"));
    // The table is replaced by a copy that already has a description column, which clashes with
    // the one the step adds.
    ASSERT_TRUE(db.exec(
        "ALTER TABLE subscriptions RENAME TO subscriptions_old; CREATE TABLE subscriptions AS "
        "SELECT * FROM subscriptions_old; ALTER TABLE subscriptions ADD COLUMN description TEXT;"));
  }
  auto first = open_feed_store(tmp.path());
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("database error: ")) << first.error();
  {
    // The file is inspected through raw because open_feed_store would try the migration again.
    // Version 5 must still stand, since the version decides where the next open resumes.
    auto db = raw(tmp.path());
    EXPECT_EQ(*db.user_version(), 5);
    // Dropping the column clears the obstacle, so the same step can now succeed.
    ASSERT_TRUE(db.exec("ALTER TABLE subscriptions DROP COLUMN description"));
  }
  auto second = open_feed_store(tmp.path());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second->user_version(), 7);
}

TEST(FeedStore, LeftoverInitialFetchMarkerBecomesInterruptedAndDue) {
  TempDir tmp;
  {
    auto db = open_feed_store(tmp.path());
    // The first open only supplies the schema. The row imitates a process that stopped during an
    // initial fetch, with a next fetch so far ahead that it would not come due by itself.
    ASSERT_TRUE(
        db->exec("INSERT INTO subscriptions(id,title,url,feed_url) VALUES('s','t','u','u');"
                 "INSERT INTO fetch_cursors(subscription_id,last_error,next_fetch_at) "
                 "VALUES('s','__OSTREL_INITIAL_FETCH_OWNER__','2999-01-01T00:00:00.000Z')"));
  }
  const std::string before = now_iso();
  auto db = open_feed_store(tmp.path());
  ASSERT_TRUE(db);
  EXPECT_EQ(sql::scalar_text(*db, "SELECT last_error FROM fetch_cursors")->value_or(""),
            "initial_fetch_interrupted");
  const auto next = sql::scalar_text(*db, "SELECT next_fetch_at FROM fetch_cursors")->value_or("");
  // The new time must lie between the clock readings before and after the open, which proves that
  // the year 2999 was replaced by the moment of opening.
  EXPECT_GE(next, before);
  EXPECT_LE(next, now_iso());
}

TEST(FeedErrors, DisplayTextsKindsAndIds) {
  const auto e = FeedError::invalid_transition("saved", "dismiss");
  const auto ipc = IpcError::from(e);
  EXPECT_EQ(ipc.message, "illegal state transition: saved \u2192 dismiss");
  EXPECT_EQ(ipc.kind, 1);
  EXPECT_FALSE(ipc.retryable);
  EXPECT_EQ(IpcError::from(FeedError::not_found("signal", "x")).message,
            "entity not found: signal id=x");
  EXPECT_EQ(IpcError::from(FeedError::database("boom")).kind, 5);
  EXPECT_EQ(FeedError::internal("x").display(), "internal error: x");
  // A code is shown as it is; a numbered store failure comes back as its text.
  EXPECT_EQ(FeedError::code("feed_input_list").display(), "feed_input_list");
  EXPECT_EQ(FeedError("feed_input_list"), FeedError::code("feed_input_list"));
  // Equality takes the kind into account, not just the text, and is() below likewise matches codes
  // alone.
  EXPECT_NE(FeedError::code("boom"), FeedError::database("boom"));
  EXPECT_TRUE(FeedError::code("feed_gone").is("feed_gone"));
  EXPECT_FALSE(FeedError::internal("feed_gone").is("feed_gone"));
  // Kind 2 comes back as a plain code carrying the message, while the transition error keeps its
  // display text through the round trip.
  EXPECT_EQ(FeedError::from(IpcError::make(2, "signal not found: x")),
            FeedError::code("signal not found: x"));
  EXPECT_EQ(FeedError::from(ipc).display(), e.display());
  EXPECT_EQ(IpcError::from(FeedError::code("feed_gone")).kind, 7);
  const auto id = new_id("td");
  // Three characters of prefix and dash, then a UUID of 36. Position 14 of a UUID holds its
  // version digit, and 4 marks a random one.
  ASSERT_EQ(id.size(), 3u + 36u);
  EXPECT_TRUE(id.starts_with("td-"));
  EXPECT_EQ(id[3 + 14], '4');
  // The last three digits of the millisecond count, 678, must survive as the fraction.
  EXPECT_EQ(core::utc_text(1735787045678), "2025-01-02T03:04:05.678Z");
}

}  // namespace
}  // namespace ostrel::feed
