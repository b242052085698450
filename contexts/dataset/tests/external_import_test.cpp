// Outside SQLite files made with the sqlite3 tool, inspected and imported
// into a real library: the preview, the hardening against hostile schemas,
// the companion files, the limits at their edges, and the provenance that
// answers a repeated import and refuses a second one.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>

#include "contexts/dataset/external.hpp"
#include "contexts/dataset/local_import.hpp"
#include "contexts/dataset/snapshot.hpp"
#include "contexts/dataset/state_loading.hpp"
#include "contexts/dataset/tests/test_support.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::dataset {
namespace {

using testing::sqlite_cli;
using testing::TempDir;
namespace fs = std::filesystem;

// Fixture for imports from outside SQLite files. Sources go under files/ and the library under
// data/ of one temporary directory, so a listing of files/ shows what an inspection left beside a
// source, with none of the store's own files mixed in.
class External : public ::testing::Test {
 protected:
  // Runs the sql through the sqlite3 tool on files/leaf and returns the path. The tool is a
  // separate process that has exited by then, so no connection of the test's own stays open on the
  // file. A second call with the same leaf would add to the existing database.
  fs::path make(const std::string& leaf, const std::string& sql) {
    fs::path path = dir.path() / "files" / leaf;
    fs::create_directories(path.parent_path());
    auto out = sqlite_cli(path, sql);
    EXPECT_EQ(out.code, 0) << out.err;
    return path;
  }
  // The key defaults to "k", so two calls in one test that leave it out count as the same request.
  // A test that wants a second, independent import has to pass another key, or it meets the
  // idempotency answer before the rule it means to check.
  Result<LibraryRef> import(const ExternalCandidate& c, std::vector<std::string> tables,
                            const std::string& name, bool skips = false, std::string key = "k") {
    return import_external_configured(store, c, tables, skips, name, key, {});
  }
  // Reads a dataset back through the store, so the checks see what was persisted and not what the
  // import returned. If reading fails, the failure is recorded and an empty State is returned,
  // which keeps the error text in the output.
  State state_of(const std::string& id) {
    auto db = store.open(id);
    EXPECT_TRUE(db);
    auto s = read_state(*db);
    EXPECT_TRUE(s) << s.error();
    return s ? *s : State{};
  }
  // Directory order is unspecified, so the names are sorted before they are compared with a
  // literal list. A leftover -wal, -shm or -journal file would show up here as an extra name. The
  // folder must exist, since the iterator throws otherwise.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path() / "files"))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared before the store because members are built in order and destroyed in reverse: the
  // store's path is taken from it, and the directory outlives the store.
  TempDir dir;
  DatasetStore store{dir.path() / "data"};
};

TEST_F(External, APlainFileIsPreviewedAndImportedWithItsKinds) {
  // The declared types probe the mapping to kinds. POINT contains INT, which gives it integer
  // affinity in SQLite, and it maps to number; a column with no type maps to text; INT BLOB is
  // refused although SQLite would also call it an integer. The doubled quote makes the table name
  // we"ird.
  fs::path f = make("shop.sqlite",
                    "CREATE TABLE \"we\"\"ird\"(id INTEGER, n bigint, p POINT, d DECIMAL(10,2), "
                    "v VARCHAR(20), e, b INT BLOB);"
                    "INSERT INTO \"we\"\"ird\" VALUES (1, 2, 3, 1.5, 'x', NULL, x'00'),"
                    "(2, -5, 0, 3.0, 'y', 9, NULL);"
                    "CREATE TABLE t(s TEXT);"
                    "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<300) "
                    "INSERT INTO t SELECT printf('%.250c', 'a') FROM c;");
  auto c = inspect_external(store, f);
  ASSERT_TRUE(c) << c.error();
  const ExternalPreview& p = c->preview;
  EXPECT_EQ(p.file_name, "shop.sqlite");
  EXPECT_EQ(p.name, "shop");
  ASSERT_EQ(p.tables.size(), 2u);
  // The preview is ordered by name and not by creation: t was created second and comes first.
  EXPECT_EQ(p.tables[0].name, "t");
  EXPECT_EQ(p.tables[0].row_count, 300);
  EXPECT_EQ(p.tables[0].sample_rows.size(), 5u);
  // The stored text has 250 characters and the preview cell is cut to 200. The cut concerns the
  // preview; the row count beside it still covers the 300 rows, while the samples stop at 5.
  EXPECT_EQ(p.tables[0].sample_rows[0][0], std::string(200, 'a'));
  const ExternalTable& w = p.tables[1];
  EXPECT_EQ(w.name, "we\"ird");
  std::vector<std::string> kinds;
  for (const auto& col : w.columns) kinds.push_back(col.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"number", "number", "number", "number", "text", "text",
                                             "unsupported"}));
  EXPECT_EQ(w.columns[6].reason, "BLOB 无法安全映射");
  // NULL is previewed as an empty string, and a cell of an unsupported column as a fixed notice in
  // place of its bytes.
  EXPECT_EQ(w.sample_rows[0],
            (std::vector<std::string>{"1", "2", "3", "1.5", "x", "", "不支持预览"}));
  // 3.0 went into a DECIMAL column, whose numeric affinity stores a whole number as an integer, so
  // it reads back as 3 without a decimal point.
  EXPECT_EQ(w.sample_rows[1][3], "3");
  auto again = inspect_external(store, f);
  ASSERT_TRUE(again);
  // Token and digest must be stable for an untouched file, because a later import relies on them
  // to tell whether the source is still the one that was previewed.
  EXPECT_EQ(again->preview.token, p.token);
  EXPECT_EQ(again->preview.source_digest, p.source_digest);

  // The blob column would be lost, so the import stops until the caller accepts skips. The refusal
  // does not use up the key: the next call succeeds with the same "k".
  EXPECT_EQ(import(*c, {"we\"ird"}, "店").error(), "DATASET_EXTERNAL_SKIPS_REQUIRE_CONFIRMATION");
  auto ref = import(*c, {"we\"ird"}, "店", true);
  ASSERT_TRUE(ref) << ref.error();
  State s = state_of(ref->id);
  ASSERT_EQ(s.records.size(), 2u);
  // Seven columns less the blob one leave six fields, in column order, so fields[3] is d and
  // fields[1] is n below.
  ASSERT_EQ(s.fields.size(), 6u);
  EXPECT_EQ(s.records[0].values[s.fields[3].id], 1.5);
  EXPECT_EQ(s.records[1].values[s.fields[1].id], -5);
  // Integer ids are not record ids.
  EXPECT_NE(s.records[0].id, "1");
  ASSERT_TRUE(s.source_import);
  EXPECT_EQ(s.source_import->source_digest, p.source_digest);
  // Two digests are kept: one for the content of the whole source, and one that ties that content
  // to the tables chosen from it.
  EXPECT_EQ(s.source_import->digest, local_import::scope_digest(p.source_digest, {"we\"ird"}));

  // The same request is answered with the first dataset; another name with
  // the same key conflicts; another key for the same table is refused.
  EXPECT_EQ(import(*c, {"we\"ird"}, "店", true).value(), *ref);
  EXPECT_EQ(import(*c, {"we\"ird"}, "店2", true).error(), "DATASET_SOURCE_IDEMPOTENCY_CONFLICT");
  EXPECT_EQ(import(*c, {"we\"ird"}, "店2", true, "k2").error(),
            "DATASET_SOURCE_ALREADY_IMPORTED:" + ref->id);
  // The name is trimmed before it is compared, so " 店 " meets the existing 店. Table t has not been
  // imported yet and k3 is new, which leaves the name as the reason for the refusal.
  EXPECT_EQ(import(*c, {"t"}, " 店 ", true, "k3").error(), "DATASET_LIBRARY_NAME_EXISTS");
  // A repeated table, an empty selection and an unknown table get the same error. They can share
  // k4 because none of them creates a dataset.
  EXPECT_EQ(import(*c, {"t", "t"}, "x", true, "k4").error(), "DATASET_EXTERNAL_SELECTION_INVALID");
  EXPECT_EQ(import(*c, {}, "x", true, "k4").error(), "DATASET_EXTERNAL_SELECTION_INVALID");
  EXPECT_EQ(import(*c, {"nope"}, "x", true, "k4").error(), "DATASET_EXTERNAL_SELECTION_INVALID");
  // Table t was named in refused requests above and still imports: a refusal leaves no claim on a
  // table. The catalogue then holds this dataset and the first one.
  EXPECT_TRUE(import(*c, {"t"}, "其他", true, "k5"));
  EXPECT_EQ(store.catalog()->size(), 2u);
}

TEST_F(External, PathsAndFilesThatAreNotPlainUnmanagedDatabasesAreRefused) {
  fs::path good = make("data.db", "CREATE TABLE a(x);");
  // The target of the link is a good database, so the refusal is about the link itself.
  fs::create_symlink(good, dir.path() / "files" / "link.sqlite");
  make("data.SQLITE", "CREATE TABLE a(x);");
  make("data.sqlite3", "CREATE TABLE a(x);");
  // AUTOINCREMENT makes SQLite create sqlite_sequence, which stays after the table is dropped. The
  // file thus has a table in its catalogue but none that belongs to the user, and it counts as
  // empty.
  make("seq.sqlite",
       "CREATE TABLE a(id INTEGER PRIMARY KEY AUTOINCREMENT); INSERT INTO a "
       "DEFAULT VALUES; DROP TABLE a;");
  // A managed file is recognised by the format value in metadata, even when its path lies outside
  // the store. The next file has a metadata table without that column and is accepted as ordinary
  // data.
  make("managed.sqlite",
       "CREATE TABLE metadata(format TEXT); INSERT INTO metadata "
       "VALUES('ostrel.dataset.m0');");
  make("noformat.sqlite", "CREATE TABLE metadata(other TEXT);");
  // One table with a name from the older layout must not turn a plain file into a broken legacy
  // one.
  make("legacy_plain.sqlite", "CREATE TABLE _fields(a);");
  std::ofstream(dir.path() / "files" / "text.db") << "just some text, not a database\n";
  // A null error means the file has to be accepted. The cases separate refusals made on the path
  // from those that need the file opened: the extension match is exact in case, so .SQLITE fails
  // where .sqlite passes.
  const struct {
    const char* leaf;
    const char* error;
  } cases[] = {
      {"data.db", nullptr},
      {"link.sqlite", "DATASET_EXTERNAL_PATH_INVALID"},
      {"data.SQLITE", "DATASET_EXTERNAL_PATH_INVALID"},
      {"data.sqlite3", "DATASET_EXTERNAL_PATH_INVALID"},
      {"missing.db", "DATASET_EXTERNAL_PATH_INVALID"},
      {"seq.sqlite", "DATASET_EXTERNAL_EMPTY"},
      {"managed.sqlite", "DATASET_MANAGED_REOPEN_REQUIRED"},
      {"noformat.sqlite", nullptr},
      {"legacy_plain.sqlite", nullptr},
      {"text.db", "DATASET_EXTERNAL_INVALID"},
  };
  for (const auto& c : cases) {
    auto got = inspect_external(store, dir.path() / "files" / c.leaf);
    // A surprising success is turned into "ok", so it shows as a plain mismatch instead of an
    // access to an error that is not there.
    if (c.error) EXPECT_EQ(got ? "ok" : got.error().text(), c.error) << c.leaf;
    else EXPECT_TRUE(got) << c.leaf << ": " << got.error();
  }
  // A dataset made by the store itself is refused too, so a library cannot be imported into itself
  // as outside data.
  auto made = store.create("x");
  ASSERT_TRUE(made);
  EXPECT_EQ(inspect_external(store, *store.file_path(made->id)).error(),
            "DATASET_MANAGED_REOPEN_REQUIRED");
}

TEST_F(External, HostileSchemasRunNothingAndTheFileIsLeftAsItWas) {
  // Views and triggers that call functions, a generated column, a CHECK:
  // the preview offers the tables, reads them, and writes nothing.
  fs::path f =
      make("hostile.sqlite",
           "CREATE TABLE a(x TEXT, y INTEGER GENERATED ALWAYS AS (length(x)) VIRTUAL);"
           "INSERT INTO a(x) VALUES ('abc');"
           "CREATE TABLE log(m);"
           "CREATE VIEW v AS SELECT randomblob(1000000000) AS r, x FROM a;"
           "CREATE TRIGGER tr AFTER INSERT ON a BEGIN INSERT INTO log VALUES (zeroblob(1)); END;"
           "CREATE VIEW loader AS SELECT load_extension('x') FROM a;");
  // The digest is taken over the dump, which covers schema and rows as SQL text, and is compared
  // with a second dump once the candidate has been released.
  const std::string before = core::digest(sqlite_cli(f, ".dump").out).value();
  auto c = inspect_external(store, f);
  ASSERT_TRUE(c) << c.error();
  // Two of the four readable names are views, and these are not offered: a and log remain.
  ASSERT_EQ(c->preview.tables.size(), 2u);
  EXPECT_EQ(c->preview.tables[0].name, "a");
  // The row has a single cell, since the generated column y is not among the offered columns. The
  // import below passes without skips confirmed, so leaving y out does not count as a skip.
  EXPECT_EQ(c->preview.tables[0].sample_rows[0], (std::vector<std::string>{"abc"}));
  // The connection refuses writes of any kind.
  EXPECT_NE(
      sqlite3_exec(c->connection.get(), "INSERT INTO log VALUES (1)", nullptr, nullptr, nullptr),
      SQLITE_OK);
  auto ref = import(*c, {"a", "log"}, "h");
  ASSERT_TRUE(ref) << ref.error();
  // The one record comes from a, and log adds none. A row in log would mean that the insert
  // trigger had run.
  EXPECT_EQ(state_of(ref->id).records.size(), 1u);
  // Assigning an error destroys the candidate and with it the open connection. This must come
  // before the folder is listed, or companion files of a live connection could be mistaken for
  // leftovers.
  c = std::unexpected(DatasetError::message("dropped"));
  EXPECT_EQ(core::digest(sqlite_cli(f, ".dump").out).value(), before);
  EXPECT_EQ(files(), (std::vector<std::string>{"hostile.sqlite"}));
}

// A notes database with a full-text index kept by triggers, as note apps
// write them: the FTS5 table and its shadow tables are tables of the file
// and are offered like any other; the triggers are no tables and never run,
// since nothing is written, and the file stays byte for byte as it was.
TEST_F(External, AFullTextTableAndItsTriggersAreReadWithoutRunningThem) {
  // With content='notes' the index keeps no text of its own and reads it from notes. Removing an
  // entry therefore takes the special 'delete' insert with the old values, as notes_ad does. Three
  // notes go in and one is deleted, which leaves two on both sides.
  fs::path f =
      make("notes.db",
           "CREATE TABLE notes(id INTEGER PRIMARY KEY, title TEXT, body TEXT);"
           "CREATE VIRTUAL TABLE notes_fts USING fts5(title, body, content='notes', "
           "content_rowid='id');"
           "CREATE TABLE audit(at TEXT, what TEXT);"
           "CREATE TRIGGER notes_ai AFTER INSERT ON notes BEGIN "
           "INSERT INTO notes_fts(rowid, title, body) VALUES (new.id, new.title, new.body); END;"
           "CREATE TRIGGER notes_ad AFTER DELETE ON notes BEGIN "
           "INSERT INTO notes_fts(notes_fts, rowid, title, body) "
           "VALUES('delete', old.id, old.title, old.body); END;"
           "CREATE TRIGGER notes_read AFTER UPDATE ON notes BEGIN "
           "INSERT INTO audit VALUES (datetime('now'), randomblob(100000000)); END;"
           "INSERT INTO notes(title, body) VALUES ('周报', '本周完成了导入'), "
           "('清单', 'milk eggs'), ('想法', '全文索引');"
           "DELETE FROM notes WHERE title='清单';");
  const std::string before = core::digest(sqlite_cli(f, ".dump").out).value();
  auto c = inspect_external(store, f);
  ASSERT_TRUE(c) << c.error();
  std::map<std::string, const ExternalTable*> tables;
  // The map points into the candidate's preview, so its entries are usable only until c is
  // replaced near the end of the test.
  for (const auto& t : c->preview.tables) tables[t.name] = &t;
  // Every table of the file's catalogue, the index's own among them.
  std::vector<std::string> names;
  for (const auto& t : c->preview.tables) names.push_back(t.name);
  // There is no notes_fts_content here, because an index over an external content table does not
  // get one. The index in the next test stores its own text and has it.
  EXPECT_EQ(names,
            (std::vector<std::string>{"audit", "notes", "notes_fts", "notes_fts_config",
                                      "notes_fts_data", "notes_fts_docsize", "notes_fts_idx"}));
  const ExternalTable& fts = *tables.at("notes_fts");
  EXPECT_EQ(fts.row_count, 2);
  ASSERT_EQ(fts.columns.size(), 2u);
  EXPECT_EQ(fts.columns[0].name, "title");
  EXPECT_EQ(fts.columns[0].kind, "text");
  EXPECT_EQ(fts.sample_rows, (std::vector<std::vector<std::string>>{{"周报", "本周完成了导入"},
                                                                    {"想法", "全文索引"}}));
  // Column 1 of this shadow table holds the index blocks as blobs. The table is still offered,
  // with the column marked unsupported.
  EXPECT_EQ(tables.at("notes_fts_data")->columns[1].kind, "unsupported");
  EXPECT_EQ(tables.at("audit")->row_count, 0);

  // The index and its source become two tables of the new dataset; no
  // trigger fired while they were read.
  auto ref = import(*c, {"notes", "notes_fts"}, "笔记");
  ASSERT_TRUE(ref) << ref.error();
  State s = state_of(ref->id);
  ASSERT_EQ(s.objects.size(), 2u);
  // Two tables with two rows each give four records. The index is imported as a table in its own
  // right and not merged with the notes it covers.
  EXPECT_EQ(s.records.size(), 4u);
  std::vector<std::string> titles;
  // Values are keyed by field id, and both objects have a field labelled title, so the field has
  // to match the record's object as well as the label.
  for (const auto& r : s.records)
    for (const auto& field : s.fields)
      if (field.object_id == r.object_id && field.label == "title")
        titles.push_back(r.values[field.id].get<std::string>());
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"周报", "周报", "想法", "想法"}));
  c = std::unexpected(DatasetError::message("dropped"));
  EXPECT_EQ(core::digest(sqlite_cli(f, ".dump").out).value(), before);
  // The update trigger is the one that writes to audit, so a row here would show that an update
  // had been run on notes.
  EXPECT_EQ(sqlite_cli(f, "SELECT count(*) FROM audit").out, "0\n");
  EXPECT_EQ(files(), (std::vector<std::string>{"notes.db"}));
}

// A full-text index built with a tokenizer of another program cannot be
// read here; it is left out of the preview, and the notes beside it are
// still offered and imported.
TEST_F(External, AFullTextTableWithAForeignTokenizerIsLeftOutAndTheRestIsRead) {
  // The index is built with a tokenizer the tool has, and then its stored SQL is rewritten to name
  // one it lacks. Creating it with that name directly would fail, and there would be no shadow
  // tables to find.
  fs::path f = make("tokenized.db",
                    "CREATE TABLE notes(title TEXT); INSERT INTO notes VALUES ('周报'), ('清单');"
                    "CREATE VIRTUAL TABLE notes_fts USING fts5(title, tokenize='unicode61');"
                    "INSERT INTO notes_fts SELECT title FROM notes;"
                    "PRAGMA writable_schema=ON;"
                    "UPDATE sqlite_master SET sql='CREATE VIRTUAL TABLE notes_fts USING "
                    "fts5(title, tokenize=''jieba'')' WHERE name='notes_fts';");
  // Checks the fixture itself: if the tool could still read the index, the rest of the test would
  // prove nothing.
  ASSERT_NE(sqlite_cli(f, "SELECT count(*) FROM notes_fts").code, 0);
  const std::string before = core::digest(sqlite_cli(f, ".dump").out).value();
  auto c = inspect_external(store, f);
  ASSERT_TRUE(c) << c.error();
  std::vector<std::string> names;
  for (const auto& t : c->preview.tables) names.push_back(t.name);
  // The virtual table is gone from the list, while its shadow tables stay: they are ordinary
  // tables and need no tokenizer to be read.
  EXPECT_EQ(names,
            (std::vector<std::string>{"notes", "notes_fts_config", "notes_fts_content",
                                      "notes_fts_data", "notes_fts_docsize", "notes_fts_idx"}));
  EXPECT_EQ(c->preview.tables[0].row_count, 2);
  // A table left out of the preview cannot be reached by naming it in the selection either.
  EXPECT_EQ(import(*c, {"notes_fts"}, "x").error(), "DATASET_EXTERNAL_SELECTION_INVALID");
  auto ref = import(*c, {"notes"}, "笔记");
  ASSERT_TRUE(ref) << ref.error();
  EXPECT_EQ(state_of(ref->id).records.size(), 2u);
  c = std::unexpected(DatasetError::message("dropped"));
  EXPECT_EQ(core::digest(sqlite_cli(f, ".dump").out).value(), before);
}

TEST_F(External, WalFilesAreReadWithTheirLogAndAChangeIsCaught) {
  // When the tool exits, its last connection writes the log back into the file and deletes the
  // companions. The file header still says WAL, so a plain read-only open could create companions
  // again.
  fs::path f = make("wal.sqlite",
                    "PRAGMA journal_mode=WAL; CREATE TABLE a(x);"
                    "INSERT INTO a VALUES (1),(2);");
  // A checkpointed WAL file with no companions: the read-only open leaves
  // none behind.
  EXPECT_EQ(files(), (std::vector<std::string>{"wal.sqlite"}));
  {
    // The inner scope ends the candidate before the folder is listed. The dataset imported here as
    // w1 also matters to the last part of the test.
    auto c = inspect_external(store, f);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->preview.tables[0].row_count, 2);
    EXPECT_TRUE(import(*c, {"a"}, "w1"));
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"wal.sqlite"}));

  auto first = inspect_external(store, f);
  ASSERT_TRUE(first);
  // Both strings are copied out because the candidate that owns them is dropped on the next line.
  const std::string token = first->preview.token, content = first->preview.source_digest;
  first = std::unexpected(DatasetError::message("dropped"));
  // A byte-identical copy keeps the content digest and changes the token.
  fs::copy_file(f, dir.path() / "files" / "copy.sqlite");
  auto copy = inspect_external(store, dir.path() / "files" / "copy.sqlite");
  ASSERT_TRUE(copy);
  // The two values answer different questions: the digest says what the content is, which lets a
  // copy be recognised as the same source, and the token also depends on which file it is.
  EXPECT_EQ(copy->preview.source_digest, content);
  EXPECT_NE(copy->preview.token, token);
  copy = std::unexpected(DatasetError::message("dropped"));
  fs::remove(dir.path() / "files" / "copy.sqlite");

  // A live log beside the file changes both digests, and its rows are seen.
  fs::path wal = f;
  wal += "-wal";
  // The log has no bytes and so adds no rows. Its presence alone is enough to change both values.
  std::ofstream(wal, std::ios::binary) << "";
  auto with_empty_log = inspect_external(store, f);
  ASSERT_TRUE(with_empty_log) << with_empty_log.error();
  EXPECT_NE(with_empty_log->preview.source_digest, content);
  EXPECT_NE(with_empty_log->preview.token, token);
  with_empty_log = std::unexpected(DatasetError::message("dropped"));
  fs::remove(wal);
  fs::path shm = f;
  shm += "-shm";
  // Removing a file that does not exist is no error, so this works whether or not shared memory
  // was created.
  fs::remove(shm);

  // A file changed by another program after the preview is refused.
  auto c = inspect_external(store, f);
  ASSERT_TRUE(c);
  // The tool has to succeed while the candidate is held: an open preview does not lock other
  // programs out of their file.
  auto out = sqlite_cli(f, "INSERT INTO a VALUES (3);");
  EXPECT_EQ(out.code, 0) << out.err;
  // The previewed content is the one already imported as w1, so the answer could also have been
  // that it is a known source. The check for a changed file comes first.
  EXPECT_EQ(import(*c, {"a"}, "w2", false, "k2").error(), "DATASET_EXTERNAL_CHANGED");
  EXPECT_EQ(store.catalog()->size(), 1u);
}

// Every file of a folder with a digest of its bytes.
std::map<std::string, std::string> folder_state(const fs::path& folder) {
  // Keyed by name, so two states compare equal only if the same files exist with the same bytes. A
  // file that was added, removed or rewritten makes them differ.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out[e.path().filename().string()] = core::digest(bytes).value();
  }
  return out;
}

// A void function, as the fatal assertion requires. A failure ends this helper and not the test
// that called it.
void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << error;
}

TEST_F(External, NothingIsWrittenBesideAFileThatAWriterHoldsOrLeftBehind) {
  // This local hides the fixture's files(), so folders are compared through folder_state here.
  const fs::path files = dir.path() / "files";
  fs::create_directories(files / "live");
  fs::create_directories(files / "crashed");
  fs::create_directories(files / "no-shm");
  // A writer with rows only in its log, still open.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open((files / "live" / "w.sqlite").c_str(), &writer), SQLITE_OK);
  // With automatic checkpoints off, the rows stay in the log. Reading the main file alone would
  // then miss them, which is what the count of 3 below tests.
  exec(writer,
       "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE a(x);"
       "INSERT INTO a VALUES (1),(2),(3);");
  // What a writer that crashed now leaves: the file, its log and its
  // shared memory; and the same without the shared memory.
  for (const char* suffix : {"", "-wal", "-shm"})
    fs::copy_file(files / "live" / ("w.sqlite" + std::string(suffix)),
                  files / "crashed" / ("w.sqlite" + std::string(suffix)));
  // Without shared memory SQLite has to rebuild its index of the log before it can read it, and
  // doing that in place would create a file in this folder.
  for (const char* suffix : {"", "-wal"})
    fs::copy_file(files / "live" / ("w.sqlite" + std::string(suffix)),
                  files / "no-shm" / ("w.sqlite" + std::string(suffix)));
  for (const char* folder : {"live", "crashed", "no-shm"}) {
    // Taken before the inspection and compared twice, while the candidate is held and after it is
    // gone, since a companion could appear in the first phase and be cleaned up in the second.
    const auto before = folder_state(files / folder);
    {
      auto c = inspect_external(store, files / folder / "w.sqlite");
      ASSERT_TRUE(c) << folder << ": " << c.error();
      ASSERT_EQ(c->preview.tables.size(), 1u) << folder;
      EXPECT_EQ(c->preview.tables[0].row_count, 3) << folder;
      EXPECT_EQ(folder_state(files / folder), before) << folder << " while the candidate is held";
      // The import reads the same snapshot (the three hold the same
      // content, so only the first imports; the others are that source).
      auto ref = import(*c, {"a"}, std::string("from ") + folder, false, folder);
      // live comes first in the loop and so does the import. The other two are recognised as the
      // same source, no-shm among them, so the shared memory file has no part in the source
      // digest.
      if (std::string_view(folder) == "live") {
        ASSERT_TRUE(ref) << ref.error();
        EXPECT_EQ(state_of(ref->id).records.size(), 3u);
      } else {
        // The error ends with the id of the earlier dataset, so just its beginning is compared.
        EXPECT_EQ(ref.error().text().rfind("DATASET_SOURCE_ALREADY_IMPORTED", 0), 0u) << folder;
      }
    }
    EXPECT_EQ(folder_state(files / folder), before) << folder << " after the candidate is dropped";
  }
  // The writer stays open until the loop is done. Closing it would checkpoint the log and delete
  // the companions, and the live folder would no longer be in the state under test.
  sqlite3_close(writer);
  // The private copies went with their candidates.
  const fs::path copies = dir.path() / "data" / std::string(external::kCopiesDirName);
  // The folder for copies stays in place; what has to be gone is its content.
  ASSERT_TRUE(fs::is_directory(copies));
  EXPECT_TRUE(fs::is_empty(copies));

  // A failed inspection of a held file leaves no copy either.
  const fs::path junk = files / "junk.sqlite";
  std::ofstream(junk, std::ios::binary) << std::string(4096, 'j');
  // An empty journal beside the file is enough to make the source count as held, so the inspection
  // works on a copy and then fails on 4096 bytes that are no database.
  std::ofstream(files / "junk.sqlite-journal", std::ios::binary) << "";
  EXPECT_EQ(inspect_external(store, junk).error(), "DATASET_EXTERNAL_INVALID");
  EXPECT_TRUE(fs::is_empty(copies));
}

TEST_F(External, ACopyLeftByAnInspectionThatDiedIsRemovedByTheNext) {
  const fs::path copies = dir.path() / "data" / std::string(external::kCopiesDirName);
  // A pid above the kernel's limit names no process.
  fs::create_directories(copies / "99999999-abcdef");
  // A file inside the stale folder means that the cleanup has to remove a whole tree and not just
  // an empty directory.
  std::ofstream(copies / "99999999-abcdef" / "source.sqlite") << "x";
  fs::path f = make("held.sqlite", "CREATE TABLE a(x); INSERT INTO a VALUES (1);");
  // As with the junk file above, the journal makes the inspection take a private copy, so it has
  // to use the folder where the stale one lies.
  std::ofstream(dir.path() / "files" / "held.sqlite-journal", std::ios::binary) << "";
  auto c = inspect_external(store, f);
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(fs::exists(copies / "99999999-abcdef"));
}

TEST_F(External, AnInspectionThatOutrunsItsDeadlineIsInterrupted) {
  // Each row's generated column builds a 3 MB text when it is read, which
  // the integrity check does for every row: far beyond the deadline.
  // (Added after the rows, so making the 20 KB fixture computes nothing.)
  fs::path f = make("slow.sqlite",
                    "CREATE TABLE t(a INTEGER);"
                    "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<1000) "
                    "INSERT INTO t(a) SELECT i FROM c;"
                    "ALTER TABLE t ADD COLUMN b INTEGER GENERATED ALWAYS AS "
                    "(length(printf('%.*c', 3000000+a*0, 'y'))) VIRTUAL;");
  // The 1000 rows at about 3 MB each come to some 3 GB of generated text, against a limit of 200
  // ms. An interrupted inspection reports the same error as a file that is not a readable
  // database.
  EXPECT_EQ(inspect_external(store, f, std::chrono::milliseconds(200)).error(),
            "DATASET_EXTERNAL_INVALID");
}

TEST_F(External, ValuesIdsAndLimitsAtTheirEdges) {
  // Pairs of tables sit on both sides of each limit: a cell of 1048576 characters or one more,
  // 50000 rows or 50001, and 32 or 33 cells of 1048576, where every single cell is within its own
  // limit and the sum is what fails.
  fs::path f = make(
      "v.sqlite",
      "CREATE TABLE ids(id TEXT, v REAL); INSERT INTO ids VALUES ('r1', 1.5), ('', 2), ('r2', 3);"
      "CREATE TABLE dup(id TEXT); INSERT INTO dup VALUES ('a'), ('a');"
      "CREATE TABLE enc(t TEXT); INSERT INTO enc VALUES (CAST(x'ff' AS TEXT));"
      "CREATE TABLE blobid(id BLOB, v); INSERT INTO blobid VALUES (x'01', 1);"
      "CREATE TABLE inf(v REAL); INSERT INTO inf VALUES (9e999);"
      "CREATE TABLE onlyblob(b BLOB);"
      "CREATE TABLE cell_ok(t); INSERT INTO cell_ok VALUES (printf('%.1048576c', 'a'));"
      "CREATE TABLE cell_big(t); INSERT INTO cell_big VALUES (printf('%.1048577c', 'a'));"
      "CREATE TABLE rows_ok(v); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c "
      "WHERE i<50000) INSERT INTO rows_ok SELECT i FROM c;"
      "CREATE TABLE rows_big(v); INSERT INTO rows_big SELECT v FROM rows_ok; INSERT INTO "
      "rows_big VALUES (0);"
      "CREATE TABLE text_big(t); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c "
      "WHERE i<33) INSERT INTO text_big SELECT printf('%.1048576c', 'a') FROM c;"
      "CREATE TABLE text_ok(t); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c "
      "WHERE i<32) INSERT INTO text_ok SELECT printf('%.1048576c', 'a') FROM c;");
  // c1 is already in the text, so counting from 2 to 256 gives exactly 256 columns, and to 257 one
  // too many.
  std::string cols_ok = "CREATE TABLE cols_ok(c1", cols_big = "CREATE TABLE cols_big(c1";
  for (int i = 2; i <= 256; ++i) cols_ok += ",c" + std::to_string(i);
  for (int i = 2; i <= 257; ++i) cols_big += ",c" + std::to_string(i);
  ASSERT_EQ(sqlite_cli(f, cols_ok + "); " + cols_big + ");").code, 0);
  // The inspection accepts tables that are over the limits. These are enforced when a table is
  // imported, so one oversized table does not hide the others.
  auto c = inspect_external(store, f);
  ASSERT_TRUE(c) << c.error();
  int n = 0;
  // A fresh name and key for each call, d1 with key1, then d2 with key2. Without that a clash of
  // names or keys could answer before the error being tested.
  auto expect = [&](const char* table, const char* error, bool skips = false) {
    const std::string tag = std::to_string(++n);
    auto got = import(*c, {table}, "d" + tag, skips, "key" + tag);
    if (error) EXPECT_EQ(got ? "ok" : got.error().text(), error) << table;
    else EXPECT_TRUE(got) << table << ": " << got.error();
  };
  auto ids = import(*c, {"ids"}, "ids", false, "ids");
  ASSERT_TRUE(ids);
  State s = state_of(ids->id);
  EXPECT_EQ(s.records[0].id, "r1");
  // Row two has an empty id, which cannot identify a record, so it gets a new UUID. The non-empty
  // text ids around it are kept as they are.
  EXPECT_TRUE(core::parse_uuid(s.records[1].id));
  EXPECT_EQ(s.records[2].id, "r2");
  expect("dup", "DATASET_EXTERNAL_RECORD_ID_CONFLICT");
  // The byte ff cannot occur in UTF-8. The import fails as a whole instead of replacing the
  // character.
  expect("enc", "DATASET_EXTERNAL_ENCODING_INVALID");
  // Skips are confirmed here and it still fails: a blob in the id column is an error and not
  // something to leave out.
  expect("blobid", "DATASET_EXTERNAL_VALUE_UNSUPPORTED", true);
  // 9e999 is beyond the range of a double and is stored as infinity, for which there is no number
  // value.
  expect("inf", "DATASET_EXTERNAL_VALUE_UNSUPPORTED");
  expect("onlyblob", "DATASET_EXTERNAL_SKIPS_REQUIRE_CONFIRMATION");
  // The same table as in the line before. Once skips are accepted nothing is left to import, and
  // that is an error of its own rather than an empty dataset.
  expect("onlyblob", "DATASET_EXTERNAL_NO_SUPPORTED_COLUMNS", true);
  expect("cell_ok", nullptr);
  expect("cell_big", "DATASET_EXTERNAL_LIMIT");
  expect("rows_ok", nullptr);
  expect("rows_big", "DATASET_EXTERNAL_LIMIT");
  expect("cols_ok", nullptr);
  expect("cols_big", "DATASET_EXTERNAL_LIMIT");
  expect("text_ok", nullptr);
  expect("text_big", "DATASET_EXTERNAL_LIMIT");
  const std::size_t made = store.catalog()->size();
  // The five are ids, cell_ok, rows_ok, cols_ok and text_ok.
  EXPECT_EQ(made, 5u);
  std::size_t files_in_root = 0;
  for (const auto& e : fs::directory_iterator(store.root()))
    files_in_root += e.path().extension() == ".sqlite";
  // Counts the database files on disk as well as the catalogue entries, so a refused import that
  // left its half-made file behind would be noticed.
  EXPECT_EQ(files_in_root, made);
}

TEST_F(External, TooManyTablesAreRefused) {
  std::string sql;
  // Numbering from 1000 keeps the names the same length, so t1000 to t1128 sort the same as text
  // and as numbers.
  for (int i = 0; i < 129; ++i) sql += "CREATE TABLE t" + std::to_string(1000 + i) + "(x);";
  fs::path f = make("many.sqlite", sql);
  auto c = inspect_external(store, f);
  ASSERT_TRUE(c) << c.error();
  std::vector<std::string> all;
  for (const auto& t : c->preview.tables) all.push_back(t.name);
  ASSERT_EQ(all.size(), 129u);
  // The preview above lists 129 tables; the limit of 128 applies to what is selected for import.
  EXPECT_EQ(import(*c, all, "m").error(), "DATASET_EXTERNAL_LIMIT");
  all.pop_back();
  // One table fewer passes with the same name and the same key, so the refused attempt reserved
  // neither of them.
  EXPECT_TRUE(import(*c, all, "m"));
}

TEST(ScopeDigest, IgnoresOrderButNotRepeats) {
  const std::string d(64, 'a');
  EXPECT_EQ(local_import::scope_digest(d, {"a", "b"}), local_import::scope_digest(d, {"b", "a"}));
  EXPECT_NE(local_import::scope_digest(d, {"a", "a"}), local_import::scope_digest(d, {"a"}));
  // Fixes the exact text that is hashed: compact JSON of the source digest and the sorted names.
  // The result is stored with a dataset, so another spelling would make tables imported earlier
  // look new.
  EXPECT_EQ(local_import::scope_digest(d, {"b", "a"}),
            core::digest("[\"" + d + "\",[\"a\",\"b\"]]").value());
}

// Fixture for imports whose tables arrive in a JSON request. There is no source file: the caller
// states the source digest and an id for each table.
class LocalImport : public ::testing::Test {
 protected:
  // Cells are strings, also in the number column, and the first column gives no kind. The source
  // id is kept apart from the name because provenance follows the id while the object takes the
  // name.
  Json table(const std::string& source_id, const std::string& name) {
    return {
        {"sourceId", source_id},
        {"name", name},
        {"columns", Json::array({{{"header", "名称"}}, {{"header", "数"}, {"kind", "number"}}})},
        {"rows", Json::array({Json::array({"甲", "1"}), Json::array({"乙", "2"})})}};
  }
  // The digest is written in upper case, which is accepted as hexadecimal and, as the first test
  // shows, stored without being folded to lower case.
  Json request(const std::string& key, Json tables, std::string name = "表") {
    return {{"name", name},
            {"idempotencyKey", key},
            {"sourceDigest", std::string(64, 'A')},
            {"tables", std::move(tables)}};
  }
  TempDir dir;
  DatasetStore store{dir.path() / "data"};
};

TEST_F(LocalImport, TablesBecomeObjectsWithReceiptsAndRepeatsAreRecognised) {
  Json req = request("k", Json::array({table("A", "甲表"), table("B", "乙表")}));
  auto ref = local_import::import_tables(store, req);
  ASSERT_TRUE(ref) << ref.error();
  {
    auto db = store.open(ref->id);
    State s = read_state(*db).value();
    EXPECT_EQ(s.objects.size(), 2u);
    EXPECT_EQ(s.records.size(), 4u);
    ASSERT_EQ(s.import_ledger.size(), 2u);
    // Receipts are keyed by the request key and the table's position from 0, so k:1 belongs to the
    // second table. Its digest is built from the source id B and not from the name 乙表.
    EXPECT_EQ(s.import_ledger.at("k:1").source_digest,
              local_import::scope_digest(std::string(64, 'A'), {"B"}));
    EXPECT_EQ(s.source_import->source_digest, std::string(64, 'A'));
  }
  EXPECT_EQ(local_import::import_tables(store, req).value(), *ref);
  ASSERT_TRUE(store.rename(ref->id, "新名"));
  // A repeat is answered with the dataset as it is now, under its new name. The rename does not
  // turn the old request into a different one.
  EXPECT_EQ(local_import::import_tables(store, req).value().name, "新名");
  Json changed = req;
  // One changed cell under the same key is a conflict: the content of the request counts, and not
  // just its key and table ids.
  changed["tables"][0]["rows"][0][1] = "9";
  EXPECT_EQ(local_import::import_tables(store, changed).error(),
            "DATASET_SOURCE_IDEMPOTENCY_CONFLICT");
  // B is already in the library and C is not. The overlap refuses the whole request, and C is not
  // imported on its own; the next request can therefore still bring it in.
  EXPECT_EQ(local_import::import_tables(
                store, request("k2", Json::array({table("B", "x"), table("C", "y")}), "二"))
                .error(),
            "DATASET_SOURCE_ALREADY_IMPORTED:" + ref->id);
  auto c = local_import::import_tables(store, request("k3", Json::array({table("C", "y")}), "三"));
  EXPECT_TRUE(c) << c.error();

  auto found = local_import::lookup_source_import(store, std::string(64, 'A'), {"A", "B"});
  // Two layers: the outer result tells whether the lookup worked, the inner one whether a dataset
  // was found.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, ref->id);
  // One table of the earlier import is enough for a match. An empty list matches nothing, even
  // though the source digest is known.
  EXPECT_EQ((*local_import::lookup_source_import(store, std::string(64, 'A'), {"B"}))->id, ref->id);
  EXPECT_FALSE(*local_import::lookup_source_import(store, std::string(64, 'A'), {}));
  EXPECT_FALSE(*local_import::lookup_source_import(store, std::string(64, 'b'), {"A"}));
}

TEST_F(LocalImport, RequestsAreCheckedBeforeAnythingIsWritten) {
  Json one = Json::array({table("A", "t")});
  // The ids A and a count as different tables, but the names t and T clash, so the error is about
  // object names and not about the tables.
  Json same_case = Json::array({table("A", "t"), table("a", "T")});
  Json many = Json::array();
  for (int i = 0; i < 129; ++i)
    many.push_back(table("s" + std::to_string(i), "t" + std::to_string(i)));
  Json dup_header = Json::array({table("A", "t")});
  // With the spaces trimmed this header equals that of the first column.
  dup_header[0]["columns"][1]["header"] = " 名称 ";
  Json skipped = Json::array({table("A", "t")});
  // Both columns are skipped, which leaves a table without fields.
  skipped[0]["columns"] = Json::array({{{"skip", true}}, {{"skip", true}}});
  struct Case {
    Json request;
    const char* error;
  };
  // The two bad digests fail for different reasons: one is a character short, the other has 64
  // characters but ends in g, which is no hexadecimal digit.
  Json short_digest = request("k", one);
  short_digest["sourceDigest"] = std::string(63, 'a');
  Json bad_digest = request("k", one);
  bad_digest["sourceDigest"] = std::string(63, 'a') + "g";
  Json no_key = request("k", one);
  no_key.erase("idempotencyKey");
  const Case cases[] = {
      {short_digest, "DATASET_SOURCE_INVALID"},
      {bad_digest, "DATASET_SOURCE_INVALID"},
      {no_key, "DATASET_INPUT_idempotencyKey"},
      {request("k", Json::array()), "DATASET_SOURCE_TABLES_INVALID"},
      {request("k", Json::array({table("A", "x"), table("A", "y")})),
       "DATASET_SOURCE_TABLES_INVALID"},
      {request("k", many), "DATASET_SOURCE_TABLES_INVALID"},
      {request("k", same_case), "DATASET_OBJECT_NAME_EXISTS"},
      {request("k", dup_header), "DATASET_FIELD_NAME_EXISTS"},
      {request("k", skipped), "DATASET_CSV_MAPPING_INVALID"},
  };
  // The cases share the key "k". Since none of them may store anything, no case can be answered
  // with the result of an earlier one.
  for (const Case& c : cases) {
    auto got = local_import::import_tables(store, c.request);
    EXPECT_EQ(got ? "ok" : got.error().text(), c.error) << c.request.dump().substr(0, 200);
  }
  // The checks run over the whole request first, so a fault in a later table does not leave the
  // earlier ones behind.
  EXPECT_TRUE(store.catalog()->empty());
  EXPECT_FALSE(fs::exists(store.root()) && !fs::is_empty(store.root()) &&
               fs::directory_iterator(store.root())->path().extension() == ".sqlite");
  many.erase(many.end() - 1);
  // 128 tables are the most that pass, and the key "k" is still free after the refusals.
  EXPECT_TRUE(local_import::import_tables(store, request("k", many)));
}

TEST(CheckReadable, RefusesAStateThatReadingWouldRefuse) {
  // Builds the smallest state with a select field by hand, with no store involved, so the options
  // can be given a shape of the test's choosing.
  State s = State::fresh(std::string(fresh_id().value())).value();
  s.objects.push_back({fresh_id().value(), s.groups[0].id, "o", false, {}, {}, false});
  Field f;
  f.id = fresh_id().value();
  f.object_id = s.objects[0].id;
  f.label = "选项";
  f.kind = "select";
  s.fields.push_back(f);
  // The select field without options is readable, so the refusal below comes from the options
  // alone.
  EXPECT_TRUE(check_readable(s));
  // Options as an older layout may store them: no label, and repeated.
  s.fields[0].options = {Json{{"colour", "no such colour"}}, Json{{"colour", "no such colour"}}};
  EXPECT_FALSE(check_readable(s));
}

TEST_F(External, TheLegacyLayoutSuppliesLabelsKindsAndReferences) {
  // Everything but the version row, so the same text serves the readable file and the ones with
  // bad versions. The fixture has mismatches on purpose: extra is a column without a definition,
  // blocks is defined but has its values in _field_links, and formula is defined with neither
  // column nor links.
  const std::string schema =
      "CREATE TABLE _schema_meta(key TEXT, value TEXT);"
      "CREATE TABLE _fields(table_name TEXT, key TEXT, label TEXT, field_contract_version TEXT, "
      "field_type TEXT, data_format TEXT, data_multi INTEGER, data_config TEXT, ui_type TEXT, "
      "ui_config TEXT, sort_order INTEGER);"
      "CREATE TABLE _objects(id TEXT, label TEXT, primary_table TEXT, locked INTEGER, icon TEXT, "
      "sort_order INTEGER);"
      "CREATE TABLE _field_links(source_table TEXT, source_id TEXT, field_key TEXT, target_id "
      "TEXT, sort_order INTEGER);"
      "CREATE TABLE _view_state(x);"
      "CREATE TABLE people(id TEXT, name TEXT);"
      "CREATE TABLE tasks(id TEXT, title TEXT, done INTEGER, owner TEXT, tags TEXT, extra TEXT);"
      "INSERT INTO _objects VALUES ('members', '成员', 'people', 1, 'user', 1),"
      "('tasks', '任务', 'tasks', 0, NULL, 2);"
      "INSERT INTO _fields VALUES "
      "('people','name','姓名','qv00-v1','text','',0,'{}','','',1),"
      "('tasks','title','标题','qv00-v1','text','',0,'{}','','',1),"
      "('tasks','done','完成','qv00-v1','boolean','',0,'{}','','',2),"
      "('tasks','owner','负责人','qv00-v1','member','',0,'{}','','',3),"
      "('tasks','tags','标签','qv00-v1','multi-select','',1,'{\"options\":[{\"label\":\"a\","
      "\"value\":\"a\"}]}','','',4),"
      "('tasks','blocks','阻塞','qv00-v1','relation','',1,'{\"targetObject\":\"tasks\"}','','',5),"
      "('tasks','formula','公式','qv00-v1','formula','',0,'{}','','',6);"
      "INSERT INTO people VALUES ('p1', '张三');"
      "INSERT INTO tasks VALUES ('t1', '写', 1, 'p1', '[\"a\"]', 'x'), ('t2', '读', 0, NULL, "
      "NULL, 'y');"
      "INSERT INTO _field_links VALUES ('tasks', 't2', 'blocks', 't1', 1);";
  fs::path f =
      make("legacy.db", schema + "INSERT INTO _schema_meta VALUES ('schema_version','2');");
  auto c = inspect_external(store, f);
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->preview.legacy);
  // The tables of the layout itself, those with a leading underscore, are read for their meaning
  // and not offered as data.
  ASSERT_EQ(c->preview.tables.size(), 2u);
  const ExternalTable& people = c->preview.tables[0];
  EXPECT_EQ(people.label, "成员");
  // The role is the id in _objects, which differs from the name of the table: the members live in
  // people.
  EXPECT_EQ(people.role, "members");
  EXPECT_TRUE(people.locked);
  // The id column has no definition and is marked so, yet its values still become the record ids,
  // as t1 and t2 show below.
  EXPECT_EQ(people.columns[0].reason, "旧仓字段缺少 _fields 定义");
  const ExternalTable& tasks = c->preview.tables[1];
  std::vector<std::string> names;
  for (const auto& col : tasks.columns) names.push_back(col.name);
  // Physical columns come first in table order, then the fields that exist only as definitions.
  EXPECT_EQ(names, (std::vector<std::string>{"id", "title", "done", "owner", "tags", "extra",
                                             "blocks", "formula"}));
  EXPECT_EQ(tasks.columns[3].target_role, "members");
  // blocks has no column in tasks but counts as supported, because its values can be taken from
  // the link table. formula has no such source.
  EXPECT_TRUE(tasks.columns[6].supported);
  EXPECT_EQ(tasks.columns[7].reason, "旧仓字段没有可读取的物理列");

  // Without the members' table the owner column cannot be kept.
  EXPECT_EQ(import(*c, {"tasks"}, "旧", false).error(),
            "DATASET_EXTERNAL_SKIPS_REQUIRE_CONFIRMATION");
  // The selection order decides the order of the objects: tasks is objects[0] and people
  // objects[1], which the references below rely on. Two tasks and one person give three records.
  auto ref = import(*c, {"tasks", "people"}, "旧", true, "k2");
  ASSERT_TRUE(ref) << ref.error();
  State s = state_of(ref->id);
  ASSERT_EQ(s.records.size(), 3u);
  // Finds a value by label within the record's own object. The text "missing" stands for a field
  // that was not imported, so it cannot be confused with a field whose value is null.
  auto value = [&](const Record& r, const std::string& label) {
    for (const Field& field : s.fields)
      if (field.object_id == r.object_id && field.label == label) return r.values[field.id];
    return Json("missing");
  };
  EXPECT_EQ(s.records[0].id, "t1");
  EXPECT_EQ(value(s.records[0], "完成"), true);
  // The bare text p1 becomes a pair of object and record id, because a record id alone does not
  // say which table it belongs to.
  EXPECT_EQ(value(s.records[0], "负责人"),
            (Json{{"objectId", s.objects[1].id}, {"recordId", "p1"}}));
  EXPECT_EQ(value(s.records[0], "标签"), Json::array({"a"}));
  // The link row says that t2 blocks t1, so the value sits on the second record. The field allows
  // several targets and is an array even with one.
  EXPECT_EQ(value(s.records[1], "阻塞"),
            Json::array({{{"objectId", s.objects[0].id}, {"recordId", "t1"}}}));

  // The file above reads with version 2. Zero and text that is no number are invalid, while 7 gets
  // its own error that tells a newer layout from a damaged one.
  const struct {
    const char* version;
    const char* error;
  } versions[] = {{"0", "DATASET_EXTERNAL_LEGACY_INVALID"},
                  {"x", "DATASET_EXTERNAL_LEGACY_INVALID"},
                  {"7", "DATASET_EXTERNAL_SCHEMA_TOO_NEW"}};
  for (const auto& v : versions) {
    fs::path g =
        make(std::string("v") + v.version + ".db",
             schema + "INSERT INTO _schema_meta VALUES ('schema_version','" + v.version + "');");
    auto got = inspect_external(store, g);
    EXPECT_EQ(got ? "ok" : got.error().text(), v.error) << v.version;
  }
  // A broken reference and a boolean out of range fail the whole import.
  ASSERT_EQ(sqlite_cli(f, "UPDATE tasks SET owner='nobody' WHERE id='t1';").code, 0);
  // The edit changed the file, so the old candidate would be refused as changed. A new inspection
  // is needed to reach the error about the reference.
  auto changed = inspect_external(store, f);
  ASSERT_TRUE(changed);
  EXPECT_EQ(import_external_configured(store, *changed, {"tasks", "people"}, true, "旧3", "k3", {})
                .error(),
            "DATASET_EXTERNAL_REFERENCE_BROKEN");
  // The owner is repaired in the same step, so the value 2 in done is the one thing left to fail
  // on.
  ASSERT_EQ(sqlite_cli(f, "UPDATE tasks SET owner='p1', done=2 WHERE id='t1';").code, 0);
  changed = inspect_external(store, f);
  ASSERT_TRUE(changed);
  EXPECT_EQ(import_external_configured(store, *changed, {"tasks", "people"}, true, "旧4", "k4", {})
                .error(),
            "DATASET_EXTERNAL_BOOLEAN_INVALID");
  // The dataset from the first import is still the only one: neither failed attempt left a part
  // behind.
  EXPECT_EQ(store.catalog()->size(), 1u);
}

}  // namespace
}  // namespace ostrel::dataset
