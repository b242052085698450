/*
 * Opens reader stores over databases prepared in various states and checks the definitions, the
 * rows and the errors that come out. Tests seed the file at kDatabaseFile with raw SQL through
 * sqlite(), call open_store() on its directory, then read the result back with sqlite(); several
 * also hand it to expect_clean() together with a newly made store from fresh_db(). Both seed
 * scripts carry rows, so an upgrade is checked for lost data as well as for its definitions.
 * current() asks the schema code whether a file already has the expected form, without upgrading
 * it. The last tests damage the file or its surroundings and expect an error in place of a store.
 */
#include "contexts/reader/tests/reader_test_support.hpp"

#include "contexts/reader/schema.hpp"

namespace ostrel::reader::testing {
namespace {

// Compared as one string with the output of a query ordered by name, so a new table goes in at its
// sorted place with its own line break. Adjacent literals are joined, which is why a name may be
// split over two of them. vault_move_receipt is absent because check_vault_move() creates it on
// demand, not the opening.
const char* kTables =
    "annotation_audit\nannotation_source_object\nannotation_thread\nannotation_write_receipt\n"
    "default_handler_onboarding\ndefault_handler_prompt_receipt\nderived_docx_aborted\nderived_"
    "docx_receipt\n"
    "derived_markdown_revision\nlocal_file_object\nreader_clip_history\nreader_file_rename_"
    "pending\n"
    "reader_history\nreader_markdown_owner\nreader_markdown_revision\nreader_open_intent\nreader_"
    "open_receipt\n"
    "tabra_revision_write\nvault_annotation_retired\n";

// The tables as builds before the lineage columns, the mark and style of
// annotations and the annotation sources wrote them.
const char* kOldSchema =
    "CREATE TABLE local_file_object(stable_id TEXT PRIMARY KEY,locator TEXT NOT NULL "
    "UNIQUE,platform_key TEXT,"
    "fingerprint TEXT NOT NULL,title TEXT NOT NULL,display_path TEXT NOT NULL,byte_size INTEGER "
    "NOT NULL,"
    "modified_ms INTEGER NOT NULL,revision_hint TEXT NOT NULL,updated_at INTEGER NOT NULL);"
    "CREATE UNIQUE INDEX local_file_platform_key ON local_file_object(platform_key) WHERE "
    "platform_key IS NOT NULL;"
    "CREATE TABLE derived_docx_receipt(operation_id TEXT PRIMARY KEY,source_stable_id TEXT NOT "
    "NULL,"
    "source_digest TEXT NOT NULL,output_digest TEXT NOT NULL,target_locator TEXT NOT "
    "NULL,output_stable_id TEXT,"
    "output_revision_hint TEXT,status TEXT NOT NULL CHECK(status IN "
    "('pending','committed','conflict')),"
    "committed_at INTEGER);"
    "CREATE UNIQUE INDEX derived_docx_target_once ON derived_docx_receipt(target_locator);"
    "CREATE TABLE annotation_thread(annotation_id TEXT PRIMARY KEY,stable_id TEXT NOT "
    "NULL,revision INTEGER NOT NULL,"
    "status TEXT NOT NULL,author TEXT NOT NULL,created_at TEXT NOT NULL,body TEXT NOT "
    "NULL,selected_text TEXT NOT "
    "NULL,anchor_json TEXT NOT NULL,replies_json TEXT NOT NULL,resolution_json TEXT,updated_at "
    "INTEGER NOT NULL);"
    "CREATE INDEX annotation_thread_stable ON annotation_thread(stable_id);"
    "INSERT INTO local_file_object "
    "VALUES('f1','/x/a.pdf','unix:1:2','fnv64:0000000000000001','a','x/a.pdf',1,1,"
    "'1:1',1);"
    "INSERT INTO derived_docx_receipt "
    "VALUES('op1','f1','sha256:s','sha256:o','/x/b.docx',NULL,NULL,'pending',NULL);"
    "INSERT INTO annotation_thread VALUES('t1','f1',1,'open','me','2026','b','s','{}','[]',NULL,5);"
    "INSERT INTO annotation_thread "
    "VALUES('t2','vault:gone:1',2,'open','me','2026','b','s','{}','[]',NULL,6);";

// The base definition of the threads, still referencing the identities.
const char* kLocalParentSchema =
    "CREATE TABLE local_file_object(stable_id TEXT PRIMARY KEY,locator TEXT NOT NULL "
    "UNIQUE,platform_key TEXT,"
    "fingerprint TEXT NOT NULL,title TEXT NOT NULL,display_path TEXT NOT NULL,byte_size INTEGER "
    "NOT NULL,"
    "modified_ms INTEGER NOT NULL,revision_hint TEXT NOT NULL,updated_at INTEGER NOT NULL);"
    "CREATE TABLE annotation_thread(annotation_id TEXT PRIMARY KEY,stable_id TEXT NOT NULL "
    "REFERENCES "
    "local_file_object(stable_id),revision INTEGER NOT NULL,status TEXT NOT NULL,author TEXT NOT "
    "NULL,created_at "
    "TEXT NOT NULL,body TEXT NOT NULL,selected_text TEXT NOT NULL,anchor_json TEXT NOT "
    "NULL,replies_json TEXT NOT "
    "NULL,resolution_json TEXT,updated_at INTEGER NOT NULL,mark TEXT NOT NULL DEFAULT "
    "'annotation',style_json TEXT "
    "NOT NULL DEFAULT '{}');"
    "INSERT INTO local_file_object "
    "VALUES('f1','/x/a.pdf','unix:1:2','fnv64:0000000000000001','a','x/a.pdf',1,1,"
    "'1:1',1);"
    "INSERT INTO annotation_thread "
    "VALUES('t1','f1',3,'resolved','me','2026','b','s','{}','[]','{}',5,'highlight',"
    "'{\"c\":1}');";

// GoogleTest builds a new fixture object for each test, so neither directory carries anything from
// one test to the next.
class SchemaTest : public ::testing::Test {
 protected:
  // Makes the comparison store on the first call and returns the same file on later calls within
  // the test. It lives apart from dir, so seeding or damaging the store under test can't change
  // what it is compared with.
  fs::path fresh_db() {
    if (!fresh_) {
      fresh_ = std::make_unique<TempDir>();
      EXPECT_NE(open_store(fresh_->path()), nullptr);
    }
    return fresh_->path() / kDatabaseFile;
  }
  // Holds the store under test. It starts without a database, which lets a test write an old
  // schema there before the first opening.
  TempDir dir;
  // Null until fresh_db() is first called. The fixture owns it so that the directory object
  // outlives the call that returned a path into it.
  std::unique_ptr<TempDir> fresh_;
};

TEST_F(SchemaTest, FirstOpeningCreatesEveryTableAndASecondChangesNothing) {
  ASSERT_NE(open_store(dir.path()), nullptr);
  const fs::path db = dir.path() / kDatabaseFile;
  // The filter drops the tables SQLite keeps for itself, leaving those the opening created.
  EXPECT_EQ(sqlite(db,
                   "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                   "ORDER BY name;"),
            kTables);
  // Threads must reference the sources table, not local_file_object, because a thread may belong
  // to an identity that has no local file row.
  EXPECT_EQ(sqlite(db,
                   "SELECT count(*) FROM pragma_foreign_key_list('annotation_thread') WHERE "
                   "\"table\"='annotation_source_object';"),
            "1\n");
  // WAL mode is stored in the database file, so this separate connection sees what the opening
  // chose.
  EXPECT_EQ(sqlite(db, "PRAGMA journal_mode;"), "wal\n");
  // The SQL text is part of the snapshot, so a table dropped and built again with other wording
  // shows up even if its name is the same.
  const std::string before = sqlite(db, "SELECT type,name,sql FROM sqlite_master ORDER BY name;");
  ASSERT_NE(open_store(dir.path()), nullptr);
  EXPECT_EQ(sqlite(db, "SELECT type,name,sql FROM sqlite_master ORDER BY name;"), before);
  expect_clean(db, fresh_db());
}

TEST_F(SchemaTest, OlderTablesGainExactlyTheMissingColumnsAndKeepTheirRows) {
  const fs::path db = dir.path() / kDatabaseFile;
  sqlite(db, kOldSchema);
  ASSERT_NE(open_store(dir.path()), nullptr);
  // Ordering by cid gives the declared order. The first nine columns are those of kOldSchema;
  // job_id, review_revision, generation and plan_digest follow because added columns go to the
  // end.
  EXPECT_EQ(sqlite(db, "SELECT name FROM pragma_table_info('derived_docx_receipt') ORDER BY cid;"),
            "operation_id\nsource_stable_id\nsource_digest\noutput_digest\ntarget_locator\noutput_"
            "stable_id\n"
            "output_revision_hint\nstatus\ncommitted_at\njob_id\nreview_revision\ngeneration\nplan_"
            "digest\n");
  // The old receipt has no job, so the added column has to read NULL (printed as 1) and the
  // pending status has to survive.
  EXPECT_EQ(sqlite(db, "SELECT operation_id,job_id IS NULL,status FROM derived_docx_receipt;"),
            "op1|1|pending\n");
  // Both rows were written without mark and style_json and must now show the defaults. Thread t2
  // names an identity with no local_file_object row, and it must be kept all the same.
  EXPECT_EQ(sqlite(db,
                   "SELECT annotation_id,stable_id,revision,mark,style_json FROM annotation_thread "
                   "ORDER BY 1;"),
            "t1|f1|1|annotation|{}\nt2|vault:gone:1|2|annotation|{}\n");
  // f1 is both a file and the identity of thread t1 but gets a single source row. vault:gone:1 is
  // known from thread t2 alone and is entered as local in spite of its prefix.
  EXPECT_EQ(sqlite(db, "SELECT stable_id,kind FROM annotation_source_object ORDER BY 1;"),
            "f1|local\nvault:gone:1|local\n");
  expect_clean(db, fresh_db());
}

// SQLite can't change a foreign key on an existing table, so moving the reference means building
// annotation_thread again and copying its rows. The checks below look for what such a copy could
// lose: values, column order and the index.
TEST_F(SchemaTest, ThreadsReferencingIdentitiesAreRebuiltOntoSources) {
  const fs::path db = dir.path() / kDatabaseFile;
  sqlite(db, kLocalParentSchema);
  ASSERT_NE(open_store(dir.path()), nullptr);
  EXPECT_EQ(sqlite(db, "SELECT \"table\" FROM pragma_foreign_key_list('annotation_thread');"),
            "annotation_source_object\n");
  // The mark and style differ from the column defaults, so a copy that left them out would show
  // annotation and {} here.
  EXPECT_EQ(sqlite(db, "SELECT * FROM annotation_thread;"),
            "t1|f1|3|resolved|me|2026|b|s|{}|[]|{}|5|highlight|{\"c\":1}\n");
  // The condition on sql hides the index SQLite makes by itself for the text primary key. The seed
  // has no index of its own on this table, so the one expected here must come from the opening.
  EXPECT_EQ(sqlite(db,
                   "SELECT name FROM sqlite_master WHERE type='index' AND "
                   "tbl_name='annotation_thread' AND sql "
                   "IS NOT NULL;"),
            "annotation_thread_stable\n");
  expect_clean(db, fresh_db());
  // The rebuild happens once: the next opening finds the reference.
  const std::string before =
      sqlite(db, "SELECT sql FROM sqlite_master WHERE name='annotation_thread';");
  ASSERT_NE(open_store(dir.path()), nullptr);
  EXPECT_EQ(sqlite(db, "SELECT sql FROM sqlite_master WHERE name='annotation_thread';"), before);
}

// Long queues and long thread lists are listed in index order: a sort of
// every row on each listing is what made them slow.
TEST_F(SchemaTest, ListingsReadTheirOrderFromIndexesAndOldStoresGainThem) {
  const fs::path db = dir.path() / kDatabaseFile;
  sqlite(db, kOldSchema);
  ASSERT_NE(open_store(dir.path()), nullptr);
  // kOldSchema already has an index of this name, on stable_id alone. Creating it only if the name
  // is missing would leave it narrow, so this shows that the old one was replaced.
  EXPECT_EQ(
      sqlite(db, "SELECT name FROM pragma_index_info('annotation_thread_stable') ORDER BY seqno;"),
      "stable_id\nupdated_at\nannotation_id\n");
  EXPECT_EQ(
      sqlite(db, "SELECT name FROM pragma_index_info('reader_history_queue') ORDER BY seqno;"),
      "pinned\nlast_opened_at\n");
  EXPECT_EQ(sqlite(db, "SELECT count(*) FROM annotation_thread;"), "2\n");
  // SQLite reports a separate sorting step in its plan as a temporary b-tree. Finding the index
  // name and no such step shows that the rows come out of the index already ordered.
  const std::string history_plan = sqlite(
      db,
      "EXPLAIN QUERY PLAN SELECT o.stable_id FROM reader_history h JOIN local_file_object o ON "
      "o.stable_id=h.stable_id WHERE h.pinned=1 OR h.in_recent=1 ORDER BY h.pinned DESC,"
      "h.last_opened_at DESC;");
  EXPECT_NE(history_plan.find("reader_history_queue"), std::string::npos) << history_plan;
  EXPECT_EQ(history_plan.find("TEMP B-TREE"), std::string::npos) << history_plan;
  // With stable_id fixed to one value, the next index columns, updated_at and annotation_id, are
  // exactly the requested order. The narrow index would leave both to be sorted.
  const std::string thread_plan = sqlite(
      db,
      "EXPLAIN QUERY PLAN SELECT annotation_id FROM annotation_thread WHERE stable_id='f1' AND "
      "stable_id IN (SELECT stable_id FROM annotation_source_object WHERE kind='local') ORDER BY "
      "updated_at ASC,annotation_id ASC;");
  EXPECT_EQ(thread_plan.find("TEMP B-TREE"), std::string::npos) << thread_plan;
  // Widening happens once.
  const std::string before = sqlite(db, "SELECT type,name,sql FROM sqlite_master ORDER BY name;");
  ASSERT_NE(open_store(dir.path()), nullptr);
  EXPECT_EQ(sqlite(db, "SELECT type,name,sql FROM sqlite_master ORDER BY name;"), before);
}

// Opens read-only and without creating, so asking can neither make a missing file nor upgrade an
// old one. A failed open or check returns false but also records a test failure, so
// EXPECT_FALSE(current(db)) can't pass because of an error.
bool current(const fs::path& db) {
  auto opened = core::Database::open(db.string(), {.create = false, .read_only = true});
  EXPECT_TRUE(opened.has_value());
  if (!opened) return false;
  auto answer = schema::is_current(*opened);
  EXPECT_TRUE(answer.has_value());
  return answer && *answer;
}

// The digest the opening compares with is a fresh store's: when the
// definitions or an upgrade change, so must the constant, or every store
// would take the full path (and a store in the old form must never be taken
// for current).
TEST_F(SchemaTest, AFreshStoreIsInTheCurrentFormAndReopeningItChangesNothing) {
  ASSERT_NE(open_store(dir.path()), nullptr);
  const fs::path db = dir.path() / kDatabaseFile;
  {
    // The inner block closes this connection before the store is opened again.
    auto opened = core::Database::open(db.string(), {.create = false, .read_only = true});
    ASSERT_TRUE(opened.has_value());
    auto digest = schema::definitions_digest(*opened);
    ASSERT_TRUE(digest.has_value());
    // On a mismatch the message prints the computed digest in hex, which is the value the constant
    // needs after an intended change of the definitions.
    EXPECT_EQ(*digest, schema::kCurrentDefinitionsDigest)
        << "a fresh store's digest is 0x" << std::hex << *digest;
  }
  EXPECT_TRUE(current(db));
  const std::string before =
      sqlite(db, "PRAGMA user_version;SELECT type,name,tbl_name,sql FROM sqlite_master;");
  ASSERT_NE(open_store(dir.path()), nullptr);
  EXPECT_EQ(sqlite(db, "PRAGMA user_version;SELECT type,name,tbl_name,sql FROM sqlite_master;"),
            before);
  // The opening leaves user_version at SQLite's default of 0; the current form is recognised by
  // the digest of the definitions, not by a version number.
  EXPECT_EQ(sqlite(db, "PRAGMA user_version;"), "0\n");
}

// Each row changes a fresh store's definitions the way another build could;
// the next opening must not take it for current, and must leave it in the
// fresh form again (with whatever a newer build added kept).
TEST_F(SchemaTest, AStoreInAnyOtherFormTakesTheFullPathAndEndsCurrent) {
  // A null change means the row starts from kOldSchema; otherwise the SQL is run on a store that
  // was just created.
  struct Row {
    const char* name;
    const char* change;
    const char* added;  // a table a newer build made, kept by the opening
  };
  // The narrow index keeps its name and loses only columns, so comparing names alone would take
  // that store for current.
  const Row rows[] = {
      {"an older build's tables", nullptr, nullptr},
      {"an index missing", "DROP INDEX reader_history_queue;", nullptr},
      {"a column missing", "ALTER TABLE annotation_thread DROP COLUMN style_json;", nullptr},
      {"a table missing", "DROP TABLE reader_file_rename_pending;", nullptr},
      {"the narrow thread index",
       "DROP INDEX annotation_thread_stable;"
       "CREATE INDEX annotation_thread_stable ON annotation_thread(stable_id);",
       nullptr},
      {"a newer build's table", "CREATE TABLE reader_later(x INTEGER);", "reader_later"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own directory, so one row's change can't hide or cause another's result.
    // The comparison store is shared by all rows.
    TempDir here;
    const fs::path db = here / kDatabaseFile;
    if (row.change) {
      ASSERT_NE(open_store(here.path()), nullptr);
      sqlite(db, row.change);
    } else {
      sqlite(db, kOldSchema);
    }
    EXPECT_FALSE(current(db));
    ASSERT_NE(open_store(here.path()), nullptr);
    // The extra table must outlive the opening, but the comparison store doesn't have it. It is
    // therefore checked first and then dropped before the two are compared.
    if (row.added) {
      EXPECT_EQ(sqlite(db, std::string("SELECT count(*) FROM sqlite_master WHERE name='") +
                               row.added + "';"),
                "1\n");
      sqlite(db, std::string("DROP TABLE ") + row.added + ";");
    }
    expect_clean(db, fresh_db());
    EXPECT_EQ(sqlite(db, "PRAGMA user_version;"), "0\n");
  }
}

// An older build opening a current store adds identities and threads
// without their source rows; the next opening fills them in although the
// definitions are current.
TEST_F(SchemaTest, ACurrentStoreStillGainsTheSourcesAnOlderBuildLeftOut) {
  ASSERT_NE(open_store(dir.path()), nullptr);
  const fs::path db = dir.path() / kDatabaseFile;
  // Thread t1 names f2, which has no source row, so a connection that enforces foreign keys would
  // refuse the insert. Switching enforcement off lets the seed leave the reference dangling.
  sqlite(db,
         "INSERT INTO local_file_object "
         "VALUES('f1','/x/a.pdf','unix:1:2','fnv64:0000000000000001','a','x/a.pdf',1,1,'1:1',1);"
         "PRAGMA foreign_keys=OFF;"
         "INSERT INTO annotation_thread VALUES('t1','f2',1,'open','me','2026','b','s','{}','[]',"
         "NULL,5,'annotation','{}');");
  // Adding rows doesn't alter the definitions. If this failed, the opening would take the full
  // path and the test would no longer cover the short one.
  ASSERT_TRUE(current(db));
  ASSERT_NE(open_store(dir.path()), nullptr);
  // f1 is found through its file row, f2 only through the thread, so both tables have to be
  // searched for missing sources.
  EXPECT_EQ(sqlite(db, "SELECT stable_id,kind FROM annotation_source_object ORDER BY 1;"),
            "f1|local\nf2|local\n");
  EXPECT_EQ(sqlite(db, "PRAGMA foreign_key_check;"), "");
}

// Damage the opening meets is reported as before, whichever path the
// definitions take.
TEST_F(SchemaTest, ADamagedStoreIsReportedUnavailable) {
  struct Row {
    const char* name;
    std::size_t keep;  // bytes kept from the start
    bool overwrite;    // the rest of the first page overwritten, else cut off
  };
  // The SQLite file header takes the first 100 bytes and the definitions start right after it on
  // the same page, so keeping 100 bytes keeps the header and loses all definitions.
  const Row rows[] = {
      {"the definitions' page overwritten", 100, true},
      {"cut after the file header", 100, false},
      {"cut inside the definitions' page", 1000, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir here;
    ASSERT_NE(open_store(here.path()), nullptr);
    const fs::path db = here / kDatabaseFile;
    // The damage has to hit a store that would otherwise pass as current, or the case would say
    // nothing about the short path.
    ASSERT_TRUE(current(db));
    const std::size_t page = std::stoul(sqlite(db, "PRAGMA page_size;"));
    std::string bytes = read_file(db);
    // In WAL mode content may still sit in the side file. The main file must hold at least one
    // whole page, or the fill below would run past the end of the buffer.
    ASSERT_GE(bytes.size(), page);
    if (row.overwrite) {
      // Only the bytes from keep up to the end of the first page change; the header and later
      // pages stay as they were.
      std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(row.keep),
                bytes.begin() + static_cast<std::ptrdiff_t>(page), '\xa5');
    } else {
      bytes.resize(row.keep);
    }
    write_file(db, bytes);
    // Opened directly, not through open_store(), because the test needs the error text.
    auto opened = KnowledgeReaderStore::open(here.path(), neighbours());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "storage_unavailable");
  }
}

TEST_F(SchemaTest, OpeningFailuresAreReported) {
  // A page of x has no SQLite header, so the file is not a database at all, unlike the damaged
  // stores above.
  write_file(dir / kDatabaseFile, std::string(4096, 'x'));
  auto broken = KnowledgeReaderStore::open(dir.path(), neighbours());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "storage_unavailable");

  TempDir other;
  auto n = neighbours();
  // The replaced function fails with its own message, which must reach the caller unchanged
  // instead of becoming storage_unavailable.
  n.open_property_store = [](const fs::path&) -> ReaderResult<std::unique_ptr<LocalPropertyStore>> {
    return core::fail(ReaderError("属性目录无法打开"));
  };
  auto no_properties = KnowledgeReaderStore::open(other.path(), std::move(n));
  ASSERT_FALSE(no_properties);
  EXPECT_EQ(no_properties.error(), "属性目录无法打开");

  // A directory that cannot be created.
  write_file(other / "plain", "x");
  // A regular file stands where the parent directory should be, so creating the data directory
  // fails whatever the permissions are.
  auto no_dir = KnowledgeReaderStore::open(other / "plain" / "data", neighbours());
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), "storage_unavailable");
}

}  // namespace
}  // namespace ostrel::reader::testing
