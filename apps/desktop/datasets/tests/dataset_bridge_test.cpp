// The bridge's activation rules and locks, dataset_rpc over a real library,
// and the agent's context reads against the same file as sqlite3 sees it.
#include "apps/desktop/datasets/dataset_bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "apps/desktop/datasets/dataset_rpc.hpp"
#include "apps/desktop/datasets/tests/dataset_support.hpp"
#include "apps/desktop/tests/support/context_reads.hpp"
#include "contexts/dataset/context_reads.hpp"

namespace ostrel::desktop::datasets {
namespace {

using namespace testing;

// A hand-set clock for the bridge. It stands at 1000000 and no test here moves it; the tests
// choose expiries on either side of that number instead.
struct Clock {
  std::shared_ptr<std::atomic<std::uint64_t>> now =
      std::make_shared<std::atomic<std::uint64_t>>(1000000);
  // The returned function holds its own share of the counter, so it stays valid after the Clock is
  // gone and sees later changes to the value.
  MillisClock fn() const {
    return [now = now]() -> std::optional<std::uint64_t> { return now->load(); };
  }
};

Json ok_reply() { return Json{{"ok", true}}; }

// Success reads as an empty string, which lets a case table hold successes and error codes in one
// column.
std::string error_of(const Result<std::string>& r) { return r ? std::string() : r.error().text(); }

// Each round captures the digest as a command would on arrival, changes the activation, and then
// runs a body under the captured digest.
TEST(DatasetBridge, AdmitsOnlyUnderTheActivationTheCommandArrivedWith) {
  TempDir dir;
  Clock clock;
  DatasetBridge bridge(dir.path(), clock.fn());
  // The body always succeeds, so an error can only come from the bridge's admission.
  auto body = [](const dataset::DatasetStore&) -> Result<std::string> { return std::string("1"); };

  EXPECT_EQ(bridge.active_digest().error(), "DATASET_NOT_ACTIVE");
  // Live strictly before the expiry.
  bridge.set_activation(DatasetActivation{"d1", 1000000});
  EXPECT_EQ(bridge.active_digest().error(), "DATASET_NOT_ACTIVE");
  // The clock reads 1000000: an expiry equal to it was refused above, and one millisecond more is
  // live.
  bridge.set_activation(DatasetActivation{"d1", 1000001});
  ASSERT_TRUE(bridge.active_digest());
  EXPECT_EQ(bridge.active_digest()->digest, "d1");

  struct Case {
    const char* name;
    std::optional<DatasetActivation> before_body;
    std::string want;
  };
  // The digest must match in full, so "d" does not stand for "d1", while a renewed expiry under
  // the same digest is fine. An activation that ran out between capture and body answers as
  // retired, not as inactive.
  const Case cases[] = {
      {"same digest, later expiry", DatasetActivation{"d1", 2000000}, ""},
      {"another digest", DatasetActivation{"d2", 2000000}, "DATASET_GENERATION_RETIRED"},
      {"withdrawn", std::nullopt, "DATASET_GENERATION_RETIRED"},
      {"ran out", DatasetActivation{"d1", 1000000}, "DATASET_GENERATION_RETIRED"},
      {"same digest, prefix", DatasetActivation{"d", 2000000}, "DATASET_GENERATION_RETIRED"},
  };
  for (const auto& c : cases) {
    // Set afresh in each round, so a withdrawn or expired activation from the case before does not
    // carry over.
    bridge.set_activation(DatasetActivation{"d1", 1500000});
    auto captured = bridge.active_digest();
    ASSERT_TRUE(captured);
    bridge.set_activation(c.before_body);
    // Both ways of running a body must give the same verdict, with the store and without it.
    EXPECT_EQ(error_of(bridge.run_with_store(captured->digest, body)), c.want) << c.name;
    EXPECT_EQ(error_of(bridge.run_plain(captured->digest,
                                        [] { return Result<std::string>(std::string("1")); })),
              c.want)
        << c.name;
  }
}

// A body that throws may have left things half done, so the bridge must turn the exception into an
// error and refuse the bodies that follow, although the activation is still live.
TEST(DatasetBridge, ABodyThatUnwindsBreaksTheLocksForLaterBodies) {
  TempDir dir;
  Clock clock;
  DatasetBridge bridge(dir.path(), clock.fn());
  bridge.set_activation(DatasetActivation{"d", 2000000});
  auto thrown = bridge.run_with_store("d", [](const dataset::DatasetStore&) -> Result<std::string> {
    throw std::runtime_error("torn");
  });
  EXPECT_EQ(error_of(thrown), "DATASET_HOST_UNAVAILABLE");
  // These bodies would succeed if they ran. The error shows that they are turned away beforehand,
  // and run_plain is refused just like run_with_store.
  EXPECT_EQ(error_of(bridge.run_with_store(
                "d", [](const dataset::DatasetStore&) { return Result<std::string>("x"); })),
            "DATASET_HOST_UNAVAILABLE");
  EXPECT_EQ(error_of(bridge.run_plain("d", [] { return Result<std::string>("x"); })),
            "DATASET_HOST_UNAVAILABLE");
}

// Breaks the store lock directly, without a throwing body, to see how each kind of caller reports
// it.
TEST(DatasetBridge, ABrokenStoreLockLeavesContextReadsUnavailable) {
  TempDir dir;
  Clock clock;
  DatasetBridge bridge(dir.path(), clock.fn());
  bridge.set_activation(DatasetActivation{"d", 2000000});
  bridge.break_store_lock_for_test();
  // Context reads have their own error vocabulary, so the same broken lock gives
  // "source_unavailable" here and "DATASET_HOST_UNAVAILABLE" for a command. The references name
  // nothing real, yet the answer is about the lock.
  EXPECT_EQ(bridge.context_scope("x", "y", "enumerate", Json::object()).error(),
            "source_unavailable");
  EXPECT_EQ(error_of(bridge.run_with_store(
                "d", [](const dataset::DatasetStore&) { return Result<std::string>("x"); })),
            "DATASET_HOST_UNAVAILABLE");
}

// Calls dataset_rpc on a real library in a temporary folder, without a bridge. The reveal callback
// notes each path it is given and answers reveal_starts, so a test can make the file manager fail.
class DatasetRpcTest : public ::testing::Test {
 protected:
  Result<Json> call(const Json& request) {
    auto text = dataset_rpc(store, request, [this](const std::string& path) {
      revealed.push_back(path);
      return reveal_starts;
    });
    if (!text) return std::unexpected(text.error());
    // Parsing throws on malformed text, so every successful call also shows that its answer is
    // valid JSON.
    return Json::parse(*text);
  }
  std::string error(const Json& request) {
    auto r = call(request);
    return r ? std::string() : r.error().text();
  }

  // The order matters: the store is built from the folder's path and must be destroyed before the
  // folder is.
  TempDir dir;
  dataset::DatasetStore store{dir.path()};
  std::vector<std::string> revealed;
  bool reveal_starts = true;
};

// One dataset goes through its whole life, and each step relies on the one before.
TEST_F(DatasetRpcTest, MethodsReachTheLibrary) {
  auto created = call({{"method", "create"}, {"name", "预算"}});
  ASSERT_TRUE(created) << created.error();
  const std::string id = (*created)["id"];
  EXPECT_EQ((*created)["name"], "预算");
  // The list entry equals the answer of create, so both carry the same members.
  EXPECT_EQ(*call({{"method", "list"}}), Json::array({*created}));
  EXPECT_EQ(*call({{"method", "rename"}, {"id", id}, {"name", "年度预算"}}), ok_reply());
  auto snapshot = call({{"method", "snapshot"}, {"id", id}});
  ASSERT_TRUE(snapshot);
  // The rename above did not count as a change to the content: the revision is still 0, and the
  // first command makes it 1.
  EXPECT_EQ((*snapshot)["revision"], 0);
  auto changed = call({{"method", "command"},
                       {"id", id},
                       {"action",
                        {{"type", "object.add"},
                         {"groupId", first_group(snapshot_of(store, id))},
                         {"name", "表一"},
                         {"titleFieldLabel", "名称"}}}});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ((*changed)["revision"], 1);

  // Removal keeps the file; register brings it back.
  EXPECT_EQ(*call({{"method", "remove"}, {"id", id}}), ok_reply());
  EXPECT_EQ(*call({{"method", "list"}}), Json::array());
  // A removed dataset is refused before the callback runs, which the empty list of revealed paths
  // confirms.
  EXPECT_EQ(error({{"method", "reveal"}, {"id", id}}), "DATASET_NOT_REGISTERED");
  EXPECT_TRUE(revealed.empty());
  // The same id with a new name: the registration is new, the file behind it is the old one.
  auto back = call({{"method", "register"}, {"id", id}, {"name", "回来"}});
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ((*back)["id"], id);
  EXPECT_EQ(*call({{"method", "reveal"}, {"id", id}}), ok_reply());
  ASSERT_EQ(revealed.size(), 1u);
  EXPECT_EQ(revealed[0], (store.root() / (id + ".sqlite")).string());
  reveal_starts = false;
  // The dataset is registered as before; only the callback's false turns the answer into an error.
  EXPECT_EQ(error({{"method", "reveal"}, {"id", id}}), "DATASET_REVEAL_FAILED");
}

TEST_F(DatasetRpcTest, RefusalsNameTheirCause) {
  auto created = call({{"method", "create"}, {"name", "x"}});
  ASSERT_TRUE(created);
  std::string id = (*created)["id"];
  // Differs from the registered id in the case of its letters alone, so the refusal below is about
  // form and not about an unknown id.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    Json request;
    const char* want;
  };
  // Ids are refused for path parts, capitals, braces and a wrong version: the fixed UUID has 11d1
  // as its third group, which marks version 1, not 4. The last case uses a well-formed id, gets
  // past that check and fails because it is already registered.
  const Case cases[] = {
      {Json::array(), "DATASET_INPUT_method"},
      {{{"method", nullptr}}, "DATASET_INPUT_method"},
      {{{"method", 3}}, "DATASET_INPUT_method"},
      {{{"method", "LIST"}}, "DATASET_METHOD_UNSUPPORTED"},
      {{{"method", "snapshot"}}, "DATASET_INPUT_id"},
      {{{"method", "rename"}, {"id", id}}, "DATASET_INPUT_name"},
      {{{"method", "command"}, {"id", id}}, "DATASET_ACTION_MISSING"},
      {{{"method", "attachment_read"}, {"id", id}, {"objectId", "o"}}, "DATASET_INPUT_fieldId"},
      // An id becomes a file name only in the form this library writes.
      {{{"method", "register"}, {"id", "../" + id}, {"name", "n"}}, "DATASET_ID_INVALID"},
      {{{"method", "register"}, {"id", "../../etc/passwd"}, {"name", "n"}}, "DATASET_ID_INVALID"},
      {{{"method", "register"}, {"id", upper}, {"name", "n"}}, "DATASET_ID_INVALID"},
      {{{"method", "register"}, {"id", "{" + id + "}"}, {"name", "n"}}, "DATASET_ID_INVALID"},
      {{{"method", "register"}, {"id", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"}, {"name", "n"}},
       "DATASET_ID_INVALID"},
      {{{"method", "register"}, {"id", id}, {"name", "n"}}, "DATASET_ALREADY_REGISTERED"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.request), c.want) << c.request.dump();
  // "command" hands a null action to the engine, whose own check answers.
  EXPECT_NE(error({{"method", "command"}, {"id", id}, {"action", nullptr}}), "");
  EXPECT_NE(error({{"method", "command"}, {"id", id}, {"action", nullptr}}),
            "DATASET_ACTION_MISSING");
}

// A table of 130 records with a number, a secret and a relation field.
class DatasetContextTest : public ::testing::Test {
 protected:
  // Builds two tables, orders and customers, with one customer and 130 orders. Each step goes
  // through the store's commands, and s holds the latest snapshot, from which ids and the revision
  // are taken.
  void SetUp() override {
    auto ref = store.create("上下文");
    ASSERT_TRUE(ref);
    id = ref->id;
    const std::string group = first_group(snapshot_of(store, id));
    Json s = run(store, id,
                 {{"type", "object.add"},
                  {"groupId", group},
                  {"name", "订单"},
                  {"titleFieldLabel", "名称"}});
    s = run(store, id,
            {{"type", "object.add"},
             {"groupId", group},
             {"name", "客户"},
             {"titleFieldLabel", "名称"}});
    // The object and field commands here give no id, so the ids are looked up by name in the
    // snapshot. Records are different: the test supplies their ids.
    orders = object_named(s, "订单");
    customers = object_named(s, "客户");
    s = run(store, id,
            {{"type", "field.add"}, {"objectId", orders}, {"kind", "number"}, {"label", "金额"}});
    s = run(store, id,
            {{"type", "field.add"},
             {"objectId", orders},
             {"kind", "text"},
             {"label", "口令"},
             {"properties", {{"controlStyle", "secret"}}}});
    s = run(store, id,
            {{"type", "field.add"},
             {"objectId", orders},
             {"kind", "relation"},
             {"label", "客户"},
             {"relation",
              {{"targetObjectId", customers},
               {"multiple", false},
               {"inverseMultiple", true},
               {"inverseLabel", "订单"}}}});
    amount = field_labelled(s, orders, "金额");
    secret = field_labelled(s, orders, "口令");
    relation = field_labelled(s, orders, "客户");
    s = run(
        store, id,
        {{"type", "record.add"}, {"objectId", customers}, {"id", c1}, {"values", Json::object()}});
    // 130 records are just more than one page of 128, so listing them needs a second page.
    for (int i = 0; i < 130; ++i) {
      const std::string rid = record_id(i);
      Json values = Json::object();
      // Every third record, from 0 to 129, has no amount: 44 lack it and 86 have it. This lets the
      // aggregate test tell rows from numeric rows.
      if (i % 3 != 0) values[amount] = i * 1.5;
      // Record 7 has an amount, 10.5, and the secret, and is linked to the customer below, so one
      // record shows all the field kinds.
      if (i == 7) values[secret] = "hunter2";
      s = run(store, id,
              {{"type", "record.add"},
               {"objectId", orders},
               {"id", rid},
               {"position", "end"},
               {"values", values}});
    }
    // The link command needs the relation's own id, which stands inside the field's definition and
    // differs from the field id.
    for (const auto& f : s["fieldsByObject"][orders])
      if (f["id"] == relation) relation_id = f["relation"]["id"];
    // The expected revision must come from the newest snapshot, so s has to be the reply to the
    // last record.add.
    s = run(store, id,
            {{"type", "relation.link"},
             {"expectedRevision", s["revision"]},
             {"fieldId", relation},
             {"relationId", relation_id},
             {"objectId", orders},
             {"recordId", r7},
             {"targetRecordId", c1}});
    // Kept as text because the context reads exchange revisions as strings; a number is refused in
    // a later test.
    revision = std::to_string(s["revision"].get<int>());
    // This bridge gets no test clock, so the expiry is set far ahead.
    bridge.set_activation(DatasetActivation{"act", 4000000000000});
    // The bridge is a member of the fixture, so the shared pointer gets a deleter that does
    // nothing; otherwise it would be destroyed twice.
    reads.datasets = std::shared_ptr<DatasetBridge>(&bridge, [](DatasetBridge*) {});
    // Grants one surface, with the digest set on the bridge just above. The two must agree for a
    // read to be admitted.
    reads.activation = [](std::string_view surface) -> core::Result<std::string> {
      if (surface == "worktable") return std::string("act");
      return std::unexpected(std::string("scope_denied"));
    };
  }

  // A table as the source: objectRef names the table and there is no parent. The record test turns
  // this into a record source by changing three members.
  Json table_source() const {
    return Json{{"surface", "worktable"}, {"rootRef", id},   {"objectRef", orders},
                {"parentRef", nullptr},   {"kind", "table"}, {"paneRef", "p"},
                {"title", "订单"},        {"text", ""},      {"complete", true}};
  }
  core::Result<Json> ask(const std::string& operation, const Json& source, Json object) {
    return reads.ask(operation, source, std::move(object), "gen");
  }
  // Asks the sqlite3 tool about the same file, so expected values do not come from the code under
  // test. The output keeps its closing newline, which the comparisons allow for.
  std::string sql(const std::string& query) {
    auto out = sqlite_cli(store.root() / (id + ".sqlite"), query);
    EXPECT_EQ(out.code, 0) << out.err;
    return out.out;
  }

  // Members are destroyed in reverse order: reads goes before the bridge it points to without
  // owning, and the folder goes last.
  TempDir dir;
  dataset::DatasetStore store{dir.path()};
  DatasetBridge bridge{dir.path()};
  desktop::testing::ContextReads reads;
  std::string id, orders, customers, amount, secret, relation, relation_id, revision;
  // Number 1000 lies outside the 0 to 129 used for orders, so the customer's id can't collide with
  // theirs.
  const std::string c1 = record_id(1000), r1 = record_id(1), r7 = record_id(7);
};

TEST_F(DatasetContextTest, PagesWalkEveryRecordAsSqliteListsThem) {
  std::string listed;
  Json cursor = nullptr;
  int pages = 0;
  // The bound of five stops the test if the cursor never runs out.
  for (; pages < 5; ++pages) {
    Json object = Json::object();
    if (!cursor.is_null()) object["cursor"] = cursor;
    auto page = ask("enumerate", table_source(), object);
    ASSERT_TRUE(page) << page.error();
    for (const auto& item : (*page)["objects"]) {
      // The orders were given no title value, and their titles come back as their ids, which is
      // why the query below lists ids.
      listed += item["title"].get<std::string>() + "\n";
      EXPECT_EQ(item["identity"]["rootRef"], dataset::context::root_ref(id, orders));
      EXPECT_EQ(item["revision"], revision);
    }
    cursor = (*page)["nextCursor"];
    // A page says it is truncated exactly when it hands out a cursor for more.
    EXPECT_EQ((*page)["truncated"], !cursor.is_null());
    if (cursor.is_null()) break;
    EXPECT_EQ(cursor, R"({"offset":128,"revision":")" + revision + R"("})");
  }
  // The last page leaves the loop before the counter rises, so 1 means two pages: 128 records and
  // then 2.
  EXPECT_EQ(pages, 1);
  // The query sorts by id, so this checks the order across pages as well as that no record is
  // missing or repeated.
  EXPECT_EQ(listed,
            sql("SELECT json_extract(r.value,'$.id') FROM state, json_each(data,'$.records') r "
                "WHERE json_extract(r.value,'$.objectId')='" +
                orders + "' ORDER BY 1"));

  struct Case {
    std::string cursor;
    const char* want;
  };
  // A cursor must parse, carry the current revision and hold a whole offset from 0 to 100000. The
  // value 128.0 is refused for being a float. 100000 is the largest accepted and, lying past the
  // 130 records, gives an empty page and no error.
  const Case stale[] = {
      {"not json", "SOURCE_STALE"},
      {R"({"offset":128,"revision":"0"})", "SOURCE_STALE"},
      {R"({"offset":128.0,"revision":")" + revision + "\"}", "SOURCE_STALE"},
      {R"({"offset":-1,"revision":")" + revision + "\"}", "SOURCE_STALE"},
      {R"({"offset":100001,"revision":")" + revision + "\"}", "SOURCE_STALE"},
      {R"({"offset":100000,"revision":")" + revision + "\"}", ""},
  };
  for (const auto& c : stale) {
    auto page = ask("enumerate", table_source(), {{"cursor", c.cursor}});
    EXPECT_EQ(page ? std::string() : page.error(), c.want) << c.cursor;
    if (page) {
      EXPECT_EQ((*page)["objects"], Json::array());
    }
  }
}

TEST_F(DatasetContextTest, AggregatesMatchSqlite) {
  const std::string where = "WHERE json_extract(r.value,'$.objectId')='" + orders + "'";
  // The field id is quoted inside the JSON path so that characters such as dashes are read as part
  // of the key.
  const std::string values = "json_extract(r.value,'$.values.\"" + amount + "\"')";
  auto sum = ask("aggregate", table_source(),
                 {{"aggregate", {{"operation", "sum"}, {"field", amount}, {"excluded", {r1}}}}});
  ASSERT_TRUE(sum) << sum.error();
  // Multiples of 1.5 for the 86 records with an amount add up to 8320.5; without record 1 and its
  // 1.5 that leaves 8319. total() answers a float even when there is nothing to add.
  const double expected =
      std::stod(sql("SELECT total(" + values + ") FROM state, json_each(data,'$.records') r " +
                    where + " AND json_extract(r.value,'$.id')<>'" + r1 + "'"));
  EXPECT_DOUBLE_EQ((*sum)["value"].get<double>(), expected);
  // 130 records less the excluded one, whether or not they have an amount. The numeric rows are
  // fewer, 86 - 1 = 85, and SQL's count skips the missing amounts in the same way.
  EXPECT_EQ((*sum)["rows"], 129);
  EXPECT_EQ(std::to_string((*sum)["numericRows"].get<int>()) + "\n",
            sql("SELECT count(" + values + ") FROM state, json_each(data,'$.records') r " + where +
                " AND json_extract(r.value,'$.id')<>'" + r1 + "'"));
  auto count = ask("aggregate", table_source(),
                   {{"aggregate", {{"operation", "count"}, {"excluded", Json::array()}}}});
  ASSERT_TRUE(count);
  // A count comes back as a float like a sum does, so readers see one number type. It looks at no
  // field, hence zero numeric rows.
  EXPECT_TRUE((*count)["value"].is_number_float());
  EXPECT_EQ((*count)["value"].get<double>(), 130.0);
  EXPECT_EQ((*count)["numericRows"], 0);

  // In order: a wrong-case operation, no excluded list, an unknown field, a sum without a field,
  // an excluded id of 513 characters, and 4097 excluded ids.
  const Json refused[] = {
      {{"operation", "COUNT"}, {"excluded", Json::array()}},
      {{"operation", "count"}},
      {{"operation", "sum"}, {"field", secret + "x"}, {"excluded", Json::array()}},
      {{"operation", "sum"}, {"excluded", Json::array()}},
      {{"operation", "count"}, {"excluded", Json::array({std::string(513, 'a')})}},
      {{"operation", "count"}, {"excluded", std::vector<std::string>(4097, "r")}},
  };
  for (const auto& request : refused)
    EXPECT_EQ(ask("aggregate", table_source(), {{"aggregate", request}}).error(), "CONTEXT_INVALID")
        << request.dump().substr(0, 80);
  // One entry fewer than the refused list, so the cap is exactly 4096. The entries are all the
  // same and name no record, and neither matters.
  EXPECT_TRUE(ask("aggregate", table_source(),
                  {{"aggregate",
                    {{"operation", "count"}, {"excluded", std::vector<std::string>(4096, "r")}}}}));
  EXPECT_EQ(ask("aggregate", table_source(), Json::object()).error(), "CONTEXT_INVALID");
}

TEST_F(DatasetContextTest, RecordsReadAsTextWithSecretsRedactedAndLinksResolved) {
  Json record_source = table_source();
  record_source["kind"] = "record";
  // For a record source objectRef is the record and parentRef its table, where the table source
  // has the table in objectRef.
  record_source["objectRef"] = r7;
  record_source["parentRef"] = orders;
  auto read = ask("read", record_source, Json::object());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["complete"], true);
  const std::string text = (*read)["text"];
  // Searches the raw text before parsing, so the secret would be found in whatever member it
  // turned up.
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  Json entries = Json::parse(text);
  // The checks in the loop run only for fields that appear, so these flags keep the test from
  // passing when one is absent.
  bool saw_secret = false, saw_link = false;
  for (const auto& entry : entries) {
    if (entry["field"] == "口令") {
      saw_secret = true;
      EXPECT_EQ(entry["value"], dataset::context::kSecretRedacted);
    }
    if (entry["field"] == "客户") {
      saw_link = true;
      // A link is resolved to the table and record it points to, not to the id of the relation.
      EXPECT_EQ(entry["value"], (Json{{"objectId", customers}, {"recordId", c1}}));
    }
    if (entry["field"] == "金额") {
      EXPECT_EQ(entry["value"], 7 * 1.5);
    }
  }
  EXPECT_TRUE(saw_secret && saw_link) << text;
  // The secret is in the file all the same: only the agent's view hides it.
  EXPECT_NE(sql("SELECT data FROM state").find("hunter2"), std::string::npos);

  Json identity{{"ownerRef", "dataset"},
                {"rootRef", dataset::context::root_ref(id, orders)},
                {"objectRef", r7},
                {"kind", "record"}};
  auto object = ask("readObject", table_source(), {{"identity", identity}, {"revision", revision}});
  ASSERT_TRUE(object) << object.error();
  // Reading the record through its table gives the same text as reading it as a source of its own.
  EXPECT_EQ((*object)["segments"][0]["text"], text);
  // A revision of the right type but out of date is a conflict; the number 3 below is not a string
  // at all and is refused as out of scope.
  EXPECT_EQ(ask("readObject", table_source(), {{"identity", identity}, {"revision", "0"}}).error(),
            "DATASET_REVISION_CONFLICT");
  EXPECT_EQ(ask("readObject", table_source(), {{"identity", identity}, {"revision", 3}}).error(),
            "scope_denied");
  // The identity now claims the record under the customers table, while the source is still the
  // orders table, so it lies outside what the source may read.
  Json other = identity;
  other["rootRef"] = dataset::context::root_ref(id, customers);
  EXPECT_EQ(
      ask("readObject", table_source(), {{"identity", other}, {"revision", revision}}).error(),
      "scope_denied");
  EXPECT_EQ(ask("Enumerate", table_source(), Json::object()).error(), "scope_denied");
  EXPECT_EQ(ask("read", table_source(), Json::object()).error(), "scope_denied");
  // Without a parent a record source is refused outright. With the wrong parent it is well formed,
  // but the customers table has no such record.
  record_source["parentRef"] = nullptr;
  EXPECT_EQ(ask("read", record_source, Json::object()).error(), "scope_denied");
  record_source["parentRef"] = customers;
  EXPECT_EQ(ask("read", record_source, Json::object()).error(), "DATASET_RECORD_MISSING");

  // The activation callback still answers "act", so the refusal comes from the bridge itself.
  bridge.set_activation(std::nullopt);
  EXPECT_EQ(ask("enumerate", table_source(), Json::object()).error(), "DATASET_NOT_ACTIVE");
}

TEST(DatasetBridge, ThePendingCandidateStaysUntilTheSurfaceIsDeactivated) {
  TempDir dir;
  Clock clock;
  DatasetBridge bridge(dir.path(), clock.fn());
  const auto file = dir.path() / "outside.db";
  ASSERT_EQ(sqlite_cli(file, "CREATE TABLE a(x); INSERT INTO a VALUES (1);").code, 0);
  dataset::DatasetStore store(dir.path());
  auto candidate = dataset::inspect_external(store, file);
  ASSERT_TRUE(candidate) << candidate.error();
  // Copied now, because the candidate is moved into the bridge below.
  const std::string token = candidate->preview.token;
  // Looks at the slot without changing it. An ASSERT can't be used here since it needs a function
  // returning void, so EXPECT_TRUE stands in.
  auto pending = [&] {
    std::string seen;
    EXPECT_TRUE(bridge.with_candidate([&](std::optional<dataset::ExternalCandidate>& slot) {
      seen = slot ? slot->preview.token : "none";
      return Result<std::string>(std::string());
    }));
    return seen;
  };
  // The bridge has no activation yet, and the slot can be filled all the same. Gaining an
  // activation then leaves the candidate alone; withdrawing it empties the slot.
  ASSERT_TRUE(bridge.with_candidate([&](std::optional<dataset::ExternalCandidate>& slot) {
    slot = std::move(*candidate);
    return Result<std::string>(std::string());
  }));
  bridge.set_activation(DatasetActivation{"d1", 2000000});
  EXPECT_EQ(pending(), token);
  bridge.set_activation(std::nullopt);
  EXPECT_EQ(pending(), "none");
  // Without a pending candidate the import asks for a preview first.
  Json request{{"method", "external_import"}, {"tables", {"a"}}, {"name", "n"}, {"token", token}};
  // The token is the right one, so the error is due to the emptied slot alone. The empty reveal
  // callback is not used by this method.
  EXPECT_EQ(error_of(dataset_rpc(store, request, {}, &bridge)),
            "DATASET_EXTERNAL_PREVIEW_REQUIRED");
}

}  // namespace
}  // namespace ostrel::desktop::datasets
