/*
 * Runs the SQLite wrapper against database files in a temporary folder: the settings of a new
 * connection, values bound and read back, failures, transactions and the switch for memory
 * statistics. Calls hand back a value or an error, so a step is dereferenced once to learn whether
 * a row is there, and columns are read only after that.
 */
#include "platform/core/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/core/tests/temp_dir.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;

// Members are initialised in the order they are declared, so temp_ must stay above dir_, which is
// built from its path. GoogleTest makes a new fixture for each test, so no test sees another's
// databases.
class SqliteTest : public ::testing::Test {
 protected:
  std::string path(const char* leaf) const { return (dir_ / leaf).string(); }
  testing::TempDir temp_{"ostrel-sqlite-"};
  const fs::path dir_ = temp_.path();
};

TEST_F(SqliteTest, OpensWithWalFullSyncAndForeignKeys) {
  auto db = Database::open(path("a.sqlite3"));
  ASSERT_TRUE(db.has_value()) << describe(db.error());
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.has_value());
  ASSERT_TRUE(*mode->step());
  EXPECT_EQ(mode->column_text(0), "wal");
  auto sync = db->prepare("PRAGMA synchronous");
  ASSERT_TRUE(*sync->step());
  EXPECT_EQ(sync->column_int64(0), 2);  // FULL
  auto fk = db->prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(*fk->step());
  EXPECT_EQ(fk->column_int64(0), 1);
}

TEST_F(SqliteTest, BoundValuesRoundTripAndInjectionStaysData) {
  auto db = Database::open(path("b.sqlite3"));
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->exec("CREATE TABLE t(k TEXT PRIMARY KEY, n INTEGER, d REAL, b BLOB, o TEXT)"));
  auto ins = db->cached("INSERT INTO t VALUES(?, ?, ?, ?, ?)");
  ASSERT_TRUE(ins.has_value());
  // The zero byte and 255 would show a binding that stops at a terminator or treats the bytes as
  // text.
  std::vector<std::uint8_t> blob{0, 1, 255};
  // An empty optional is bound as NULL and comes back below as no value, not as empty text.
  std::optional<std::string> none;
  ASSERT_TRUE((*ins)->bind_all("x'); DROP TABLE t; --", std::int64_t{-7}, 2.5,
                               std::span<const std::uint8_t>(blob), none));
  ASSERT_TRUE((*ins)->run());
  auto sel = db->prepare("SELECT k, n, d, b, o FROM t");
  ASSERT_TRUE(*sel->step());
  EXPECT_EQ(sel->column_text(0), "x'); DROP TABLE t; --");
  EXPECT_EQ(sel->column_int64(1), -7);
  EXPECT_DOUBLE_EQ(sel->column_double(2), 2.5);
  EXPECT_EQ(sel->column_blob(3), blob);
  EXPECT_FALSE(sel->column_optional_text(4).has_value());
  EXPECT_FALSE(*sel->step());
  // The cached statement is the same object on the next use.
  EXPECT_EQ(*db->cached("INSERT INTO t VALUES(?, ?, ?, ?, ?)"), *ins);
}

TEST_F(SqliteTest, ErrorsAreValues) {
  {
    // The inner scope closes the stream, so the bytes are written out before SQLite opens the
    // file.
    std::ofstream png(path("not.sqlite3"), std::ios::binary);
    png << "\x89PNG\r\n\x1a\n" << std::string(4096, 'x');
  }
  auto notadb = Database::open(path("not.sqlite3"));
  ASSERT_FALSE(notadb.has_value());
  EXPECT_EQ(notadb.error().code, SQLITE_NOTADB);

  auto db = Database::open(path("c.sqlite3"));
  ASSERT_TRUE(db.has_value());
  auto bad = db->prepare("SELECT * FROM missing_table");
  // An unknown table is found when the statement is prepared, before any step.
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("missing_table"), std::string::npos);

  ASSERT_TRUE(
      db->exec("CREATE TABLE p(id INTEGER PRIMARY KEY);"
               "CREATE TABLE c(p INTEGER REFERENCES p(id))"));
  auto ins = db->prepare("INSERT INTO c VALUES(?)");
  // Parameters count from 1, while columns count from 0. Table p has no row 42, so the insert
  // fails, but only because foreign keys are enforced on this connection.
  ASSERT_TRUE(ins->bind(1, 42));
  auto r = ins->run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, SQLITE_CONSTRAINT);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  auto db = Database::open(path("d.sqlite3"));
  ASSERT_TRUE(db->exec("CREATE TABLE t(v INTEGER)"));
  {
    // Nothing commits this one, so leaving the scope must roll it back. It must also end there, as
    // SQLite does not nest BEGIN and the next block starts another.
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES(1)"));
  }
  {
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES(2)"));
    ASSERT_TRUE(tx->commit());
  }
  // One text stands for all rows: "2" shows the first insert gone and the second kept, where "1,2"
  // would mean no rollback.
  auto sel = db->prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(*sel->step());
  EXPECT_EQ(sel->column_text(0), "2");
  ASSERT_TRUE(db->set_user_version(3));
  EXPECT_EQ(*db->user_version(), 3);
}

// In a process of its own: the setting holds only before SQLite's first use.
TEST_F(SqliteTest, MemoryStatisticsOffBeforeFirstUseStayOff) {
  // The threadsafe style runs the test binary afresh for the child. A plain fork would inherit a
  // SQLite that earlier tests had already used, and the setting would be refused.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string file = path("stats.sqlite3");
  EXPECT_EXIT(
      {
        const bool disabled = disable_sqlite_memory_statistics();
        auto db = Database::open(file);
        const bool used = db && db->exec("CREATE TABLE t(x); INSERT INTO t VALUES (1);");
        // Counted allocations would show here; SQLite in use refuses the setting.
        const bool uncounted = sqlite3_memory_used() == 0;
        const bool refused_later = !disable_sqlite_memory_statistics();
        std::_Exit(disabled && used && uncounted && refused_later ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ostrel::core
