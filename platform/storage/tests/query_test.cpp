/*
 * Checks how a bootstrapped database answers queries: conversion of columns to JSON, errors in the
 * request, the byte budget and the stopping of a running statement. The Query fixture opens a file
 * and registers one table with a fixed set of statements before each test, and the tests name
 * those statements by id. Rows are inserted directly on the same connection, past the registered
 * statements. The budget test without a bootstrap stands outside the fixture for that reason.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/storage/database.hpp"
#include "platform/storage/tests/storage_fixture.hpp"

namespace ostrel::storage {
namespace {

using testing::TempDir;

// The default is an empty array and not an absent key, because a request without params is
// refused.
Json q(const std::string& id, Json params = Json::array()) {
  return Json{{"statementId", id}, {"params", std::move(params)}};
}

class Query : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.emplace(*Database::open(dir_.file("q.sqlite3")));
    // Column x has no declared type, so SQLite keeps each value as integer, real, text, blob or
    // null just as it was written. The endless statements count up from 1 and keep only n < 0, so
    // they run on without ever producing a row.
    Json boot{
        {"schemaVersion", 1},
        {"schema", {"CREATE TABLE v (id INTEGER PRIMARY KEY, x)"}},
        {"statements",
         {{{"id", "put"}, {"sql", "INSERT INTO v(id, x) VALUES (?1, ?2)"}, {"kind", "execute"}},
          {{"id", "one"}, {"sql", "SELECT x FROM v WHERE id=?1"}, {"kind", "query"}},
          {{"id", "all"}, {"sql", "SELECT id, x FROM v ORDER BY id"}, {"kind", "query"}},
          {{"id", "twins"}, {"sql", "SELECT 1 AS a, 2 AS a"}, {"kind", "query"}},
          {{"id", "none"}, {"sql", "SELECT x FROM v WHERE 0"}, {"kind", "query"}},
          {{"id", "endless"},
           {"sql",
            "SELECT n FROM (WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) "
            "SELECT n FROM c) WHERE n < 0"},
           {"kind", "query"}},
          {{"id", "endless_write"},
           {"sql",
            "INSERT INTO v(x) SELECT n FROM (WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL "
            "SELECT n + 1 FROM c) SELECT n FROM c) WHERE n < 0"},
           {"kind", "execute"}}}}};
    ASSERT_TRUE(db_->bootstrap(boot).has_value());
  }
  // The value is pasted in as an SQL expression, so text must bring its own quotes, as in put(2,
  // "'text'").
  void put(std::int64_t id, const char* sql_value) {
    // Values that JSON parameters cannot carry (blobs, 2^53) go in directly.
    std::string sql = "INSERT INTO v(id, x) VALUES (" + std::to_string(id) + ", " + sql_value + ")";
    ASSERT_TRUE(db_->exec_own(sql.c_str()).has_value());
  }
  // Declared before db_ and so destroyed after it: the database goes first, while its directory
  // object still exists.
  TempDir dir_;
  std::optional<Database> db_;
};

TEST_F(Query, ConvertsColumnsAndMergesTwinNames) {
  EXPECT_EQ(*db_->query(q("none")), Json::parse(R"({"rows":[]})"));
  // Both columns are called a, and a JSON object holds one value per key. The later column wins,
  // so 2 replaces 1.
  EXPECT_EQ(*db_->query(q("twins")), Json::parse(R"({"rows":[{"a":2}]})"));
  put(1, "9007199254740991");
  put(2, "'text'");
  put(3, "1.5");
  put(4, "NULL");
  auto all = db_->query(q("all"));
  ASSERT_TRUE(all.has_value()) << error_code(all.error());
  // Comparing the canonical text also pins how numbers are written, with 2^53 - 1 keeping all its
  // digits.
  EXPECT_EQ(
      *canonical(*all),
      R"({"rows":[{"id":1,"x":9007199254740991},{"id":2,"x":"text"},{"id":3,"x":1.5},{"id":4,"x":null}]})");
}

// The inserts succeed and the reads fail. Rows 1 and 2 lie one step outside the range of ±(2^53 -
// 1), row 3 is a blob, and row 4 is text holding the byte FF, which is never valid in UTF-8.
TEST_F(Query, RefusesUnrepresentableValues) {
  put(1, "9007199254740992");
  put(2, "-9007199254740992");
  put(3, "X'00'");
  put(4, "CAST(X'FF' AS TEXT)");
  for (int id : {1, 2, 3, 4}) {
    EXPECT_EQ(error_code(db_->query(q("one", {id})).error()), "protocol_error") << id;
  }
}

TEST_F(Query, StatementAndParameterErrors) {
  // The id and the parameters fit; the refusal is about running a statement of kind execute as a
  // query.
  EXPECT_EQ(error_code(db_->query(q("put", {1, 2})).error()), "protocol_error");
  EXPECT_EQ(error_code(db_->query(q("missing")).error()), "protocol_error");
  // Two values for the single placeholder give storage_unavailable, while a value of a wrong type
  // in the next line gives protocol_error.
  EXPECT_EQ(error_code(db_->query(q("one", {1, 2})).error()), "storage_unavailable");
  EXPECT_EQ(error_code(db_->query(q("one", {true})).error()), "protocol_error");
  EXPECT_EQ(error_code(db_->query(Json{{"statementId", "one"}}).error()), "protocol_error");
}

TEST_F(Query, BudgetCountsEachRowPlusOneByte) {
  put(1, "'abc'");
  put(2, "'defg'");
  // {"id":1,"x":"abc"} is 18 bytes, {"id":2,"x":"defg"} is 19: 18+1 + 19+1.
  const std::uint64_t exact = 39;
  EXPECT_TRUE(db_->query_with_budget(q("all"), exact).has_value());
  // The limit is inclusive: 39 bytes pass and 38 do not.
  EXPECT_EQ(error_code(db_->query_with_budget(q("all"), exact - 1).error()), "resource_limit");
  // The rows would fit easily here; the requested budget itself is over the maximum.
  EXPECT_EQ(error_code(db_->query_with_budget(q("all"), kMaxQueryBudget + 1).error()),
            "resource_limit");
}

TEST(QueryUnbootstrapped, BudgetIsCheckedFirst) {
  TempDir dir;
  auto db = Database::open(dir.file("u.sqlite3"));
  // Two things are wrong with this request, and the budget is the one reported. With a normal
  // budget the missing bootstrap shows.
  EXPECT_EQ(error_code(db->query_with_budget(q("x"), kMaxQueryBudget + 1).error()),
            "resource_limit");
  EXPECT_EQ(error_code(db->query(q("x")).error()), "protocol_error");
}

// A statement that never yields a row stops once its request is abandoned;
// the connection then serves the next request at once.
TEST_F(Query, AbandonedStatementStopsAndTheNextOneRuns) {
  // The callback holds its own reference, so the flag stays alive for as long as the database
  // keeps the callback. It is atomic because another thread sets it while the query polls it.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  db_->interrupt_when([abandoned] { return abandoned->load(); });
  std::thread abandon([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    abandoned->store(true);
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_code(db_->query(q("endless")).error()), "storage_unavailable");
  abandon.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));

  // The callback is still installed, so the flag must be lowered or the next query would be
  // stopped too.
  abandoned->store(false);
  put(1, "'a'");
  EXPECT_EQ(*db_->query(q("one", {1})), Json::parse(R"({"rows":[{"x":"a"}]})"));

  // A batch stops the same way and leaves nothing behind.
  abandoned->store(false);
  std::thread abandon_batch([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    abandoned->store(true);
  });
  // The filter matches nothing, so zero changes is what the statement would really make. A wrong
  // count cannot be the cause of the failure.
  Json batch{
      {"operationId", "op-endless"},
      {"statements",
       {{{"statementId", "endless_write"}, {"params", Json::array()}, {"expectedChanges", 0}}}}};
  EXPECT_EQ(error_code(db_->batch(batch).error()), "storage_unavailable");
  abandon_batch.join();
  // The flag is still raised, so the callback has to go before the lookups below can run.
  db_->interrupt_when(nullptr);
  EXPECT_EQ(*db_->operation_status("op-endless"),
            Json::parse(R"({"operationId":"op-endless","status":"unknown"})"));
  // The one row is the 'a' inserted above.
  EXPECT_EQ(db_->query(q("all"))->at("rows").size(), 1u);
}

}  // namespace
}  // namespace ostrel::storage
