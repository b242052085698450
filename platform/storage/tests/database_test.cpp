/*
 * Exercises the storage database from opening a file, through registering a schema, to the
 * verdicts of the authorizer. Tests that touch a file make their own temporary directory and use
 * real SQLite there. The order of calls matters: open comes first, bootstrap second, and a query
 * before a successful bootstrap is refused. Two parameterized suites run tables of cases: one
 * sends whole payloads through bootstrap, the other prepares raw SQL with restricted mode off and
 * then on. The functions authorize and values are also called directly, without a database.
 */
#include "platform/storage/database.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/storage/tests/storage_fixture.hpp"

namespace ostrel::storage {
namespace {

using testing::notes_bootstrap;
using testing::TempDir;

// The version is fixed at 1, so a case built with this fails or passes by its schema and
// statements alone. SchemaVersionBounds overwrites the field afterwards.
Json boot_with(std::vector<std::string> schema, Json statements) {
  return Json{{"schemaVersion", 1}, {"schema", schema}, {"statements", statements}};
}

// The kind is passed through unchecked, which lets a case send a wrong one such as "Query" with a
// capital letter.
Json stmt(const std::string& id, const std::string& sql, const std::string& kind) {
  return Json{{"id", id}, {"sql", sql}, {"kind", kind}};
}

// The refusals share one code, storage_unavailable, whatever the reason: a relative path, the
// in-memory name, a missing parent directory, a symbolic link or a file without write permission.
TEST(DatabaseOpen, RefusesUnsafePathsAndCreatesMissingFile) {
  TempDir dir;
  EXPECT_EQ(error_code(Database::open("relative.sqlite3").error()), "storage_unavailable");
  EXPECT_EQ(error_code(Database::open(":memory:").error()), "storage_unavailable");
  EXPECT_EQ(error_code(Database::open(dir.file("missing-dir/x.sqlite3")).error()),
            "storage_unavailable");

  // The target has just opened under its own path, so the link in front of it is the only reason
  // for the refusal that follows.
  std::string target = dir.file("target.sqlite3");
  ASSERT_TRUE(Database::open(target).has_value());
  ASSERT_EQ(::symlink(target.c_str(), dir.file("link.sqlite3").c_str()), 0);
  EXPECT_EQ(error_code(Database::open(dir.file("link.sqlite3")).error()), "storage_unavailable");

  std::string readonly = dir.file("readonly.sqlite3");
  ASSERT_TRUE(Database::open(readonly).has_value());
  // Mode 0444 leaves the file readable. The refusal shows that open asks for write access at once
  // and does not wait for the first write to fail.
  ASSERT_EQ(::chmod(readonly.c_str(), 0444), 0);
  EXPECT_EQ(error_code(Database::open(readonly).error()), "storage_unavailable");

  std::string fresh = dir.file("fresh.sqlite3");
  auto db = Database::open(fresh);
  ASSERT_TRUE(db.has_value());
  EXPECT_TRUE(std::filesystem::exists(fresh));
  auto mode = db->prepare_own("PRAGMA journal_mode");
  ASSERT_TRUE(mode.has_value());
  ASSERT_TRUE(mode->step().value());
  EXPECT_EQ(mode->column_text(0), "wal");
}

TEST(DatabaseBootstrap, OncePerProcessAndIdenticalAcrossProcesses) {
  TempDir dir;
  {
    // Each block's Database is destroyed at its closing brace. The next block therefore starts
    // without any state in memory and meets only what the file has kept, as a restarted process
    // would.
    auto db = Database::open(dir.file("runvale.sqlite3"));
    auto first = db->bootstrap(notes_bootstrap());
    ASSERT_TRUE(first.has_value()) << error_code(first.error());
    EXPECT_EQ(*first, (Json{{"schemaVersion", 1}}));
    // The payload equals the accepted one, so the refusal is about the second call on the same
    // object and not about the content.
    EXPECT_EQ(error_code(db->bootstrap(notes_bootstrap()).error()), "protocol_error");
  }
  {
    // A new process: the same payload is accepted without rerunning the DDL
    // (which would fail, the tables exist).
    auto db = Database::open(dir.file("runvale.sqlite3"));
    EXPECT_TRUE(db->bootstrap(notes_bootstrap()).has_value());
  }
  {
    auto db = Database::open(dir.file("runvale.sqlite3"));
    Json reordered = notes_bootstrap();
    // The swap changes no SQL, only the position of two entries in the array. That is enough for a
    // conflict: the order of statements is part of what must stay identical.
    std::swap(reordered["statements"][0], reordered["statements"][1]);
    EXPECT_EQ(error_code(db->bootstrap(reordered).error()), "protocol_conflict");
    // Here only the number differs from the version 1 already in the file, and this gets its own
    // code instead of protocol_conflict.
    EXPECT_EQ(error_code(db->bootstrap(notes_bootstrap(2)).error()), "unsupported_schema");
    EXPECT_FALSE(db->bootstrapped());
    // The id "all" is present in both refused payloads. It still cannot be run, because a failed
    // bootstrap registers nothing for use.
    EXPECT_EQ(
        error_code(db->query(Json{{"statementId", "all"}, {"params", Json::array()}}).error()),
        "protocol_error");
  }
}

// Two first bootstraps of one file at once: both are held at the write lock,
// then let go together. The one that runs second finds the first one's schema
// and renews it instead of running the DDL again.
TEST(DatabaseBootstrap, ConcurrentFirstBootstrapsBothSucceed) {
  TempDir dir;
  std::string path = dir.file("runvale.sqlite3");
  auto a = Database::open(path);
  auto b = Database::open(path);
  auto blocker = Database::open(path);
  ASSERT_TRUE(a && b && blocker);
  // BEGIN IMMEDIATE takes the write lock right away, whereas a plain BEGIN would wait for the
  // first write and hold nobody back.
  ASSERT_TRUE(blocker->exec_own("BEGIN IMMEDIATE").has_value());
  // Both results start as failures, so a thread that never assigned its own would be noticed. Each
  // thread writes one variable and uses one Database, and the results are read only after the
  // joins, so no mutex is needed.
  Outcome<Json> first = code(kStorageUnavailable), second = code(kStorageUnavailable);
  std::thread ta([&] { first = a->bootstrap(notes_bootstrap()); });
  std::thread tb([&] { second = b->bootstrap(notes_bootstrap()); });
  // Gives both threads time to reach the held lock. If one of them is slower the overlap is
  // smaller, but both bootstraps must still succeed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(blocker->exec_own("COMMIT").has_value());
  ta.join();
  tb.join();
  EXPECT_TRUE(first.has_value()) << error_code(first.error());
  EXPECT_TRUE(second.has_value()) << error_code(second.error());
}

// A refusal does not use up the one bootstrap an object gets: the same Database turns down four
// payloads and then accepts the fifth. The upper bound is 2^53 - 1, so 9007199254740992 is refused
// and 9007199254740991 passes; at the lower end 0 is refused.
TEST(DatabaseBootstrap, SchemaVersionBounds) {
  TempDir dir;
  auto db = Database::open(dir.file("a.sqlite3"));
  Json payload = boot_with({}, Json::array());
  payload["schemaVersion"] = 0;
  EXPECT_EQ(error_code(db->bootstrap(payload).error()), "unsupported_schema");
  payload["schemaVersion"] = 9007199254740992ULL;
  EXPECT_EQ(error_code(db->bootstrap(payload).error()), "unsupported_schema");
  // The value is whole, but 1.0 is a floating-point number in JSON. It counts as a malformed
  // payload, hence protocol_error and not unsupported_schema.
  payload["schemaVersion"] = 1.0;
  EXPECT_EQ(error_code(db->bootstrap(payload).error()), "protocol_error");
  // The version goes back to a valid 1 in the next line, which leaves the unknown key as the only
  // thing wrong.
  payload["extra"] = true;
  payload["schemaVersion"] = 1;
  EXPECT_EQ(error_code(db->bootstrap(payload).error()), "protocol_error");
  payload.erase("extra");
  payload["schemaVersion"] = 9007199254740991ULL;
  EXPECT_TRUE(db->bootstrap(payload).has_value());
}

struct RegistrationCase {
  // Becomes part of the test name through the lambda at the end of the table, so it must be unique
  // and contain only letters, digits and underscores.
  const char* name;
  std::vector<std::string> schema;
  Json statements;
  const char* expected;  // nullptr: accepted
};

class Registration : public ::testing::TestWithParam<RegistrationCase> {};

// Each case runs one complete bootstrap on a new file, so no case can see tables or registrations
// left by another.
TEST_P(Registration, AppliesPrefixSemicolonAndAuthorizerRules) {
  const auto& c = GetParam();
  TempDir dir;
  auto db = Database::open(dir.file("r.sqlite3"));
  auto outcome = db->bootstrap(boot_with(c.schema, c.statements));
  // Accepted cases stop here, because the checks further down demand that no table and no meta row
  // exist.
  if (c.expected == nullptr) {
    EXPECT_TRUE(outcome.has_value()) << error_code(outcome.error());
    return;
  }
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(error_code(outcome.error()), c.expected);
  EXPECT_FALSE(db->bootstrapped());
  // A failed first bootstrap leaves no table and no meta row behind.
  auto count = db->prepare_own(
      "SELECT (SELECT count(*) FROM sqlite_master WHERE tbl_name NOT LIKE '\\_ostrel\\_%' ESCAPE "
      "'\\'), (SELECT count(*) FROM _ostrel_meta)");
  // In LIKE an underscore matches any character, so the escape makes it literal and only names
  // with the real prefix are left out. For an index, tbl_name holds its table, so indexes of the
  // reserved tables are left out too. The prepare also needs _ostrel_meta to exist after the
  // failed bootstrap.
  ASSERT_TRUE(count.has_value());
  ASSERT_TRUE(count->step().value());
  EXPECT_EQ(count->column_int64(0), 0);
  EXPECT_EQ(count->column_int64(1), 0);
}

// A std::string and not a bare literal, so that cases can append a second statement with +.
const std::string kT = "CREATE TABLE t (a INTEGER, b TEXT)";

// Several cases form pairs around one rule. Lower case and leading spaces are fine, but a tab
// after INSERT is refused although SQLite would take it. "SELECT a FROM t;; " passes because the
// semicolons stand together at the end; "SELECT a FROM t; ;" and a semicolon inside a literal
// fail. Entries such as a CREATE TABLE followed by DROP TABLE have an allowed beginning, so
// checking the prefix alone would let them through. The missing column shows that SQL is compiled
// at registration and not at first use.
INSTANTIATE_TEST_SUITE_P(
    Table, Registration,
    ::testing::Values(
        RegistrationCase{"lower_case_with_leading_space",
                         {"   create table t (a INTEGER)"},
                         Json::array(),
                         nullptr},
        RegistrationCase{
            "if_not_exists", {"CREATE TABLE IF NOT EXISTS t (a)"}, Json::array(), nullptr},
        RegistrationCase{"index", {kT, "CREATE UNIQUE INDEX ti ON t(a)"}, Json::array(), nullptr},
        RegistrationCase{"empty_entry", {"   "}, Json::array(), "protocol_error"},
        RegistrationCase{
            "temp_table", {"CREATE TEMP TABLE t (a)"}, Json::array(), "protocol_error"},
        RegistrationCase{"view", {"CREATE VIEW v AS SELECT 1"}, Json::array(), "protocol_error"},
        RegistrationCase{"virtual_table",
                         {"CREATE VIRTUAL TABLE v USING fts5(a)"},
                         Json::array(),
                         "protocol_error"},
        RegistrationCase{"table_then_trigger",
                         {kT + "; CREATE TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM t; END"},
                         Json::array(),
                         "protocol_error"},
        RegistrationCase{
            "reserved_table_name", {"CREATE TABLE _ostrel_x (a)"}, Json::array(), "protocol_error"},
        RegistrationCase{"index_on_reserved_table",
                         {"CREATE UNIQUE INDEX x ON _ostrel_operations(abs(1))"},
                         Json::array(),
                         "protocol_error"},
        RegistrationCase{"index_on_reserved_table_upper_case",
                         {"CREATE INDEX y ON _OSTREL_META(version)"},
                         Json::array(),
                         "protocol_error"},
        RegistrationCase{
            "table_then_drop", {kT + "; DROP TABLE t"}, Json::array(), "protocol_error"},
        RegistrationCase{"lower_case_insert",
                         {kT},
                         Json::array({stmt("i", "insert into t(a) values (?1)", "execute")}),
                         nullptr},
        RegistrationCase{"insert_with_tab",
                         {kT},
                         Json::array({stmt("i", "INSERT\tINTO t(a) VALUES (1)", "execute")}),
                         "protocol_error"},
        RegistrationCase{"replace",
                         {kT},
                         Json::array({stmt("i", "REPLACE INTO t(a) VALUES (1)", "execute")}),
                         "protocol_error"},
        RegistrationCase{"two_trailing_semicolons",
                         {kT},
                         Json::array({stmt("q", "SELECT a FROM t;; ", "query")}),
                         nullptr},
        RegistrationCase{"semicolon_in_literal",
                         {kT},
                         Json::array({stmt("q", "SELECT ';' FROM t", "query")}),
                         "protocol_error"},
        RegistrationCase{"space_between_semicolons",
                         {kT},
                         Json::array({stmt("q", "SELECT a FROM t; ;", "query")}),
                         "protocol_error"},
        RegistrationCase{"query_kind_for_write",
                         {kT},
                         Json::array({stmt("q", "SELECT a FROM t", "execute")}),
                         "protocol_error"},
        RegistrationCase{"unknown_kind",
                         {kT},
                         Json::array({stmt("q", "SELECT a FROM t", "Query")}),
                         "protocol_error"},
        RegistrationCase{"duplicate_id",
                         {kT},
                         Json::array({stmt("q", "SELECT a FROM t", "query"),
                                      stmt("q", "SELECT b FROM t", "query")}),
                         "protocol_error"},
        RegistrationCase{"missing_column",
                         {kT},
                         Json::array({stmt("q", "SELECT zz FROM t", "query")}),
                         "protocol_error"},
        RegistrationCase{
            "pragma_table_info",
            {kT},
            Json::array({stmt("q", "SELECT name FROM pragma_table_info('t')", "query")}),
            "protocol_error"},
        RegistrationCase{"reads_meta",
                         {kT},
                         Json::array({stmt("q", "SELECT version FROM _ostrel_meta", "query")}),
                         "protocol_error"},
        RegistrationCase{"load_extension",
                         {kT},
                         Json::array({stmt("q", "SELECT load_extension('x')", "query")}),
                         "protocol_error"},
        RegistrationCase{"fts3_tokenizer",
                         {kT},
                         Json::array({stmt("q", "SELECT fts3_tokenizer('simple')", "query")}),
                         "protocol_error"},
        RegistrationCase{"readfile",
                         {kT},
                         Json::array({stmt("q", "SELECT readfile('/etc/passwd')", "query")}),
                         "protocol_error"},
        RegistrationCase{"writefile",
                         {kT},
                         Json::array({stmt("q", "SELECT writefile('/tmp/x', 'y')", "query")}),
                         "protocol_error"},
        RegistrationCase{
            "edit", {kT}, Json::array({stmt("q", "SELECT edit('x')", "query")}), "protocol_error"},
        RegistrationCase{"select_json_functions",
                         {kT},
                         Json::array({stmt("q", "SELECT json_set('{}', '$.a', 1)", "query")}),
                         nullptr}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Each denied action, reached through a statement SQLite authorizes with that
// action code, fails the prepare under restricted mode.
struct DeniedStatement {
  const char* name;
  const char* sql;
  // Passed straight to authorize as well, except for SQLITE_FUNCTION and SQLITE_READ, where the
  // name decides and not the code.
  int action;
};

class Authorizer : public ::testing::TestWithParam<DeniedStatement> {};

// Prepares the same SQL twice on one connection, so restricted mode is the only difference between
// the two results. Nothing is stepped: DROP TABLE t drops nothing, and DETACH compiles although no
// database called other is attached.
TEST_P(Authorizer, DeniesEachRefusedAction) {
  const auto& c = GetParam();
  TempDir dir;
  auto db = Database::open(dir.file("a.sqlite3"));
  // These objects give the drop, alter and trigger cases something real to name. Without them the
  // first prepare would fail by itself and the second failure would prove nothing.
  ASSERT_TRUE(db->exec_own("CREATE TABLE t (a); CREATE INDEX ti ON t(a); "
                           "CREATE VIRTUAL TABLE v USING fts5(x);")
                  .has_value());
  // A throwaway statement is enough to reach the connection, since SQLite can name the connection
  // of any statement. The handle belongs to db and must not be closed here.
  sqlite3* handle = sqlite3_db_handle(db->prepare_own("SELECT 1")->handle());
  auto prepare = [&] {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(handle, c.sql, -1, &raw, nullptr);
    // After a failed prepare raw is null, so there is something to finalize only when the SQL
    // compiled. A statement left open would keep the connection from closing cleanly.
    if (raw) sqlite3_finalize(raw);
    return rc;
  };
  // The statement compiles without the authorizer, so the refusal is its.
  EXPECT_EQ(prepare(), SQLITE_OK) << c.sql;
  db->restricted(true);
  EXPECT_NE(prepare(), SQLITE_OK) << c.sql;
  db->restricted(false);
  // With these arguments a function or a read is not refused, because neither a denied function
  // nor a reserved table is named. The remaining codes must be denied even for an ordinary name
  // such as "t".
  if (c.action != SQLITE_FUNCTION && c.action != SQLITE_READ) {
    EXPECT_EQ(authorize(nullptr, c.action, "t", nullptr, "main", nullptr), SQLITE_DENY);
  }
}

// No case bootstraps, so the ones on reserved tables compile in the first prepare because those
// tables exist as soon as open returns. SQLite finds _OSTREL_META in either letter case, so the
// refusal must ignore case too.
INSTANTIATE_TEST_SUITE_P(
    Table, Authorizer,
    ::testing::Values(
        DeniedStatement{"create_temp_trigger",
                        "CREATE TEMP TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END",
                        SQLITE_CREATE_TEMP_TRIGGER},
        DeniedStatement{"create_trigger", "CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END",
                        SQLITE_CREATE_TRIGGER},
        DeniedStatement{"drop_index", "DROP INDEX ti", SQLITE_DROP_INDEX},
        DeniedStatement{"drop_table", "DROP TABLE t", SQLITE_DROP_TABLE},
        DeniedStatement{"pragma", "PRAGMA user_version", SQLITE_PRAGMA},
        DeniedStatement{"transaction", "BEGIN", SQLITE_TRANSACTION},
        DeniedStatement{"attach", "ATTACH DATABASE ':memory:' AS other", SQLITE_ATTACH},
        DeniedStatement{"detach", "DETACH DATABASE other", SQLITE_DETACH},
        DeniedStatement{"alter_table", "ALTER TABLE t ADD COLUMN b", SQLITE_ALTER_TABLE},
        DeniedStatement{"create_vtable", "CREATE VIRTUAL TABLE w USING fts5(y)",
                        SQLITE_CREATE_VTABLE},
        DeniedStatement{"drop_vtable", "DROP TABLE v", SQLITE_DROP_VTABLE},
        DeniedStatement{"savepoint", "SAVEPOINT s", SQLITE_SAVEPOINT},
        DeniedStatement{"function_load_extension", "SELECT load_extension('x')", SQLITE_FUNCTION},
        DeniedStatement{"function_fts3_tokenizer", "SELECT fts3_tokenizer('simple')",
                        SQLITE_FUNCTION},
        DeniedStatement{"reserved_table", "SELECT * FROM _ostrel_operations", SQLITE_READ},
        DeniedStatement{"reserved_table_upper_case", "SELECT * FROM _OSTREL_META", SQLITE_READ},
        DeniedStatement{"pragma_function", "SELECT * FROM pragma_database_list", SQLITE_READ}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// SQLITE_CREATE_VIEW is allowed here although the Registration table refuses a CREATE VIEW entry.
// That refusal therefore comes from another rule than the action code, and both have to be kept in
// mind when either changes.
TEST(AuthorizerRule, AllowsOrdinaryActions) {
  for (int action :
       {SQLITE_CREATE_INDEX, SQLITE_CREATE_TABLE, SQLITE_CREATE_TEMP_TABLE, SQLITE_CREATE_VIEW,
        SQLITE_DELETE, SQLITE_INSERT, SQLITE_READ, SQLITE_SELECT, SQLITE_UPDATE, SQLITE_DROP_VIEW,
        SQLITE_DROP_TRIGGER, SQLITE_REINDEX, SQLITE_ANALYZE, SQLITE_RECURSIVE}) {
    EXPECT_EQ(authorize(nullptr, action, "notes", "title", "main", nullptr), SQLITE_OK) << action;
  }
  // For a function SQLite puts the name in the second name argument and leaves the first null, so
  // the rule must accept null in either place.
  EXPECT_EQ(authorize(nullptr, SQLITE_FUNCTION, nullptr, "json_set", nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(authorize(nullptr, SQLITE_FUNCTION, nullptr, "LOAD_EXTENSION", nullptr, nullptr),
            SQLITE_DENY);
  EXPECT_EQ(authorize(nullptr, SQLITE_SELECT, "Pragma_x", nullptr, nullptr, nullptr), SQLITE_DENY);
}

// Index and trigger actions name their object first and the table second:
// the reserved prefix counts in the table argument too.
TEST(AuthorizerRule, DeniesIndexAndTriggerActionsOnReservedTables) {
  for (int action : {SQLITE_CREATE_INDEX, SQLITE_CREATE_TEMP_INDEX, SQLITE_DROP_TEMP_INDEX,
                     SQLITE_DROP_TRIGGER, SQLITE_DROP_TEMP_TRIGGER}) {
    // The ordinary table comes first to show that the action itself is allowed. The object name
    // "x" stays the same in all three calls, so the denials can only come from the table argument.
    EXPECT_EQ(authorize(nullptr, action, "x", "notes", "main", nullptr), SQLITE_OK) << action;
    EXPECT_EQ(authorize(nullptr, action, "x", "_ostrel_operations", "main", nullptr), SQLITE_DENY)
        << action;
    EXPECT_EQ(authorize(nullptr, action, "x", "_Ostrel_Meta", "main", nullptr), SQLITE_DENY)
        << action;
  }
}

// Receipts keep working after a refused index: the refusal left nothing behind.
TEST(AuthorizerRule, RefusedReservedIndexLeavesBatchesWorking) {
  TempDir dir;
  auto db = Database::open(dir.file("i.sqlite3"));
  ASSERT_TRUE(db.has_value());
  Json boot = notes_bootstrap();
  // abs(1) is the same for every row, so with this unique index in place a second receipt would
  // collide with the first. That is why two batches follow; a single one would pass even if the
  // index had survived.
  boot["schema"].push_back("CREATE UNIQUE INDEX x ON _ostrel_operations(abs(1))");
  EXPECT_EQ(error_code(db->bootstrap(boot).error()), "protocol_error");
  // The refused index stood last in the schema, after both CREATE TABLE entries. The plain payload
  // can succeed on the same object only if those tables were undone as well.
  ASSERT_TRUE(db->bootstrap(notes_bootstrap()).has_value());
  for (const char* title : {"one", "two"}) {
    // The title column is unique, so each batch needs its own title as well as its own operation
    // id.
    Json batch{{"operationId", std::string("op-") + title},
               {"statements",
                {{{"statementId", "add"}, {"params", {title, "b"}}, {"expectedChanges", 1}}}}};
    EXPECT_TRUE(db->batch(batch).has_value()) << title;
  }
}

TEST(Values, ConvertsScalarsAndRefusesTheRest) {
  auto converted = values(Json::parse(R"([null, "s", -5, 18446744073709551615, 1.5])"));
  ASSERT_TRUE(converted.has_value());
  ASSERT_EQ(converted->size(), 5u);
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>((*converted)[0]));
  EXPECT_EQ(std::get<std::string>((*converted)[1]), "s");
  EXPECT_EQ(std::get<std::int64_t>((*converted)[2]), -5);
  // 18446744073709551615 is 2^64 - 1 and does not fit std::int64_t, so it becomes a double instead
  // of wrapping to -1. The nearest double is 2^64, and the literal on the right rounds to the same
  // value.
  EXPECT_DOUBLE_EQ(std::get<double>((*converted)[3]), 18446744073709551615.0);
  EXPECT_DOUBLE_EQ(std::get<double>((*converted)[4]), 1.5);
  // A bool is refused and not turned into 0 or 1, and arrays and objects are not stored as JSON
  // text.
  EXPECT_EQ(error_code(values(Json::parse("[true]")).error()), "protocol_error");
  EXPECT_EQ(error_code(values(Json::parse("[[1]]")).error()), "protocol_error");
  EXPECT_EQ(error_code(values(Json::parse("[{}]")).error()), "protocol_error");
}

}  // namespace
}  // namespace ostrel::storage
