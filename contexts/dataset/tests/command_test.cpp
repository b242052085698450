// The command cycle on real dataset files: one transaction per operation,
// revisions, schema versions and the guard trigger, rollback of attachment
// bytes, relations end to end, and a second sqlite3 process holding locks.
#include "contexts/dataset/command.hpp"

#include <errno.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "contexts/dataset/file_port.hpp"
#include "contexts/dataset/library.hpp"
#include "contexts/dataset/snapshot.hpp"
#include "contexts/dataset/state_codec.hpp"
#include "contexts/dataset/tests/test_support.hpp"

namespace ostrel::dataset {
namespace {

using testing::TempDir;

// Drives whole commands through the store and compares three views of the result: the returned
// snapshot kept in last, the state decoded from the file by stored(), and the raw rows that a
// separate sqlite3 process sees through cli().
class Command : public ::testing::Test {
 protected:
  TempDir dir;
  DatasetStore store{dir.path()};
  // The initialisers depend on the declaration order: the store needs the directory, the id needs
  // the store, and the path needs both store and id.
  std::string id = store.create("数据").value().id;
  std::filesystem::path file = store.file_path(id).value();

  // The error code, or "" after a commit with a snapshot.
  std::string run(const Json& op) {
    // A refusal returns before last is touched, so after an expected error last still describes
    // the latest commit.
    auto r = store.command(id, op);
    if (!r) return r.error().text();
    EXPECT_TRUE(r->snapshot) << (r->snapshot_error ? r->snapshot_error->text() : "");
    // Copies the state out of the snapshot. Without a snapshot the check above has already failed
    // the test, and last becomes an empty State instead of keeping old data.
    last = r->snapshot ? *r->snapshot->state : State();
    last_import = r->snapshot ? r->snapshot->last_import : Json(nullptr);
    return "";
  }
  // Reads through a newly opened database, so it shows what was committed and not what the last
  // answer claimed.
  State stored() {
    auto db = store.open(id).value();
    auto state = read_state_from(db);
    return state;
  }
  // Only declared here; the body follows the include of state_loading.hpp further down.
  static State read_state_from(core::Database& db);
  // Costs one commit, which the revision numbers in the tests below count. The new object is
  // appended, so its id is taken from the back.
  std::string add_object(const std::string& name) {
    EXPECT_EQ(run(Json{{"type", "object.add"},
                       {"groupId", "ungrouped"},
                       {"name", name},
                       {"titleFieldLabel", "名称"}}),
              "");
    return last.objects.back().id;
  }
  // Searches last, so a command must have succeeded before; gives an empty string when the object
  // has no title field.
  std::string title_of(const std::string& object) {
    for (const Field& f : last.fields) {
      if (f.object_id == object && f.title) return f.id;
    }
    return {};
  }
  // A record.add with one title value, at the start or the end.
  static Json record_add(const std::string& object, const std::string& title, const char* name,
                         bool at_end) {
    Json op = Json{{"type", "record.add"}, {"objectId", object}, {"values", {{title, name}}}};
    if (at_end) op["position"] = "end";
    return op;
  }
  // Runs in another process and so sees only committed data. The output keeps its line end, hence
  // the "\n" in the expected strings.
  std::string cli(const std::string& sql) { return testing::sqlite_cli(file, sql).out; }
  // Rows of attachment_bytes; a table that was never committed holds none.
  std::string stored_bytes() {
    if (cli("SELECT count(*) FROM sqlite_master WHERE name='attachment_bytes'") == "0\n") {
      return "0\n";
    }
    return cli("SELECT count(*) FROM attachment_bytes");
  }

  State last;
  Json last_import;
};

}  // namespace
}  // namespace ostrel::dataset

#include "contexts/dataset/state_loading.hpp"

namespace ostrel::dataset {
namespace {

State Command::read_state_from(core::Database& db) { return read_state(db).value(); }

TEST_F(Command, CommitsRaisesTheRevisionAndRollsBackRefusals) {
  std::string o = add_object("任务");
  EXPECT_EQ(last.revision, 1u);
  EXPECT_EQ(stored().revision, 1u);
  EXPECT_TRUE(last_import.is_null());
  EXPECT_EQ(cli("SELECT schema_version FROM metadata"), "5\n");
  // The stored text is compared as a whole, so a refused command may change neither the data nor
  // the revision.
  std::string before = testing::state_text_of(file);
  EXPECT_EQ(run(Json{{"type", "record.add"}, {"objectId", o}, {"values", {{"zz", 1}}}}),
            "DATASET_FIELD_UNKNOWN");
  EXPECT_EQ(run(Json{{"type", "nope"}}), "DATASET_ACTION_UNSUPPORTED");
  EXPECT_EQ(testing::state_text_of(file), before);
  EXPECT_EQ(store.command("6ba7b810-9dad-41d1-80b4-00c04fd430c8", Json::object()).error(),
            "DATASET_NOT_REGISTERED");
  // The last revision saturates.
  State s = stored();
  // This is the largest 64-bit value, where one more increment would wrap to 0. The command below
  // must still commit and leave the revision here.
  s.revision = 18446744073709551615u;
  {
    // The inner scope closes this connection before the next command opens the file.
    auto db = store.open(id).value();
    ASSERT_TRUE(store_state(db, s, 5));
  }
  EXPECT_EQ(run(Json{{"type", "group.add"}, {"name", "组"}}), "");
  EXPECT_EQ(stored().revision, 18446744073709551615u);
}

TEST_F(Command, SchemaVersionsOnlyGrowAndTheGuardRefusesLowering) {
  // Starts from an older version, which is still possible because the guard trigger arrives only
  // with the first relation. The next commit raises 4 to 5.
  testing::exec_raw(file, "UPDATE metadata SET schema_version=4");
  std::string a = add_object("任务");
  EXPECT_EQ(cli("SELECT schema_version FROM metadata"), "5\n");
  std::string b = add_object("项目");
  // The first relation raises the version to 6 and installs the trigger in the same command.
  Json rel = Json{{"type", "field.add"},
                  {"objectId", a},
                  {"kind", "relation"},
                  {"label", "项目"},
                  {"relation",
                   {{"targetObjectId", b},
                    {"multiple", false},
                    {"inverseMultiple", true},
                    {"inverseLabel", "任务"}}}};
  EXPECT_EQ(run(rel), "");
  EXPECT_EQ(cli("SELECT schema_version FROM metadata"), "6\n");
  EXPECT_EQ(cli("SELECT name FROM sqlite_master WHERE type='trigger'"),
            "dataset_relation_schema_guard\n");
  // The trigger lives in the file, so it also stops a plain sqlite3 process that knows nothing of
  // this code.
  auto lower = testing::sqlite_cli(file, "UPDATE metadata SET schema_version=5");
  EXPECT_NE(lower.code, 0);
  EXPECT_NE(lower.err.find("DATASET_SCHEMA_TOO_NEW"), std::string::npos);
  // Removing the last relation keeps version 6.
  std::string from = last.relations.back().from_field_id;
  EXPECT_EQ(run(Json{{"type", "field.remove"}, {"objectId", a}, {"id", from}}), "");
  EXPECT_TRUE(last.relations.empty());
  EXPECT_EQ(cli("SELECT schema_version FROM metadata"), "6\n");
  testing::exec_raw(file, "DROP TRIGGER dataset_relation_schema_guard");
  // 7 is above the 6 that relations need. The command must refuse such a file and not write it
  // back under its own version.
  testing::exec_raw(file, "UPDATE metadata SET schema_version=7");
  EXPECT_EQ(run(Json{{"type", "group.add"}, {"name", "x"}}), "DATASET_SCHEMA_TOO_NEW");
}

TEST_F(Command, RelationsLinkThroughEitherSideWithCardinality) {
  std::string tasks = add_object("任务");
  std::string projects = add_object("项目");
  // A relation field cannot be required. Apart from that flag, the command matches the one
  // accepted below.
  EXPECT_EQ(run(Json{{"type", "field.add"},
                     {"objectId", tasks},
                     {"kind", "relation"},
                     {"label", "项目"},
                     {"required", true},
                     {"relation",
                      {{"targetObjectId", projects},
                       {"multiple", false},
                       {"inverseMultiple", true},
                       {"inverseLabel", "任务"}}}}),
            "DATASET_RELATION_CONFIG_INVALID");
  EXPECT_EQ(run(Json{{"type", "field.add"},
                     {"objectId", tasks},
                     {"kind", "relation"},
                     {"label", "项目"},
                     {"relation", {{"targetObjectId", "zz"}}}}),
            "DATASET_RELATION_TARGET_INVALID");
  EXPECT_EQ(run(Json{{"type", "field.add"},
                     {"objectId", tasks},
                     {"kind", "relation"},
                     {"label", "项目"},
                     {"hidden", true},
                     {"relation",
                      {{"targetObjectId", projects},
                       {"multiple", false},
                       {"inverseMultiple", true},
                       {"inverseLabel", "任务"}}}}),
            "");
  // A copy, because each successful run replaces last and would leave a reference dangling.
  Definition d = last.relations.back();
  // "multiple" governs the side the field was added to and "inverseMultiple" the other, so a task
  // has at most one project while a project may have many tasks.
  EXPECT_FALSE(d.from_many);
  EXPECT_TRUE(d.to_many);
  EXPECT_TRUE(find_field(last, d.from_field_id)->hidden);
  // Reads the id from the front, where a record added without a position lands.
  auto add = [&](const std::string& object) {
    EXPECT_EQ(run(Json{{"type", "record.add"}, {"objectId", object}, {"values", Json::object()}}),
              "");
    return last.records.front().id;
  };
  std::string t1 = add(tasks), p1 = add(projects), p2 = add(projects);
  // Reads last.revision at the time of the call. Each successful link moves it on and a refusal
  // leaves it, so the calls below can follow one another without tracking revisions.
  auto link = [&](const char* type, const std::string& field, const std::string& object,
                  const std::string& record, const std::string& target) {
    return run(Json{{"type", type},
                    {"expectedRevision", last.revision},
                    {"fieldId", field},
                    {"relationId", d.id},
                    {"objectId", object},
                    {"recordId", record},
                    {"targetRecordId", target}});
  };
  EXPECT_EQ(link("relation.link", d.from_field_id, tasks, t1, p1), "");
  // The edge is stored with the record of the from side first, whichever side made the link.
  EXPECT_EQ(last.relation_edges.back(), (Edge{d.id, t1, p1}));
  // The same edge through the other side, with the records swapped.
  EXPECT_EQ(link("relation.link", d.to_field_id, projects, p1, t1), "DATASET_RELATION_DUPLICATE");
  // t1 already has p1 and the from side allows a single link, so a second project is refused.
  EXPECT_EQ(link("relation.link", d.from_field_id, tasks, t1, p2), "DATASET_RELATION_CARDINALITY");
  // The field belongs to tasks, so naming projects as the object fails before the records matter;
  // the next case names the right object but a record from the wrong one.
  EXPECT_EQ(link("relation.link", d.from_field_id, projects, t1, p2),
            "DATASET_RELATION_TARGET_INVALID");
  EXPECT_EQ(link("relation.link", d.from_field_id, tasks, p1, p2),
            "DATASET_RELATION_RECORD_INVALID");
  // Everything but the revision would not matter here: the number is the one before the latest
  // commit, and a stale number must be refused so that a client cannot act on a state it has not
  // seen.
  EXPECT_EQ(run(Json{{"type", "relation.link"},
                     {"expectedRevision", last.revision - 1},
                     {"fieldId", d.from_field_id},
                     {"relationId", d.id},
                     {"objectId", tasks},
                     {"recordId", t1},
                     {"targetRecordId", p2}}),
            "DATASET_RELATION_REVISION_CONFLICT");
  // A revision given as a string gets the same conflict code as a stale number, not an error about
  // its type.
  EXPECT_EQ(run(Json{{"type", "relation.link"},
                     {"expectedRevision", "3"},
                     {"fieldId", d.from_field_id},
                     {"relationId", d.id},
                     {"objectId", tasks},
                     {"recordId", t1},
                     {"targetRecordId", p2}}),
            "DATASET_RELATION_REVISION_CONFLICT");
  // Values of both sides; records and objects held by the relation stay.
  EXPECT_EQ(run(Json{{"type", "record.update"},
                     {"objectId", tasks},
                     {"id", t1},
                     {"values", {{d.from_field_id, "x"}}}}),
            "DATASET_RELATION_OPERATION_REQUIRED");
  // p1 is still linked to t1, so removing it would leave an edge pointing at nothing.
  EXPECT_EQ(run(Json{{"type", "record.remove"}, {"objectId", projects}, {"ids", {p1}}}),
            "DATASET_RECORD_REFERENCED");
  // The relation definition itself holds the object, as its target.
  EXPECT_EQ(run(Json{{"type", "object.remove"}, {"id", projects}}), "DATASET_OBJECT_REFERENCED");
  // Existing edges block the removal of the field. The same command succeeds near the end of the
  // test, once both edges are unlinked.
  EXPECT_EQ(run(Json{{"type", "field.remove"}, {"objectId", projects}, {"id", d.to_field_id}}),
            "DATASET_RELATION_IN_USE");
  // Relation fields are not renamed this way; labels change through field.update, which carries
  // the inverse label along.
  EXPECT_EQ(
      run(Json{
          {"type", "field.rename"}, {"objectId", tasks}, {"id", d.from_field_id}, {"label", "x"}}),
      "DATASET_RELATION_OPERATION_REQUIRED");
  // Update: same target and new flags; another target is refused; narrowing
  // a side with two links fails.
  EXPECT_EQ(run(Json{{"type", "field.update"},
                     {"objectId", tasks},
                     {"id", d.from_field_id},
                     {"relation",
                      {{"targetObjectId", tasks},
                       {"multiple", true},
                       {"inverseMultiple", true},
                       {"inverseLabel", "y"}}}}),
            "DATASET_RELATION_TARGET_IMMUTABLE");
  EXPECT_EQ(run(Json{{"type", "field.update"},
                     {"objectId", tasks},
                     {"id", d.from_field_id},
                     {"relation",
                      {{"targetObjectId", projects},
                       {"multiple", true},
                       {"inverseMultiple", true},
                       {"inverseLabel", "所属任务"}}}}),
            "");
  // The widened flag and the inverse label arrive together: one update of the from field also
  // changes the field on the other object.
  EXPECT_TRUE(last.relations.back().from_many);
  EXPECT_EQ(find_field(last, d.to_field_id)->label, "所属任务");
  // The link refused above for cardinality now passes, which gives t1 the two edges needed for the
  // narrowing case.
  EXPECT_EQ(link("relation.link", d.from_field_id, tasks, t1, p2), "");
  EXPECT_EQ(run(Json{{"type", "field.update"},
                     {"objectId", tasks},
                     {"id", d.from_field_id},
                     {"relation",
                      {{"targetObjectId", projects},
                       {"multiple", false},
                       {"inverseMultiple", true},
                       {"inverseLabel", "任务"}}}}),
            "DATASET_RELATION_CARDINALITY");
  // Both edges go, so the repeated unlink that follows has nothing left to remove and must report
  // an unknown edge.
  for (const std::string& p : {p1, p2}) {
    EXPECT_EQ(link("relation.unlink", d.from_field_id, tasks, t1, p), "");
  }
  EXPECT_EQ(link("relation.unlink", d.from_field_id, tasks, t1, p1),
            "DATASET_RELATION_EDGE_UNKNOWN");
  // Sent from the inverse side, the removal takes the definition and both fields with it, since
  // half a relation could not be used.
  EXPECT_EQ(run(Json{{"type", "field.remove"}, {"objectId", projects}, {"id", d.to_field_id}}), "");
  EXPECT_TRUE(last.relations.empty());
  EXPECT_FALSE(find_field(last, d.from_field_id));
  EXPECT_FALSE(find_field(last, d.to_field_id));
  EXPECT_FALSE(
      last.views[tasks]["columnSettings"]["table"]["visibility"].contains(d.from_field_id));
}

// Fills the bytes with a pattern that wraps at 256: index 36 gives 252 and index 37 gives 259 -
// 256 = 3.
Json upload(std::size_t size, const std::string& name) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  return Json{{"upload", {{"name", name}, {"bytes", bytes}, {"mime", "application/pdf"}}}};
}

TEST_F(Command, ARefusedCommandLeavesNoAttachmentBytes) {
  std::string o = add_object("文档");
  // The kind is "file" without further properties, so the patterned bytes are accepted under their
  // declared type.
  ASSERT_EQ(run(Json{{"type", "field.add"}, {"objectId", o}, {"kind", "file"}, {"label", "附件"}}),
            "");
  std::string file_field = last.fields.back().id;
  // The upload is stored inside the transaction, then the record is refused.
  EXPECT_EQ(run(Json{{"type", "record.add"},
                     {"objectId", o},
                     {"values", {{file_field, {upload(1000, "a.pdf")}}, {"zz", 1}}}}),
            "DATASET_FIELD_UNKNOWN");
  // No upload has been committed yet, so the table itself may not exist; stored_bytes() covers
  // both cases.
  EXPECT_EQ(stored_bytes(), "0\n");
  EXPECT_TRUE(stored().assets.empty());
  EXPECT_EQ(run(Json{{"type", "record.add"},
                     {"objectId", o},
                     {"values", {{file_field, {upload(1000, "a.pdf")}}}}}),
            "");
  // The braces around upload() make a JSON array of one element, so exactly one row is expected
  // here.
  EXPECT_EQ(cli("SELECT length(data) FROM attachment_bytes"), "1000\n");
  std::string record = last.records.front().id;
  // Clearing the value collects the asset and its bytes.
  EXPECT_EQ(run(Json{{"type", "record.update"},
                     {"objectId", o},
                     {"id", record},
                     {"values", {{file_field, nullptr}}}}),
            "");
  // The table was committed with the upload before, so it can be counted directly.
  EXPECT_EQ(cli("SELECT count(*) FROM attachment_bytes"), "0\n");
  EXPECT_TRUE(last.assets.empty());
}

// A second sqlite3 process holding a lock: the command waits out the busy
// timeout, fails with the write code and leaves the file as it was.
class LockHolder {
 public:
  // Returns once the tool holds its lock, which it then keeps `seconds`.
  LockHolder(const std::filesystem::path& file, const char* begin, int seconds)
      : child_(spawn(file, begin, seconds)) {
    // Gathers the output over several reads, because the pipe may deliver "held" in pieces or
    // after a row printed by the opening statement.
    std::string said;
    // The 60 seconds limit each wait, not the whole loop. A timeout, an error or the end of the
    // output leaves the loop and fails the check below.
    while (said.find("held\n") == std::string::npos &&
           child_.stdout_pipe().wait_readable(std::chrono::seconds(60)).value_or(false)) {
      std::uint8_t buffer[64];
      auto got = child_.stdout_pipe().read_some(buffer);
      if (!got || *got == 0) break;
      said.append(reinterpret_cast<const char*>(buffer), *got);
    }
    // A constructor cannot use the ASSERT macros, which return from the function, so this only
    // records the failure.
    EXPECT_NE(said.find("held\n"), std::string::npos) << "sqlite3 never took its lock";
  }
  // Waits for the shell to finish, so leaving the holder's scope blocks until the sleep is over
  // and the lock is gone. The code after the scope relies on that.
  ~LockHolder() { (void)child_.wait(); }
  // The child must be waited for once, by one owner.
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  // sqlite3 runs its input in order: the lock is taken, said, held.
  static core::Child spawn(const std::filesystem::path& file, const char* begin, int seconds) {
    core::Command c;
    c.program = "/bin/sh";
    // printf writes each argument on a line of its own: the opening statement, the print, the
    // sleep and the rollback. The statement sits in double quotes and the path in single quotes,
    // so neither may contain characters the shell would treat specially there.
    c.args = {"-c", std::string("printf '%s\\n' \"") + begin + "\" '.print held' '.shell sleep " +
                        std::to_string(seconds) + "' 'ROLLBACK;' | sqlite3 -batch '" +
                        file.string() + "'"};
    // The constructor reads the "held" line from this pipe.
    c.stdout_mode = core::Stdio::pipe;
    return std::move(core::Child::spawn(c).value());
  }
  core::Child child_;
};

TEST_F(Command, BusyFileTimesOutAndRollsBackAttachmentBytesToo) {
  std::string o = add_object("文档");
  ASSERT_EQ(run(Json{{"type", "field.add"}, {"objectId", o}, {"kind", "file"}, {"label", "附件"}}),
            "");
  std::string field_id = last.fields.back().id;
  std::string before = testing::state_text_of(file);
  // Built once and sent three times, so the final success shows that the two failures came from
  // the locks and not from the command.
  Json op = Json{
      {"type", "record.add"}, {"objectId", o}, {"values", {{field_id, {upload(5000, "b.pdf")}}}}};
  {
    // A writer holds the reserved lock: the command cannot begin.
    LockHolder holder(file, "BEGIN IMMEDIATE;", 8);
    auto start = std::chrono::steady_clock::now();
    auto r = store.command(id, op);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "DATASET_WRITE_UNAVAILABLE");
    // The wait must last about the five seconds of the busy timeout. The upper bound stays below
    // the 8 seconds of the lock, which shows that the command gave up by itself and did not sit
    // until the holder let go.
    EXPECT_GE(waited, 4.9);
    EXPECT_LT(waited, 7.5);
  }
  {
    // A reader holds its shared lock: the command stores the bytes, then
    // cannot commit, and rolls them back.
    LockHolder holder(file, "BEGIN; SELECT count(*) FROM state;", 8);
    auto start = std::chrono::steady_clock::now();
    auto r = store.command(id, op);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "DATASET_WRITE_UNAVAILABLE");
    EXPECT_GE(waited, 4.9);
  }
  // Both holders have ended by now, so these reads meet no lock.
  EXPECT_EQ(testing::state_text_of(file), before);
  EXPECT_EQ(stored_bytes(), "0\n");
  EXPECT_EQ(cli("PRAGMA integrity_check"), "ok\n");
  // Once the file is free the same command goes through.
  EXPECT_EQ(run(op), "");
  EXPECT_EQ(cli("SELECT length(data) FROM attachment_bytes"), "5000\n");
}

// Fails every open of catalog.json after the first `allowed` ones.
class CatalogPort : public FilePort {
 public:
  explicit CatalogPort(int allowed) : allowed_(allowed) {}
  int open(const char* path, int flags, mode_t mode) override {
    // The counter goes down only for catalog paths, because the path test comes first. With 1
    // allowed, the first open sees 1 and passes, and the second sees 0 and fails.
    if (std::string_view(path).ends_with("/catalog.json") && allowed_-- <= 0) {
      // Sets errno as a failing open would, since callers of the port expect the system call's
      // convention.
      errno = EIO;
      return -1;
    }
    return FilePort::open(path, flags, mode);
  }

 private:
  int allowed_;
};

TEST_F(Command, AfterTheCommitTheAnswerIsNeverABareError) {
  std::string o = add_object("任务");
  // Counted before the failing port is installed, for comparison with the file afterwards.
  std::size_t records = stored().records.size();
  {
    // The library reads the catalog to open the dataset, then the catalog
    // fails: the change is committed, so the answer is success without a
    // snapshot, and a retry is not invited by an error.
    CatalogPort port(1);
    // Installed for this block only; stored() below opens the dataset through the store again and
    // needs a working catalog.
    ScopedFilePort scoped(port);
    auto r = store.command(
        id, Json{{"type", "record.add"}, {"objectId", o}, {"values", Json::object()}});
    // An error here would invite the caller to send the command again and add the record twice.
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->snapshot);
    ASSERT_TRUE(r->snapshot_error.has_value());
    EXPECT_FALSE(r->snapshot_error->text().empty());
  }
  EXPECT_EQ(stored().records.size(), records + 1);
  // The normal answer is the committed state in the loader's normal form:
  // a new object has its default view and column settings.
  std::string o2 = add_object("新");
  EXPECT_EQ(last.revision, stored().revision);
  EXPECT_EQ(last.records.size(), stored().records.size());
  EXPECT_TRUE(last.views[o2].contains("columnSettings"));
}

// The store keeps the committed state for the next command or snapshot.
// Every change made to the file from outside in between must reach them: a
// commit by a second sqlite3 process, another file renamed over it, and an
// older copy written over it in place.
TEST_F(Command, AChangeFromOutsideBetweenCommandsIsSeenByTheNext) {
  std::string o = add_object("任务");
  std::string title = title_of(o);
  ASSERT_EQ(run(Json{{"type", "record.add"}, {"objectId", o}, {"values", {{title, "甲"}}}}), "");
  // Lies outside the store's own files and serves as the older state in both cases of the loop
  // below.
  std::filesystem::path copy = dir.path() / "copy.sqlite";
  std::filesystem::copy_file(file, copy);  // revision 2, the object still named 任务
  auto rename_object = [&](const std::string& name) {
    return Json{{"type", "object.rename"}, {"id", o}, {"name", name}};
  };
  // Moves the dataset past the copy, so the store now keeps a newer state than the one saved
  // there.
  ASSERT_EQ(run(rename_object("二")), "");
  ASSERT_EQ(last.revision, 3u);

  // Another process commits a state of its own.
  auto cli_run = testing::sqlite_cli(file,
                                     "UPDATE state SET data=json_set(data,'$.revision',40,"
                                     "'$.records[0].values.\"" +
                                         title + "\"','外')");
  ASSERT_EQ(cli_run.code, 0) << cli_run.err;
  EXPECT_EQ(store.snapshot(id).value().state->revision, 40u);
  // The next command must build on the outside commit: 40 + 1 = 41, with the foreign value still
  // in the record.
  ASSERT_EQ(run(rename_object("三")), "");
  EXPECT_EQ(last.revision, 41u);
  ASSERT_EQ(last.records.size(), 1u);
  EXPECT_EQ(last.records[0].values[title], "外");
  EXPECT_EQ(stored().revision, 41u);

  struct Case {
    const char* name;
    bool in_place;
  };
  for (const Case& c : {Case{"renamed over", false}, Case{"written over in place", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run(rename_object("四")), "");  // the kept state is current again
    if (c.in_place) {
      struct stat before {
      }, after{};
      // Comparing the inodes proves that the copy really wrote into the same file, so a check of
      // file identity alone could not notice this case.
      ASSERT_EQ(::stat(file.c_str(), &before), 0);
      std::filesystem::copy_file(copy, file, std::filesystem::copy_options::overwrite_existing);
      ASSERT_EQ(::stat(file.c_str(), &after), 0);
      ASSERT_EQ(before.st_ino, after.st_ino);
    } else {
      std::filesystem::path other = dir.path() / "other.sqlite";
      std::filesystem::copy_file(copy, other);
      // The rename swaps in a different file under the same path, the opposite case from the one
      // above.
      std::filesystem::rename(other, file);
    }
    // The revision goes backwards here, from 42 in the first round and 4 in the second, so a
    // change cannot be recognised by a growing number.
    EXPECT_EQ(store.snapshot(id).value().state->revision, 2u);
    // Builds on the copy: revision 2 + 1 = 3, and the record shows its first value again, not the
    // one written from outside.
    ASSERT_EQ(run(rename_object("五")), "");
    EXPECT_EQ(last.revision, 3u);
    ASSERT_EQ(last.records.size(), 1u);
    EXPECT_EQ(last.records[0].values[title], "甲");
    EXPECT_EQ(stored().revision, 3u);
    EXPECT_EQ(stored().objects.back().name, "五");
  }
}

TEST_F(Command, AHeldSnapshotStaysAsItWasCommitted) {
  std::string o = add_object("任务");
  std::string title = title_of(o);
  auto first =
      store.command(id, Json{{"type", "record.add"}, {"objectId", o}, {"values", {{title, "甲"}}}});
  // The answer is kept across the next command, unlike in run(), which copies the state out.
  ASSERT_TRUE(first && first->snapshot);
  std::string record = first->snapshot->state->records.at(0).id;
  ASSERT_EQ(
      run(Json{
          {"type", "record.update"}, {"objectId", o}, {"id", record}, {"values", {{title, "乙"}}}}),
      "");
  // The object took revision 1 and the record 2. The update made 3, and it must not reach the
  // state this older snapshot shares.
  EXPECT_EQ(first->snapshot->state->revision, 2u);
  EXPECT_EQ(first->snapshot->state->records.at(0).values[title], "甲");
  EXPECT_EQ(last.revision, 3u);
  EXPECT_EQ(last.records.at(0).values[title], "乙");
}

// The engine may have changed part of the state before it refused: the
// batch below updates its first record, then fails on the second. Nothing
// of that may reach the next command.
TEST_F(Command, ARefusedCommandLeavesNoTraceInTheNextOne) {
  std::string o = add_object("任务");
  std::string title = title_of(o);
  ASSERT_EQ(run(Json{{"type", "record.add"}, {"objectId", o}, {"values", {{title, "甲"}}}}), "");
  std::string record = last.records.at(0).id;
  // The order of the ids matters: the known record comes first, so it has been changed in memory
  // by the time the unknown one stops the batch.
  EXPECT_EQ(run(Json{{"type", "record.batch"},
                     {"objectId", o},
                     {"ids", {record, "no-such-record"}},
                     {"values", {{title, "乙"}}}}),
            "DATASET_RECORD_UNKNOWN");
  // Touches no record, so a value left over from the refused batch would be written to the file
  // with this commit.
  ASSERT_EQ(run(Json{{"type", "group.add"}, {"name", "组"}}), "");
  // Object, record and group make three commits; the refused batch does not count.
  EXPECT_EQ(last.revision, 3u);
  EXPECT_EQ(last.records.at(0).values[title], "甲");
  EXPECT_EQ(stored().records.at(0).values[title], "甲");
}

// Records the store wrote before are written from their kept text; the ones
// an action changed must reach the file as changed.
TEST_F(Command, EveryRecordChangeReachesTheFile) {
  std::string o = add_object("任务");
  std::string title = title_of(o);
  auto add = [&](const char* name, bool at_end) { return record_add(o, title, name, at_end); };
  ASSERT_EQ(run(add("甲", false)), "");
  ASSERT_EQ(run(add("乙", true)), "");
  ASSERT_EQ(run(add("丙", false)), "");
  // The three adds went to the front, the end and the front again, so the order is 丙, 甲, 乙 and
  // "middle" is the record added first.
  std::string first = last.records.at(0).id;
  std::string middle = last.records.at(1).id;
  std::string end = last.records.at(2).id;
  // The steps mix edits of one record, of several and of none, plus an add and a removal that
  // shift positions, so kept text matched to the wrong record would show up.
  std::vector<Json> steps = {
      Json{{"type", "record.update"}, {"objectId", o}, {"id", middle}, {"values", {{title, "丁"}}}},
      Json{{"type", "record.batch"},
           {"objectId", o},
           {"ids", {first, end}},
           {"values", {{title, "戊"}}}},
      Json{{"type", "view.patch"}, {"objectId", o}, {"patch", {{"search", "戊"}}}},
      add("己", true),
      Json{{"type", "record.remove"}, {"objectId", o}, {"ids", {middle}}},
      Json{{"type", "record.update"}, {"objectId", o}, {"id", end}, {"values", {{title, "庚"}}}},
  };
  for (const Json& op : steps) {
    SCOPED_TRACE(op.dump());
    ASSERT_EQ(run(op), "");
    State file_state = stored();
    ASSERT_EQ(file_state.records.size(), last.records.size());
    // Compares by index, so the order of the records in the file is checked along with their
    // values.
    for (std::size_t i = 0; i < last.records.size(); ++i) {
      EXPECT_EQ(file_state.records[i].id, last.records[i].id);
      EXPECT_EQ(file_state.records[i].values, last.records[i].values);
    }
    EXPECT_EQ(file_state.views[o], last.views[o]);
  }
  std::vector<std::string> titles;
  // The loop range is a member of a temporary; binding to it keeps the whole State alive until the
  // loop ends.
  for (const Record& r : stored().records) titles.push_back(r.values[title]);
  // The first record keeps 戊 from the batch, the end one was changed again to 庚, the middle one is
  // gone, and 己 was added last.
  EXPECT_EQ(titles, (std::vector<std::string>{"戊", "庚", "己"}));
}

// The stored text and the snapshot text reuse what they wrote for records an
// action left alone; after every kind of action both must equal a fresh
// encoding of the same state.
TEST_F(Command, KeptEncodingsEqualFreshOnesAfterEveryKindOfEdit) {
  std::string o = add_object("任务");
  std::string other = add_object("项目");
  std::string title = title_of(o);
  auto add = [&](const char* name, bool at_end) { return record_add(o, title, name, at_end); };
  // Calls the store directly, because run() drops the snapshot whose text is compared here. An
  // ASSERT inside returns from the lambda only, so later steps still run.
  auto check = [&](const Json& op) {
    SCOPED_TRACE(op.dump());
    auto r = store.command(id, op);
    ASSERT_TRUE(r && r->snapshot);
    const Snapshot& snap = *r->snapshot;
    // The last member is null, the only one not taken from the snapshot, so this copy has no kept
    // lines to reuse and must encode everything afresh.
    Snapshot fresh{snap.datasets, snap.active_dataset_id, snap.state, snap.last_import, nullptr};
    std::string expected = snapshot_text(fresh).value();
    // Once filling in the changed lines, once from the kept lines alone.
    EXPECT_EQ(snapshot_text(snap).value(), expected);
    EXPECT_EQ(snapshot_text(snap).value(), expected);
    // A snapshot requested separately must give the same text as the one returned with the
    // command.
    auto later = store.snapshot(id);
    ASSERT_TRUE(later);
    EXPECT_EQ(snapshot_text(*later).value(), expected);
    // Compares the bytes in the file, not the decoded state, so a difference in key order or
    // number format would fail too.
    EXPECT_EQ(cli("SELECT data FROM state WHERE id=1"),
              write_state_text(*snap.state).value() + "\n");
    // The ids below are read from last, which run() would otherwise have set.
    last = *snap.state;
  };
  for (const Json& op : {add("甲", false), add("乙", true), add("丙", false)}) check(op);
  std::string first = last.records.at(0).id;
  std::string middle = last.records.at(1).id;
  std::string end = last.records.at(2).id;
  // Records that already have kept text gain a new field here, and the steps that follow set,
  // clear and remove its values.
  check(Json{{"type", "field.add"}, {"objectId", o}, {"kind", "number"}, {"label", "数量"}});
  std::string amount = last.fields.back().id;
  // Several steps leave the records alone, such as the view patch and the reorder, while removing
  // the field changes records that no step names. The final update then edits a record after that
  // removal.
  std::vector<Json> steps = {
      Json{{"type", "record.update"},
           {"objectId", o},
           {"id", middle},
           {"values", {{title, "丁"}, {amount, 3.5}}}},
      Json{{"type", "record.batch"},
           {"objectId", o},
           {"ids", {first, end}},
           {"values", {{amount, 2}}}},
      Json{{"type", "field.update"},
           {"objectId", o},
           {"id", amount},
           {"properties", {{"precision", 1}}}},
      Json{{"type", "record.add"}, {"objectId", other}, {"values", Json::object()}},
      add("戊", true),
      Json{{"type", "view.patch"}, {"objectId", o}, {"patch", {{"search", "甲"}}}},
      Json{{"type", "object.reorder"}, {"id", other}, {"direction", -1}},
      Json{{"type", "record.remove"}, {"objectId", o}, {"ids", {middle}}},
      Json{{"type", "record.update"}, {"objectId", o}, {"id", end}, {"values", {{amount, 7}}}},
      Json{{"type", "field.remove"}, {"objectId", o}, {"id", amount}},
      Json{{"type", "record.update"}, {"objectId", o}, {"id", first}, {"values", {{title, "己"}}}},
  };
  for (const Json& op : steps) check(op);
}

}  // namespace
}  // namespace ostrel::dataset
