/*
 * Exercises Database::batch from outside: replay by operation id, rollback, limits, JSON deltas
 * and the identity that ties a payload to its receipt. Most tests open a bootstrapped database in
 * a temporary directory, run batches built by small helpers, then read the rows or the operation
 * status back to see what was really kept. Failures are compared by their code text, because that
 * code is all the engine reports. The delta tests share a fixture whose validator records each
 * result it is shown.
 */
#include <gtest/gtest.h>

#include "platform/storage/database.hpp"
#include "platform/storage/tests/storage_fixture.hpp"

namespace ostrel::storage {
namespace {

using testing::open_bootstrapped;
using testing::TempDir;

// The expected count is part of the request: the batch commits only if the statement changes
// exactly that many rows.
Json op(const std::string& id, Json params, std::uint64_t expected) {
  return Json{{"statementId", id}, {"params", std::move(params)}, {"expectedChanges", expected}};
}

Json batch_of(const std::string& operation_id, Json statements) {
  return Json{{"operationId", operation_id}, {"statements", std::move(statements)}};
}

Json rows(Database& db) {
  auto result = db.query(Json{{"statementId", "all"}, {"params", Json::array()}});
  EXPECT_TRUE(result.has_value());
  return result ? (*result)["rows"] : Json();
}

// Reads the status through operation_status, so it shows whether a receipt was recorded,
// independently of what batch answered.
std::string status_of(Database& db, const std::string& id) {
  auto status = db.operation_status(id);
  EXPECT_TRUE(status.has_value());
  return (*status)["status"].get<std::string>();
}

TEST(Batch, ReplaysIdenticalPayloadAndRefusesAnotherUnderTheSameId) {
  TempDir dir;
  auto db = open_bootstrapped(dir);
  Json payload = batch_of("op-1", {op("add", {"a", "x"}, 1), op("add", {"b", nullptr}, 1)});
  auto first = db.batch(payload);
  ASSERT_TRUE(first.has_value()) << error_code(first.error());
  EXPECT_EQ(
      *first,
      Json::parse(
          R"({"operationId":"op-1","results":[{"changes":1},{"changes":1}],"status":"committed"})"));
  // The replay runs nothing: the unique title would refuse a second insert.
  auto again = db.batch(payload);
  ASSERT_TRUE(again.has_value()) << error_code(again.error());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(rows(db).size(), 2u);

  // Three variations under the used id follow. Changing one parameter, swapping two statements or
  // adding an empty jsonDeltas array each gives a different identity, even though the last asks
  // for no extra work.
  Json changed = payload;
  changed["statements"][1]["params"][1] = "y";
  EXPECT_EQ(error_code(db.batch(changed).error()), "command_conflict");
  Json reordered = payload;
  std::swap(reordered["statements"][0], reordered["statements"][1]);
  EXPECT_EQ(error_code(db.batch(reordered).error()), "command_conflict");
  Json with_empty_deltas = payload;
  with_empty_deltas["jsonDeltas"] = Json::array();
  EXPECT_EQ(error_code(db.batch(with_empty_deltas).error()), "command_conflict");
  // The receipt still holds the first answer after the three refusals.
  EXPECT_EQ(*db.operation_status("op-1"), *first);
}

TEST(Batch, AFailingStatementRollsBackEverything) {
  TempDir dir;
  auto db = open_bootstrapped(dir);
  ASSERT_TRUE(db.batch(batch_of("seed", {op("add", {"dup", nullptr}, 1)})).has_value());
  // Second statement violates the unique title after the first inserted.
  Json failing = batch_of("op-2", {op("add", {"new", nullptr}, 1), op("add", {"dup", nullptr}, 1)});
  EXPECT_EQ(error_code(db.batch(failing).error()), "storage_unavailable");
  // Only the seed row is left: the row "new", inserted by the first statement, went away with the
  // failing second one.
  EXPECT_EQ(rows(db).size(), 1u);
  EXPECT_EQ(status_of(db, "op-2"), "unknown");
  // Nothing was recorded, so the id may be used again with another payload.
  auto retry = db.batch(batch_of("op-2", {op("add", {"new", nullptr}, 1)}));
  EXPECT_TRUE(retry.has_value());
}

TEST(Batch, ExpectedChangesMustMatchExactly) {
  TempDir dir;
  auto db = open_bootstrapped(dir);
  // Changing no row is a success when 0 was declared, so an update that finds nothing is not an
  // error in itself.
  auto none = db.batch(batch_of("u0", {op("retitle", {"nobody", "x"}, 0)}));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)["results"][0]["changes"], 0);
  ASSERT_TRUE(
      db.batch(batch_of("seed", {op("add", {"a", nullptr}, 1), op("add", {"b", nullptr}, 1)}))
          .has_value());
  // One change is declared while the table holds two rows. The mismatch is found only after the
  // statement has run, so the row count and the status below confirm that its effect was undone.
  EXPECT_EQ(error_code(db.batch(batch_of("c1", {op("clear", Json::array(), 1)})).error()),
            "revision_conflict");
  EXPECT_EQ(rows(db).size(), 2u);
  EXPECT_EQ(status_of(db, "c1"), "unknown");
}

TEST(Batch, LimitsAndShapes) {
  TempDir dir;
  auto db = open_bootstrapped(dir);
  // An empty batch is reported as a limit, not as a malformed payload.
  EXPECT_EQ(error_code(db.batch(batch_of("e", Json::array())).error()), "resource_limit");
  Json many = Json::array();
  // 257 is one more than kMaxBatchStatements.
  for (int i = 0; i < 257; ++i) many.push_back(op("retitle", {"a", "b"}, 0));
  EXPECT_EQ(error_code(db.batch(batch_of("m", many)).error()), "resource_limit");
  Json deltas = Json::array();
  for (int i = 0; i < 257; ++i) deltas.push_back(Json::object());
  Json too_many = batch_of("d", {op("put_doc", {nullptr}, 1)});
  too_many["jsonDeltas"] = deltas;
  EXPECT_EQ(error_code(db.batch(too_many).error()), "protocol_error");  // entries are not deltas
  // "all" is registered as a query, and a batch accepts only execute statements.
  EXPECT_EQ(error_code(db.batch(batch_of("q", {op("all", Json::array(), 0)})).error()),
            "protocol_error");
  // A JSON boolean has no SqlValue alternative, so it is refused and not turned into 0 or 1.
  EXPECT_EQ(error_code(db.batch(batch_of("b", {op("add", {true, nullptr}, 1)})).error()),
            "protocol_error");
  // One parameter for a statement that takes two has a valid shape, so it fails later, at binding,
  // with the storage code.
  EXPECT_EQ(error_code(db.batch(batch_of("p", {op("add", {"only-one"}, 1)})).error()),
            "storage_unavailable");
  // 9007199254740992 is 2^53, one past kMaxSafeInteger.
  EXPECT_EQ(
      error_code(db.batch(batch_of("x", {op("add", {"a", nullptr}, 9007199254740992ULL)})).error()),
      "protocol_error");
}

TEST(Batch, OperationStatusNeedsNoBootstrap) {
  TempDir dir;
  auto db = Database::open(dir.file("runvale.sqlite3"));
  auto status = db->operation_status("never");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, Json::parse(R"({"operationId":"never","status":"unknown"})"));
  // Unlike the status lookup, a batch needs the registered statements, so it is refused before
  // bootstrap.
  EXPECT_EQ(error_code(db->batch(batch_of("x", {op("add", {"a", nullptr}, 1)})).error()),
            "protocol_error");
}

// Holds one database per test. The validator captures this, which stays valid because the database
// is a member of the fixture and cannot outlive it.
class JsonDeltas : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.emplace(open_bootstrapped(dir_));
    db_->set_delta_query_validator([this](const Json& result) -> Done {
      validated_.push_back(result);
      return {};
    });
  }
  // Both indexes count from zero. Each field value is a string holding JSON text, so "2" sets the
  // number 2 and a string value needs its own quotes.
  Json delta(std::uint64_t statement, std::uint64_t parameter, Json fields,
             const std::string& base = "doc", const std::string& column = "doc") {
    return Json{{"statementIndex", statement},
                {"parameterIndex", parameter},
                {"baseStatementId", base},
                {"baseColumn", column},
                {"fields", std::move(fields)}};
  }
  Outcome<Json> run(const std::string& id, Json statements, Json deltas) {
    Json payload = batch_of(id, std::move(statements));
    payload["jsonDeltas"] = std::move(deltas);
    return db_->batch(payload);
  }
  std::string stored_doc() {
    auto result = db_->query(Json{{"statementId", "docs"}, {"params", Json::array()}});
    return (*result)["rows"][0]["doc"].get<std::string>();
  }
  TempDir dir_;
  std::optional<Database> db_;
  std::vector<Json> validated_;
};

TEST_F(JsonDeltas, SeesEarlierStatementsAndAppliesFieldsInByteOrder) {
  // Statement 0 stores {"keep":1}, then the delta fills the null parameter of statement 1. Its
  // base is read after statement 0 has run, so keep survives. The new fields follow in byte order,
  // where uppercase A comes before b, whatever order the payload gave.
  auto outcome = run("d1", {op("put_doc", {R"({"keep":1})"}, 1), op("put_doc", {nullptr}, 1)},
                     {delta(1, 0, {{"b", "2"}, {"A", R"("x")"}, {"nested", R"({"k":[1]})"}})});
  ASSERT_TRUE(outcome.has_value()) << error_code(outcome.error());
  EXPECT_EQ(stored_doc(), R"({"keep":1,"A":"x","b":2,"nested":{"k":[1]}})");
  ASSERT_EQ(validated_.size(), 1u);  // once per distinct base statement
  // The validator was shown the finished document, so it runs after the statements and not on the
  // base as first read. The column is named Doc here while the delta asked for doc, so letter case
  // does not matter in matching it.
  EXPECT_EQ(validated_[0]["rows"][0]["Doc"], stored_doc());
}

TEST_F(JsonDeltas, RefusesBadTargetsBasesAndFields) {
  ASSERT_TRUE(run("seed", {op("put_doc", {R"({"a":1})"}, 1)}, Json::array()).has_value());
  // Each case spoils one thing in an otherwise plain delta. The target must be an existing
  // parameter that is null and is named by no other delta, and the base must be a query without
  // parameters. The 65-character name is one over kMaxDeltaFieldName.
  struct Case {
    const char* name;
    Json statements;
    Json deltas;
  } cases[] = {
      {"non_null_target", {op("put_doc", {"{}"}, 1)}, {delta(0, 0, {{"a", "1"}})}},
      {"index_out_of_range", {op("put_doc", {nullptr}, 1)}, {delta(0, 1, {{"a", "1"}})}},
      {"statement_out_of_range", {op("put_doc", {nullptr}, 1)}, {delta(1, 0, {{"a", "1"}})}},
      {"same_target_twice",
       {op("put_doc", {nullptr}, 1)},
       {delta(0, 0, {{"a", "1"}}), delta(0, 0, {{"b", "1"}})}},
      {"dot_in_name", {op("put_doc", {nullptr}, 1)}, {delta(0, 0, {{"a.b", "1"}})}},
      {"hyphen_in_name", {op("put_doc", {nullptr}, 1)}, {delta(0, 0, {{"a-b", "1"}})}},
      {"long_name", {op("put_doc", {nullptr}, 1)}, {delta(0, 0, {{std::string(65, 'n'), "1"}})}},
      {"value_not_json", {op("put_doc", {nullptr}, 1)}, {delta(0, 0, {{"a", "{nope"}})}},
      {"missing_column",
       {op("put_doc", {nullptr}, 1)},
       {delta(0, 0, {{"a", "1"}}, "doc", "other")}},
      {"base_is_execute", {op("put_doc", {nullptr}, 1)}, {delta(0, 0, {{"a", "1"}}, "put_doc")}},
      {"base_takes_params",
       {op("put_doc", {nullptr}, 1)},
       {delta(0, 0, {{"a", "1"}}, "by_title", "body")}},
  };
  for (auto& c : cases) {
    auto outcome = run(std::string("x-") + c.name, c.statements, c.deltas);
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(error_code(outcome.error()), "protocol_error") << c.name;
  }
  Json fields = Json::object();
  // 33 fields is one over kMaxDeltaFields.
  for (int i = 0; i < 33; ++i) fields["f" + std::to_string(i)] = "1";
  EXPECT_EQ(error_code(run("x-33", {op("put_doc", {nullptr}, 1)}, {delta(0, 0, fields)}).error()),
            "protocol_error");
  // No refused batch has touched the seeded document.
  EXPECT_EQ(stored_doc(), R"({"a":1})");
}

TEST_F(JsonDeltas, BaseMustBeExactlyOneTextRow) {
  // No row yet.
  EXPECT_EQ(
      error_code(run("none", {op("put_doc", {nullptr}, 1)}, {delta(0, 0, {{"a", "1"}})}).error()),
      "protocol_error");
  // Writes directly with exec_own, since the table needs contents that the registered statements
  // are not used to create.
  ASSERT_TRUE(db_->exec_own("INSERT INTO docs VALUES (1, 'x'), (2, 'y')").has_value());
  EXPECT_EQ(
      error_code(
          run("two", {op("put_doc", {nullptr}, 1)}, {delta(0, 0, {{"a", "1"}}, "docs")}).error()),
      "protocol_error");
  // A value that is not TEXT (a blob here) cannot be a base.
  ASSERT_TRUE(db_->exec_own("DELETE FROM docs WHERE id=2; UPDATE docs SET doc=X'7b7d' WHERE id=1")
                  .has_value());
  EXPECT_EQ(
      error_code(run("blob", {op("put_doc", {nullptr}, 1)}, {delta(0, 0, {{"a", "1"}})}).error()),
      "protocol_error");
}

TEST_F(JsonDeltas, ValidatorCodePassesThroughAndRollsBack) {
  db_->set_delta_query_validator([](const Json&) -> Done { return code(kResourceLimit); });
  // The first statement succeeds before the validator refuses, so the empty table below proves
  // that a late refusal undoes earlier writes too. The validator's own code comes back unchanged.
  EXPECT_EQ(error_code(run("v", {op("put_doc", {"{}"}, 1), op("put_doc", {nullptr}, 1)},
                           {delta(1, 0, {{"a", "1"}})})
                           .error()),
            "resource_limit");
  auto result = db_->query(Json{{"statementId", "docs"}, {"params", Json::array()}});
  EXPECT_TRUE((*result)["rows"].empty());
}

TEST(BatchIdentity, StableOverKeyOrderAndBudgetCountsEscapes) {
  // The two texts differ only in key order and spacing, which the canonical form removes before
  // hashing.
  auto a = operation_identity(Json::parse(R"({"operationId":"x","statements":[]})"));
  auto b = operation_identity(Json::parse(R"({ "statements" : [], "operationId":"x"})"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(a->starts_with("sha256:"));
  EXPECT_TRUE(receipt_matches(*a, *a));
  // A stored receipt may be the hash or the full canonical payload text; both match the same
  // identity.
  EXPECT_TRUE(receipt_matches(R"({"operationId":"x","statements":[]})", *a));
  EXPECT_FALSE(receipt_matches("other", *a));
  // The two surrounding quotes count: a text of budget minus 2 fills the budget exactly, and one
  // more character exceeds it.
  EXPECT_TRUE(json_string_budget(std::string(kJsonStringBudget - 2, 'a')).has_value());
  EXPECT_EQ(error_code(json_string_budget(std::string(kJsonStringBudget - 1, 'a')).error()),
            "resource_limit");
  // A newline is escaped to two bytes, so half the budget in newlines already fills it and the
  // quotes push it 2 bytes over.
  EXPECT_EQ(error_code(json_string_budget(std::string(kJsonStringBudget / 2, '\n')).error()),
            "resource_limit");
}

}  // namespace
}  // namespace ostrel::storage
