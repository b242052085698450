// The real program with the real extension runtime host, driven line by
// line on the headless backend: the worktable application's activation
// admits the dataset commands, a dataset made of every field kind survives a
// restart, a second sqlite3 process holding the file gets its busy answers,
// and the agent's reads agree with sqlite3 on the same file.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

#include "apps/desktop/datasets/dataset_files.hpp"
#include "apps/desktop/datasets/tests/dataset_support.hpp"
#include "apps/desktop/tests/live_driver.hpp"
#include "apps/desktop/tests/program_install.hpp"
#include "apps/desktop/tests/support/agent_fixture.hpp"
#include "apps/desktop/tests/support/context_reads.hpp"
#include "apps/desktop/tests/support/runtime_fixture.hpp"
#include "contexts/dataset/external.hpp"
#include "contexts/dataset/fields.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::desktop::datasets {
namespace {

using testing::run;
using testing::sqlite_cli;

// Drives one running copy of the program over its line protocol. A test either asks and waits with
// call, rpc, ok or command, or fires requests with post and gathers the answers later with replies
// or replies_in_order. Both styles draw ids from the same counter, so an id is not reused within
// one run.
class Program {
 public:
  // Home, data folder and binary all sit under root, so a second Program built on the same root
  // starts with the files the first one left. That is how the restart test works.
  explicit Program(const std::filesystem::path& root)
      : driver_({{"PATH", "/usr/bin:/bin"},
                 {"HOME", (root / "home").string()},
                 {"OSTREL_APP_DATA_DIR", (root / "data").string()}},
                desktop::testing::LiveOptions{.program = (root / "bin" / "ostrel-desktop").string(),
                                              .stderr_mode = core::Stdio::null,
                                              .bound = std::chrono::seconds(60)}) {
    // Lines before the ready event are read and dropped. A null line ends the loop and falls
    // through to the failure, which is ADD_FAILURE because fatal gtest assertions return from
    // their function and cannot be used in a constructor.
    for (Json line = driver_.next_line(); !line.is_null(); line = driver_.next_line())
      if (line.value("event", Json()) == "vesko-host-ready") return;
    ADD_FAILURE() << "the runtime host never became ready";
  }

  // Blocks until the reply to this id is in. The window name says which window the request claims
  // to come from; tests pass another one to see it denied.
  Json call(const std::string& command, const Json& args, const char* window = "main") {
    return driver_.call(++id_, command, args, nullptr, window);
  }
  // Returns the whole reply, so a caller can look at either "ok" or "error". Use it for requests
  // that are expected to be refused.
  Json rpc(const Json& request, const char* window = "main") {
    return call("dataset_rpc", {{"request", request}}, window);
  }
  // The answer of a request that must succeed.
  Json ok(const Json& request) {
    // A refusal is recorded as a non-fatal failure and null is returned, so the test runs on. The
    // request is cut to 200 characters because some carry long payloads.
    Json reply = rpc(request);
    EXPECT_TRUE(reply.contains("ok")) << request.dump().substr(0, 200) << " -> " << reply.dump();
    return reply.value("ok", Json());
  }
  // The answer is the dataset's state after the action. Callers read new object and field ids from
  // it, and its revision serves as expectedRevision for a following action.
  Json command(const std::string& id, const Json& action) {
    return ok({{"method", "command"}, {"id", id}, {"action", action}});
  }
  void enable_worktable() {
    // The key is built before call raises id_, so it holds the last id used: "w0" on a fresh
    // program, "w2" after two earlier requests. The ASSERT below leaves just this function, not
    // the calling test.
    Json reply = call("vesko_rpc_v1", {{"method", "action"},
                                       {"input",
                                        {{"action",
                                          {{"type", "enable"},
                                           {"extensionId", "ostrel.worktable"},
                                           {"idempotencyKey", "w" + std::to_string(id_)}}}}}});
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  }
  // For driver lines that carry no id, such as dialogAnswer and addWebview. Nothing is waited for,
  // so such a line has to go out before the command that depends on it.
  void send(const Json& line) { driver_.send_line(line); }
  // Sends a dataset_rpc request without waiting; its id.
  int post(const Json& request) {
    // Unlike call, the line names no window. The returned id is what replies and replies_in_order
    // match on.
    driver_.send_line(
        Json{{"id", ++id_}, {"command", "dataset_rpc"}, {"args", {{"request", request}}}});
    return id_;
  }
  // Sends any command without waiting; its id.
  int post_command(const std::string& command, const Json& args) {
    driver_.send_line(Json{{"id", ++id_}, {"command", command}, {"args", args}});
    return id_;
  }
  // The ids among `ids` in the order their replies come, with the replies.
  std::vector<std::pair<int, Json>> replies_in_order(std::vector<int> ids) {
    // Arrival order is kept, which lets a test prove that one request was answered before another.
    // Lines that match none of the ids are dropped, so the reply to any other outstanding request
    // would be lost here.
    std::vector<std::pair<int, Json>> out;
    while (out.size() < ids.size()) {
      Json line = driver_.next_line();
      // When the output ends early the result is shorter than ids, so callers check its size
      // before indexing.
      if (line.is_null()) break;
      if (line.contains("id") && line["id"].is_number_integer() &&
          std::find(ids.begin(), ids.end(), line["id"].get<int>()) != ids.end())
        out.emplace_back(line["id"].get<int>(), line);
    }
    return out;
  }
  // The replies to `ids`, in whatever order they come.
  std::map<int, Json> replies(std::vector<int> ids) {
    // Keyed by id for tests where either order is legitimate. As above, a null line cuts the
    // result short and unrelated lines are discarded.
    std::map<int, Json> out;
    while (out.size() < ids.size()) {
      Json line = driver_.next_line();
      if (line.is_null()) break;
      if (line.contains("id") && line["id"].is_number_integer() &&
          std::find(ids.begin(), ids.end(), line["id"].get<int>()) != ids.end())
        out[line["id"].get<int>()] = line;
    }
    return out;
  }
  bool finish() { return driver_.finish(); }

 private:
  desktop::testing::LiveDriver driver_;
  // The last id handed out. It is raised before use, so the first request carries 1.
  int id_ = 0;
};

// Gtest builds a new fixture for each test, so each one gets its own temporary folder, install and
// dataset files. The Program is made by the test itself, which can therefore prepare files first
// or start it twice.
class DatasetsProgram : public ::testing::Test {
 protected:
  void SetUp() override { desktop::testing::make_program_install(dir.path()); }
  std::filesystem::path file_of(const std::string& id) const {
    // Mirrors where the program stores a dataset, letting tests open the file behind its back with
    // sqlite3 or hand its path to a file dialog.
    return dir.path() / "data" / "datasets-v1" / (id + ".sqlite");
  }
  std::string sql(const std::string& id, const std::string& query) {
    // Goes through the separate sqlite3 tool, so the answer does not depend on the program's own
    // reading code. The tool ends each row with a newline, hence the "\n" in the expected values.
    auto out = sqlite_cli(file_of(id), query);
    EXPECT_EQ(out.code, 0) << out.err;
    return out.out;
  }

  extension::testing::TempDir dir;
};

TEST_F(DatasetsProgram, ADatasetOfEveryKindSurvivesARestartAndAgentsReadWhatSqliteReads) {
  // Declared outside the blocks because the ids found in the first run are needed by the second
  // run and by the agent reads at the end.
  std::string id, group, tasks, projects, amount;
  Json before;
  {
    // The block ends this process before the next Program starts, so what the second run shows can
    // come from disk alone.
    Program program(dir.path());
    // Nothing runs before the worktable application is active, and nothing
    // from another window.
    EXPECT_EQ(program.rpc({{"method", "list"}})["error"], "DATASET_NOT_ACTIVE");
    // The window has to exist before a request can be sent in its name. The denial is checked
    // while the application is still inactive, so the window check answers ahead of the activation
    // check.
    program.send(Json{{"addWebview", "side"}});
    EXPECT_EQ(program.rpc({{"method", "list"}}, "side")["error"], "DATASET_WINDOW_DENIED");
    program.enable_worktable();
    EXPECT_EQ(program.ok({{"method", "list"}}), Json::array());

    Json ref = program.ok({{"method", "create"}, {"name", "工作台"}});
    id = ref["id"];
    group = testing::first_group(program.ok({{"method", "snapshot"}, {"id", id}}));
    Json s = program.command(id, {{"type", "object.add"},
                                  {"groupId", group},
                                  {"name", "任务"},
                                  {"titleFieldLabel", "名称"}});
    s = program.command(id, {{"type", "object.add"},
                             {"groupId", group},
                             {"name", "项目"},
                             {"titleFieldLabel", "名称"}});
    tasks = testing::object_named(s, "任务");
    projects = testing::object_named(s, "项目");
    for (std::string_view kind : dataset::fields::addable_kinds()) {
      // A relation needs a target object and the settings of its inverse side, so it is added
      // separately after the loop.
      if (kind == "relation") continue;
      Json add{{"type", "field.add"},
               {"objectId", tasks},
               {"kind", kind},
               {"label", "f-" + std::string(kind)}};
      // Kinds with options get two, 甲 and 乙. Record 3 below picks 乙 by its label.
      if (dataset::fields::has_options(kind))
        add["options"] = Json::array({{{"label", "甲"}}, {{"label", "乙"}}});
      s = program.command(id, add);
    }
    s = program.command(id, {{"type", "field.add"},
                             {"objectId", tasks},
                             {"kind", "relation"},
                             {"label", "所属项目"},
                             {"relation",
                              {{"targetObjectId", projects},
                               {"multiple", false},
                               {"inverseMultiple", true},
                               {"inverseLabel", "任务"}}}});
    // Labels were built as "f-" plus the kind, which makes each field findable again. These ids
    // are the keys of the values object of a record.
    amount = testing::field_labelled(s, tasks, "f-number");
    const std::string text = testing::field_labelled(s, tasks, "f-text");
    const std::string flag = testing::field_labelled(s, tasks, "f-boolean");
    const std::string date = testing::field_labelled(s, tasks, "f-date");
    const std::string choice = testing::field_labelled(s, tasks, "f-select");
    const std::string link = testing::field_labelled(s, tasks, "所属项目");
    // relation.link wants the id of the relation as well as the id of the field, and the
    // relation's id is found inside the field's description.
    std::string relation_id;
    for (const auto& f : s["fieldsByObject"][tasks])
      if (f["id"] == link) relation_id = f["relation"]["id"];
    // Records 0, 4 and 8 get no amount, so nine of twelve rows are numeric: 1+2+3+5+6+7+9+10+11 =
    // 54, times 2.25 = 121.5. The title field is left unset, which the enumeration check below
    // relies on.
    for (int i = 0; i < 12; ++i) {
      Json values{{text, "任务" + std::to_string(i)}, {flag, i % 2 == 0}, {date, "2024-02-29"}};
      if (i % 4 != 0) values[amount] = i * 2.25;
      if (i == 3) values[choice] = "乙";
      s = program.command(id, {{"type", "record.add"},
                               {"objectId", tasks},
                               {"id", testing::record_id(i)},
                               {"position", "end"},
                               {"values", values}});
    }
    s = program.command(id, {{"type", "record.add"},
                             {"objectId", projects},
                             {"id", testing::record_id(100)},
                             {"values", Json::object()}});
    // The link states the revision it was built against, so s must still be the answer of the
    // latest action, here the project record's add.
    s = program.command(id, {{"type", "relation.link"},
                             {"expectedRevision", s["revision"]},
                             {"fieldId", link},
                             {"relationId", relation_id},
                             {"objectId", tasks},
                             {"recordId", testing::record_id(3)},
                             {"targetRecordId", testing::record_id(100)}});
    s = program.command(
        id,
        {{"type", "view.patch"},
         {"objectId", tasks},
         {"patch", {{"mode", "gallery"}, {"sort", {{"fieldId", amount}, {"direction", "desc"}}}}}});
    // Taken after the last change. The second run compares its own snapshot with this one as a
    // whole, so views, values, links and revision are covered together.
    before = program.ok({{"method", "snapshot"}, {"id", id}});
    EXPECT_EQ(before["viewsByObject"][tasks]["mode"], "gallery");
    EXPECT_EQ(before["recordsByObject"][tasks].size(), 12u);
    EXPECT_TRUE(program.finish());
  }
  // Read once the program has finished, straight from the file it left on disk.
  EXPECT_EQ(sql(id, "SELECT schema_version FROM metadata"), "6\n");

  {
    Program program(dir.path());
    program.enable_worktable();
    EXPECT_EQ(program.ok({{"method", "list"}}), Json::array({{{"id", id}, {"name", "工作台"}}}));
    EXPECT_EQ(program.ok({{"method", "snapshot"}, {"id", id}}), before);

    // Another process holds the file's write lock: reads and writes wait out
    // the busy timeout and answer their codes; the file is as it was.
    core::Command holder;
    // The tool is kept alive by its open stdin pipe. As long as nothing closes that pipe, it sits
    // in the transaction and keeps the lock.
    holder.program = "sqlite3";
    holder.search_path = true;
    holder.args = {file_of(id).string()};
    holder.stdin_mode = core::Stdio::pipe;
    holder.stdout_mode = core::Stdio::pipe;
    holder.stderr_mode = core::Stdio::null;
    auto held = core::Child::spawn(holder);
    ASSERT_TRUE(held);
    // EXCLUSIVE is used because the read must be blocked as well as the write. The final SELECT is
    // a handshake: its output appears after the lock has been taken.
    ASSERT_TRUE(held->stdin_pipe().write_all(
        "BEGIN EXCLUSIVE; UPDATE metadata SET format=format; SELECT 'held';\n"));
    core::LineReader held_out(held->stdout_pipe().fd(), 1024);
    // Waiting for "held" removes the race between the two processes; without it the snapshot could
    // be read before the lock exists.
    auto line = held_out.next();
    ASSERT_TRUE(line && *line);
    EXPECT_EQ((*line)->text, "held");
    Json busy_read = program.rpc({{"method", "snapshot"}, {"id", id}});
    Json busy_write = program.rpc({{"method", "command"},
                                   {"id", id},
                                   {"action",
                                    {{"type", "object.add"},
                                     {"groupId", group},
                                     {"name", "忙"},
                                     {"titleFieldLabel", "名称"}}}});
    ASSERT_TRUE(busy_read.contains("error")) << busy_read.dump().substr(0, 200);
    ASSERT_TRUE(busy_write.contains("error")) << busy_write.dump().substr(0, 200);
    EXPECT_EQ(busy_read["error"], "DATASET_FILE_UNAVAILABLE");
    EXPECT_EQ(busy_write["error"], "DATASET_FILE_UNAVAILABLE");
    // End of input makes sqlite3 exit without a COMMIT, so its UPDATE is rolled back. Waiting for
    // the exit ensures the lock is released before the write is tried again.
    held->stdin_pipe().close();
    ASSERT_TRUE(held->wait());
    // Once the lock is gone the same write goes through.
    Json after = program.command(
        id,
        {{"type", "object.add"}, {"groupId", group}, {"name", "忙"}, {"titleFieldLabel", "名称"}});
    // Exactly one step past the first run's revision, which shows that the refused write left no
    // trace in the count.
    EXPECT_EQ(after["revision"], before["revision"].get<int>() + 1);
    EXPECT_TRUE(program.finish());
  }

  // The agent's reads through the agent host bridge's owner path, on the
  // program's files.
  DatasetBridge bridge(dir.path() / "data");
  // The activation named here has to match the "a" that reads.activation returns below, since the
  // reads present that name to the bridge.
  bridge.set_activation(DatasetActivation{"a", 4000000000000});
  desktop::testing::ContextReads reads;
  // The bridge lives on the stack, so the shared pointer gets a deleter that does nothing. It is
  // declared before reads and thus outlives it.
  reads.datasets = std::shared_ptr<DatasetBridge>(&bridge, [](DatasetBridge*) {});
  reads.activation = [](std::string_view) -> core::Result<std::string> { return std::string("a"); };
  // Points the reads at one table: rootRef is the dataset id and objectRef the id of the 任务
  // object.
  Json source{{"surface", "worktable"}, {"rootRef", id},   {"objectRef", tasks},
              {"parentRef", nullptr},   {"kind", "table"}, {"paneRef", "p"},
              {"title", "任务"},        {"text", ""},      {"complete", true}};
  auto ask = [&](const char* operation, Json object) {
    return reads.ask(operation, source, std::move(object), "g");
  };
  auto page = ask("enumerate", Json::object());
  ASSERT_TRUE(page) << page.error();
  std::string titles;
  // Joined with one newline per title to match the row output of sqlite3, so both sides compare as
  // plain strings.
  for (const auto& item : (*page)["objects"]) titles += item["title"].get<std::string>() + "\n";
  // Shared tail of the queries below: it unfolds the records array of the stored JSON into rows
  // and keeps those of the 任务 object, leaving out the project record.
  const std::string of_tasks =
      " FROM state, json_each(data,'$.records') r WHERE "
      "json_extract(r.value,'$.objectId')='" +
      tasks + "'";
  // The records have no title value, so the expected titles are the record ids. ORDER BY 1 makes
  // the order part of the check too.
  EXPECT_EQ(titles, sql(id, "SELECT json_extract(r.value,'$.id')" + of_tasks + " ORDER BY 1"));
  // Record 1 is excluded, so its 2.25 drops out of 121.5 and the sum should be 119.25.
  auto sum =
      ask("aggregate",
          {{"aggregate",
            {{"operation", "sum"}, {"field", amount}, {"excluded", {testing::record_id(1)}}}}});
  ASSERT_TRUE(sum) << sum.error();
  // The field id is quoted inside the JSON path so that it is taken as one key, whatever
  // characters it holds.
  const std::string value = "json_extract(r.value,'$.values.\"" + amount + "\"')";
  // total() yields a floating-point number even when no row has a value, where sum() would give
  // NULL and leave stod nothing to parse.
  EXPECT_DOUBLE_EQ(
      (*sum)["value"].get<double>(),
      std::stod(sql(id, "SELECT total(" + value + ")" + of_tasks +
                            " AND json_extract(r.value,'$.id')<>'" + testing::record_id(1) + "'")));
  // count() skips NULL, so rows without an amount do not count: nine numeric rows less the
  // excluded one leaves 8.
  EXPECT_EQ(std::to_string((*sum)["numericRows"].get<int>()) + "\n",
            sql(id, "SELECT count(" + value + ")" + of_tasks +
                        " AND json_extract(r.value,'$.id')<>'" + testing::record_id(1) + "'"));
  // The agent side gives the revision as a string, so the query casts the stored number to text
  // before comparing.
  EXPECT_EQ((*sum)["revision"].get<std::string>() + "\n",
            sql(id, "SELECT CAST(json_extract(data,'$.revision') AS TEXT) FROM state"));
}

// File dialogs are answered from the test by a dialogAnswer line: an array of paths is a choice,
// null is a cancelled dialog, and an object with "error" is a dialog that failed.
TEST_F(DatasetsProgram, DialogsPickReadAndSaveThroughTheScriptedPicker) {
  std::filesystem::create_directories(dir.path() / "files");
  const auto csv = dir.path() / "files" / "in.csv";
  // Starts with a UTF-8 byte order mark, which the picked text is expected not to contain. The
  // temporary stream closes at the end of the statement, so the file is complete before the
  // program reads it.
  std::ofstream(csv, std::ios::binary) << "\xEF\xBB\xBFname,qty\n甲,1\n";
  const auto big = dir.path() / "files" / "big.csv";
  const auto exact = dir.path() / "files" / "exact.csv";
  std::string filler;
  // One file of exactly the limit and one a single byte longer pin the boundary: the first must be
  // read whole, the second refused.
  filler.resize(kPickLimitBytes, 'a');
  std::ofstream(exact, std::ios::binary) << filler;
  std::ofstream(big, std::ios::binary) << filler << 'a';
  const auto xlsx = dir.path() / "files" / "t.XLSX";
  // The explicit length keeps exactly four bytes, 80, 75, 3 and 4, which come back below as an
  // array of numbers. The upper-case extension checks that the file type is matched without regard
  // to case.
  std::ofstream(xlsx, std::ios::binary) << std::string("PK\x03\x04", 4);

  Program program(dir.path());
  EXPECT_EQ(program.call("dataset_csv_pick", Json::object())["error"], "DATASET_NOT_ACTIVE");
  program.enable_worktable();
  // The answer is sent first because call blocks until the command replies, and the command cannot
  // reply until its dialog is answered.
  auto pick = [&](const char* command, const Json& answer, Json args = Json::object()) {
    program.send(Json{{"dialogAnswer", answer}});
    return program.call(command, args);
  };
  EXPECT_EQ(pick("dataset_csv_pick", {csv.string()})["ok"],
            (Json{{"name", "in.csv"}, {"text", "name,qty\n甲,1\n"}}));
  EXPECT_EQ(pick("dataset_csv_pick", {big.string()})["error"], "DATASET_CSV_INVALID");
  EXPECT_EQ(pick("dataset_csv_pick", {exact.string()})["ok"]["text"].get<std::string>().size(),
            kPickLimitBytes);
  // Cancelling is not an error: picking answers ok with null, and saving further down answers ok
  // with false.
  EXPECT_EQ(pick("dataset_csv_pick", nullptr)["ok"], nullptr);
  EXPECT_EQ(pick("dataset_csv_pick", {{"error", "portal gone"}})["error"],
            "DATASET_DIALOG_UNAVAILABLE");
  Json table = pick("dataset_source_pick", {xlsx.string()}, {{"tableOnly", true}})["ok"];
  EXPECT_EQ(table, (Json{{"kind", "table"}, {"name", "t.XLSX"}, {"bytes", {80, 75, 3, 4}}}));
  // With tableOnly set, a database extension is turned down with a message meant for the user
  // instead of a code.
  EXPECT_EQ(pick("dataset_source_pick", {(dir.path() / "files" / "x.db").string()},
                 {{"tableOnly", true}})["error"],
            "请选择 CSV 或 XLSX 文件");

  const auto out = dir.path() / "files" / "out.csv";
  EXPECT_EQ(pick("dataset_csv_save", {out.string()}, {{"text", "a,b\n1,2\n"}})["ok"], true);
  std::ifstream saved(out, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "a,b\n1,2\n");
  EXPECT_EQ(pick("dataset_csv_save", nullptr, {{"text", "x"}})["ok"], false);
  std::string too_long;
  // One byte over the export limit. No dialog answer is scripted, since the length alone must get
  // the text refused.
  too_long.resize(kExportLimitBytes + 1, 'x');
  EXPECT_EQ(program.call("dataset_csv_save", {{"text", too_long}})["error"], "DATASET_CSV_LIMIT");
  // The chosen target is an existing folder, which cannot be written as a file.
  EXPECT_EQ(pick("dataset_csv_save", {(dir.path() / "files").string()}, {{"text", "x"}})["error"],
            "DATASET_PATH_INVALID");

  // A dataset file picked from the library comes back under the recovered name.
  Json ref = program.ok({{"method", "create"}, {"name", "原名"}});
  // Removing takes the dataset out of the library but its file can still be picked from the same
  // path. The id survives, while the name 原名 is replaced by the fixed recovered one.
  program.ok({{"method", "remove"}, {"id", ref["id"]}});
  EXPECT_EQ(pick("dataset_pick", {file_of(ref["id"]).string()})["ok"],
            (Json{{"id", ref["id"]}, {"name", "恢复的数据集"}}));
  EXPECT_TRUE(program.finish());
}

// Outside SQLite files made with the sqlite3 tool, picked through the
// scripted dialog, previewed, imported and cancelled through the program.
TEST_F(DatasetsProgram, OutsideSqliteFilesArePreviewedImportedAndCancelled) {
  const auto files = dir.path() / "files";
  std::filesystem::create_directories(files);
  const auto shop = files / "shop.sqlite";
  const auto other = files / "other.db";
  const auto big = files / "big.db";
  // Beside the two tables the file holds a view and a trigger. The preview below must list two
  // tables, so the view is not offered for import.
  auto made = sqlite_cli(shop,
                         "PRAGMA journal_mode=WAL; CREATE TABLE items(id TEXT, name TEXT, qty INT);"
                         "INSERT INTO items VALUES ('a', '甲', 1), ('b', '乙', 2);"
                         "CREATE TABLE log(m); CREATE VIEW v AS SELECT randomblob(10) FROM items;"
                         "CREATE TRIGGER t AFTER INSERT ON items BEGIN INSERT INTO log VALUES "
                         "(zeroblob(1)); END;");
  ASSERT_EQ(made.code, 0) << made.err;
  ASSERT_EQ(sqlite_cli(other, "CREATE TABLE o(x); INSERT INTO o VALUES (1);").code, 0);
  // The recursive query counts from 1 to 50000, giving an import long enough for a cancel to be
  // sent while it runs.
  ASSERT_EQ(sqlite_cli(big,
                       "CREATE TABLE r(v); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL "
                       "SELECT i+1 FROM c WHERE i<50000) INSERT INTO r SELECT i FROM c;")
                .code,
            0);
  // Sorted because directory iteration has no fixed order. Comparing listings later shows whether
  // anything was left beside the picked files.
  auto listing = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(files))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = listing();

  Program program(dir.path());
  program.enable_worktable();
  auto pick = [&](const char* command, const Json& answer, Json args = Json::object()) {
    program.send(Json{{"dialogAnswer", answer}});
    return program.call(command, args);
  };
  Json preview = pick("dataset_external_pick", {shop.string()})["ok"];
  ASSERT_TRUE(preview.is_object()) << preview.dump();
  EXPECT_EQ(preview["fileName"], "shop.sqlite");
  EXPECT_EQ(preview["name"], "shop");
  EXPECT_EQ(preview["legacy"], false);
  ASSERT_EQ(preview["tables"].size(), 2u);
  EXPECT_EQ(preview["tables"][0]["name"], "items");
  EXPECT_EQ(preview["tables"][0]["rowCount"], 2);
  // Sample cells are text whatever the column type, so the quantity 1 shows as "1" while the
  // column itself is classed as a number.
  EXPECT_EQ(preview["tables"][0]["sampleRows"][0], (Json{"a", "甲", "1"}));
  EXPECT_EQ(preview["tables"][0]["columns"][2]["kind"], "number");
  // A WAL-mode file is read without leaving companions beside it.
  EXPECT_EQ(listing(), before);

  // The token is left out at first and set step by step: missing, then not the preview's, then
  // right. Each gets its own answer, and the refusals do not use up the candidate, as the later
  // import with the same token succeeds.
  Json import{{"method", "external_import"}, {"tables", {"items"}}, {"name", "店铺"}};
  EXPECT_EQ(program.rpc(import)["error"], "DATASET_INPUT_token");
  import["token"] = std::string(64, '0');
  EXPECT_EQ(program.rpc(import)["error"], "DATASET_EXTERNAL_CHANGED");
  import["token"] = preview["token"];
  Json bad = import;
  // Works on a copy so that import stays valid. A table name that is not a string and a
  // replacement name that is not a string are refused with different codes.
  bad["tables"] = {"items", 1};
  EXPECT_EQ(program.rpc(bad)["error"], "DATASET_EXTERNAL_SELECTION_INVALID");
  bad = import;
  bad["tableNames"] = {{"items", 1}};
  EXPECT_EQ(program.rpc(bad)["error"], "DATASET_SOURCE_INVALID");
  Json ref = program.ok(import);
  ASSERT_TRUE(ref.contains("id"));
  EXPECT_EQ(ref["name"], "店铺");
  Json snapshot = program.ok({{"method", "snapshot"}, {"id", ref["id"]}});
  EXPECT_EQ(snapshot["objects"][0]["name"], "items");
  EXPECT_EQ(sql(ref["id"], "SELECT json_array_length(data,'$.records') FROM state"), "2\n");
  // Without an idempotency key the candidate is consumed.
  EXPECT_EQ(program.rpc(import)["error"], "DATASET_EXTERNAL_PREVIEW_REQUIRED");
  EXPECT_EQ(listing(), before);

  EXPECT_EQ(program.rpc(
                {{"method", "source_lookup"}, {"sourceDigest", preview["sourceDigest"]}})["error"],
            "DATASET_SOURCE_INVALID");
  // A lookup needs both the digest and the tables. The same file with items finds the dataset just
  // imported, while log was never imported and gives null.
  EXPECT_EQ(program.ok({{"method", "source_lookup"},
                        {"tables", {"items"}},
                        {"sourceDigest", preview["sourceDigest"]}}),
            ref);
  EXPECT_EQ(program.ok({{"method", "source_lookup"},
                        {"tables", {"log"}},
                        {"sourceDigest", preview["sourceDigest"]}}),
            nullptr);

  // A newer pick replaces the candidate; the older preview's token no
  // longer imports. A picked file replaced by a copy is refused too.
  Json first = pick("dataset_source_pick", {shop.string()})["ok"];
  EXPECT_EQ(first["kind"], "sqlite");
  Json second = pick("dataset_external_pick", {other.string()})["ok"];
  Json stale{{"method", "external_import"},
             {"tables", {"log"}},
             {"name", "日志"},
             {"token", first["preview"]["token"]}};
  EXPECT_EQ(program.rpc(stale)["error"], "DATASET_EXTERNAL_CHANGED");
  second = pick("dataset_external_pick", {other.string()})["ok"];
  // The copy has the same bytes and takes over the same path by rename, so content and name match.
  // It is refused for being a different file from the one previewed.
  std::filesystem::copy_file(other, files / "other.copy");
  std::filesystem::rename(files / "other.copy", other);
  EXPECT_EQ(program.rpc({{"method", "external_import"},
                         {"tables", {"o"}},
                         {"name", "o"},
                         {"token", second["token"]}})["error"],
            "DATASET_EXTERNAL_CHANGED");
  EXPECT_EQ(program.ok({{"method", "external_cancel"}}), (Json{{"ok", true}}));
  // Cancelling again with no candidate left still answers ok, so a caller may cancel without
  // knowing the state.
  EXPECT_EQ(program.ok({{"method", "external_cancel"}}), (Json{{"ok", true}}));
  EXPECT_EQ(program.rpc({{"method", "external_import"},
                         {"tables", {"o"}},
                         {"name", "o"},
                         {"token", second["token"]}})["error"],
            "DATASET_EXTERNAL_PREVIEW_REQUIRED");
  EXPECT_EQ(pick("dataset_external_pick", {(files / "nope.txt").string()})["error"],
            "DATASET_EXTERNAL_PATH_INVALID");

  // A cancel sent while a 50,000-row import runs: the import is whole or
  // absent, never partial, and the candidate is gone afterwards.
  Json large = pick("dataset_external_pick", {big.string()})["ok"];
  ASSERT_EQ(large["tables"][0]["rowCount"], 50000);
  // Both requests are posted without waiting, so the cancel can reach the program during the
  // import. Waiting for the first answer would leave nothing to cancel.
  const int started = program.post({{"method", "external_import"},
                                    {"tables", {"r"}},
                                    {"name", "大表"},
                                    {"idempotencyKey", "big"},
                                    {"token", large["token"]}});
  const int cancel = program.post({{"method", "external_cancel"}});
  auto answers = program.replies({started, cancel});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[cancel]["ok"], (Json{{"ok", true}}));
  Json list = program.ok({{"method", "list"}});
  // Either outcome is allowed. If the import won, the list holds the shop dataset and this one
  // with all 50000 records; if the cancel won, the shop dataset stands alone.
  if (answers[started].contains("ok")) {
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(
        sql(answers[started]["ok"]["id"], "SELECT json_array_length(data,'$.records') FROM state"),
        "50000\n");
  } else {
    EXPECT_EQ(answers[started]["error"], "DATASET_EXTERNAL_PREVIEW_REQUIRED");
    EXPECT_EQ(list.size(), 1u);
  }
  // The same key and token are sent again. Even when the import had succeeded, the repeat is
  // refused because the cancel dropped the candidate.
  EXPECT_EQ(program.rpc({{"method", "external_import"},
                         {"tables", {"r"}},
                         {"name", "大表"},
                         {"idempotencyKey", "big"},
                         {"token", large["token"]}})["error"],
            "DATASET_EXTERNAL_PREVIEW_REQUIRED");

  // Local tables parsed by the UI.
  EXPECT_EQ(program.rpc({{"method", "tables_import"}})["error"], "DATASET_SOURCE_INVALID");
  Json tables{{"name", "本地"},
              {"idempotencyKey", "local"},
              {"sourceDigest", std::string(64, 'c')},
              {"tables",
               {{{"sourceId", "csv"},
                 {"name", "表一"},
                 {"columns", {{{"header", "名称"}}}},
                 {"rows", {{"x"}, {"y"}}}}}}};
  Json local = program.ok({{"method", "tables_import"}, {"request", tables}});
  EXPECT_EQ(local["name"], "本地");
  // Repeating the request with the same idempotency key returns the first dataset and does not
  // make another.
  EXPECT_EQ(program.ok({{"method", "tables_import"}, {"request", tables}}), local);
  // Looked up by the sourceId "csv", not by the table's name 表一.
  EXPECT_EQ(program.ok({{"method", "source_lookup"},
                        {"tables", {"csv"}},
                        {"sourceDigest", std::string(64, 'c')}}),
            local);
  // The swapped other.db kept its name and the temporary copy was renamed away, so the listing
  // still equals the one taken at the start.
  EXPECT_EQ(listing(), before);
  EXPECT_TRUE(program.finish());
}

// A file whose writer still holds it, and the files a crashed writer left:
// picked, previewed with the rows of the log, cancelled, and the folder is
// byte for byte what it was, with no private copy left in the program's data.
TEST_F(DatasetsProgram, AHeldOutsideFileIsPreviewedAndCancelledWithoutAWriteBesideIt) {
  const auto files = dir.path() / "files";
  std::filesystem::create_directories(files / "crashed");
  // This connection stays open until the test ends, which keeps the log files in place. With
  // automatic checkpoints off, committed rows stay in the log and are not moved into the main
  // file.
  auto writer = core::Database::open((files / "held.sqlite").string());
  ASSERT_TRUE(writer);
  ASSERT_TRUE(
      writer->exec("PRAGMA wal_autocheckpoint=0; CREATE TABLE a(x);"
                   "INSERT INTO a VALUES (1),(2),(3);"));
  // Copying the database with its log and shared-memory file while the writer is open gives the
  // set a writer would leave if it never closed.
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::copy_file(files / ("held.sqlite" + std::string(suffix)),
                               files / "crashed" / ("held.sqlite" + std::string(suffix)));
  // Maps file names to full contents, so a changed byte shows as well as a new or missing file.
  // Subfolders are skipped because crashed lies inside the folder being read.
  auto state = [](const std::filesystem::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      out[e.path().filename().string()] =
          std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return out;
  };
  const auto held = state(files), crashed = state(files / "crashed");

  Program program(dir.path());
  program.enable_worktable();
  for (const auto& file : {files / "held.sqlite", files / "crashed" / "held.sqlite"}) {
    program.send(Json{{"dialogAnswer", {file.string()}}});
    Json preview = program.call("dataset_external_pick", Json::object())["ok"];
    ASSERT_TRUE(preview.is_object()) << preview.dump();
    // All three rows must be counted, including those that are still in the log alone.
    EXPECT_EQ(preview["tables"][0]["rowCount"], 3) << file;
    EXPECT_EQ(program.ok({{"method", "external_cancel"}}), (Json{{"ok", true}}));
    // Both folders are checked on each pass, so inspecting one file cannot disturb the other
    // unnoticed.
    EXPECT_EQ(state(files), held) << file;
    EXPECT_EQ(state(files / "crashed"), crashed) << file;
  }
  const auto copies = dir.path() / "data" / std::string(dataset::external::kCopiesDirName);
  EXPECT_TRUE(!std::filesystem::exists(copies) || std::filesystem::is_empty(copies));
  EXPECT_TRUE(program.finish());
}

// An outside file whose integrity check runs to the inspection's deadline
// (each row's generated column builds a 3 MB text), held by its writer so
// the inspection works on a private copy: once the copy's folder appears
// the inspection is under way, and the dataset list asked for then answers
// before the inspection ends.
TEST_F(DatasetsProgram, TheListAnswersWhileAnOutsideFileIsStillBeingInspected) {
  const auto files = dir.path() / "files";
  std::filesystem::create_directories(files);
  auto writer = core::Database::open((files / "slow.sqlite").string());
  ASSERT_TRUE(writer);
  // The column is VIRTUAL, so its text is built on reading and the file stays small. The a*0 adds
  // nothing to the length but ties the expression to the row: 1000 rows of 3,000,000 characters
  // make about 3 GB to generate in one full check.
  ASSERT_TRUE(writer->exec(
      "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(a INTEGER);"
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<1000) "
      "INSERT INTO t(a) SELECT i FROM c;"
      "ALTER TABLE t ADD COLUMN b INTEGER GENERATED ALWAYS AS "
      "(length(printf('%.*c', 3000000+a*0, 'y'))) VIRTUAL;"));
  const auto copies = dir.path() / "data" / std::string(dataset::external::kCopiesDirName);
  // Made ahead of the program because inotify can watch only a folder that exists.
  std::filesystem::create_directories(copies);
  ::chmod(copies.c_str(), 0700);
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  // The watch is set before the program starts, so the creation of the private copy cannot slip by
  // unseen.
  ASSERT_GE(::inotify_add_watch(watch, copies.c_str(), IN_CREATE), 0);

  Program program(dir.path());
  program.enable_worktable();
  program.send(Json{{"dialogAnswer", {(files / "slow.sqlite").string()}}});
  // Posted rather than called, since the pick has to stay unanswered while the list is requested.
  const int pick = program.post_command("dataset_external_pick", Json::object());
  pollfd ready{watch, POLLIN, 0};
  // Returns 1 once something is created in the folder and 0 after a minute without an event.
  // Sending the list before this point would not prove that the inspection had begun.
  ASSERT_EQ(::poll(&ready, 1, 60'000), 1) << "the inspection never made its copy";
  ::close(watch);
  const int list = program.post({{"method", "list"}});
  const auto replies = program.replies_in_order({pick, list});
  ASSERT_EQ(replies.size(), 2U);
  // The pick was sent first, so the list coming back first means it was served while the
  // inspection was still running.
  EXPECT_EQ(replies[0].first, list) << "the list waited for the inspection";
  EXPECT_TRUE(replies[0].second.contains("ok")) << replies[0].second.dump();
  // The inspection is expected to end in refusal, not in a preview. Using value with a default
  // turns a missing error into a failed comparison that prints the reply.
  EXPECT_EQ(replies[1].second.value("error", Json()), "DATASET_EXTERNAL_INVALID")
      << replies[1].second.dump();
  EXPECT_TRUE(program.finish());
}

}  // namespace
}  // namespace ostrel::desktop::datasets
