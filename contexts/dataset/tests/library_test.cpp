/*
 * Exercises DatasetStore against real files in a temporary directory: the JSON catalog, the SQLite
 * file of each dataset, and the checks between an id and an opened database. Most steps go through
 * the store and are then confirmed from outside it, by reading raw text, file modes or the output
 * of the sqlite tool. Damage is done the other way round, by writing to the files directly and
 * then asking the store to read them. A dataset must be both listed in the catalog and present on
 * disk to open, and the tests take these two conditions apart.
 */
#include "contexts/dataset/library.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "contexts/dataset/state_loading.hpp"
#include "contexts/dataset/tests/test_support.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::dataset {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Uses lstat so that a symbolic link reports on itself and not on its target. The mask drops the
// file type bits and keeps the permission bits, so results compare directly with 0700 or 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

void write_text(const fs::path& p, const std::string& text) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the store reads it. Existing content is replaced.
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Library : public ::testing::Test {
 protected:
  // Must stay declared before store, whose initializer calls dir.path(); members are built in
  // declaration order.
  TempDir dir;
  DatasetStore store{dir.path()};
};

TEST_F(Library, MissingLibraryIsEmptyAndFirstCreateMakesPrivateFiles) {
  auto empty = store.catalog();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Reading a missing library must leave the disk untouched; the directory appears with the first
  // create.
  EXPECT_FALSE(fs::exists(store.root()));

  auto entry = store.create("  Sales ");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->name, "Sales");
  EXPECT_TRUE(core::is_uuid_v4_text(entry->id));
  EXPECT_EQ(mode_of(store.root()), 0700u);
  EXPECT_EQ(mode_of(store.root() / "catalog.json"), 0600u);
  EXPECT_EQ(mode_of(store.root() / (entry->id + ".sqlite")), 0600u);
  // Compares exact bytes, so key order and the absence of spaces and of a final newline are part
  // of the expected format.
  EXPECT_EQ(read_text(store.root() / "catalog.json"),
            R"([{"id":")" + entry->id + R"(","name":"Sales"}])");
  // No temporary file may remain next to the catalog once create has returned.
  for (const auto& e : fs::directory_iterator(store.root())) {
    EXPECT_FALSE(e.path().extension() == ".tmp") << e.path();
  }
}

TEST_F(Library, CatalogTextsAndPathKinds) {
  // The catalog is written by hand below, so its directory has to exist first.
  ASSERT_TRUE(store.ensure_root());
  const fs::path catalog = store.root() / "catalog.json";
  // An empty catalog file is an error, unlike a missing one, which reads as an empty list.
  write_text(catalog, "");
  EXPECT_EQ(store.catalog().error(), "DATASET_CATALOG_INVALID");
  write_text(catalog, "{}");
  EXPECT_EQ(store.catalog().error(), "DATASET_CATALOG_INVALID");
  write_text(catalog, "[]\n");
  EXPECT_TRUE(store.catalog().value().empty());
  // The text begins with a valid array but a second one follows, so the whole of it is refused and
  // the first part is not used.
  write_text(catalog, R"([{"id":"a","name":"n","extra":1}] [])");
  EXPECT_EQ(store.catalog().error(), "DATASET_CATALOG_INVALID");
  write_text(catalog, R"([{"id":"a","name":"n","extra":1}])");
  // Unknown keys are tolerated on reading but dropped by the next save, as the rewritten text
  // below shows.
  ASSERT_EQ(store.catalog().value(), (std::vector<LibraryRef>{{"a", "n"}}));
  ASSERT_TRUE(store.save_catalog(*store.catalog()));
  EXPECT_EQ(read_text(catalog), R"([{"id":"a","name":"n"}])");

  TempDir other;
  fs::create_directories(other.path());
  // A plain file stands where the library directory belongs. Reading reports a bad path, while
  // ensure_root reports that storage is unavailable.
  write_text(other.path() / "datasets-v1", "not a directory");
  DatasetStore on_file(other.path());
  EXPECT_EQ(on_file.catalog().error(), "DATASET_PATH_INVALID");
  EXPECT_EQ(on_file.ensure_root().error(), "DATASET_STORAGE_UNAVAILABLE");
  EXPECT_EQ(on_file.create("x").error(), "DATASET_PATH_INVALID");

  TempDir third;
  fs::create_directories(third.path() / "real");
  // The link leads to a usable directory and is refused all the same, by reads and by ensure_root.
  fs::create_directory_symlink(third.path() / "real", third.path() / "datasets-v1");
  DatasetStore on_link(third.path());
  EXPECT_EQ(on_link.catalog().error(), "DATASET_PATH_INVALID");
  EXPECT_EQ(on_link.ensure_root().error(), "DATASET_PATH_INVALID");
}

TEST_F(Library, NamesStayUniqueAcrossCreateRenameAndRegister) {
  auto a = store.create("Sales").value();
  auto b = store.create("Sales").value();
  // Names are compared after trimming and without regard to case, but the typed case is kept:
  // "sALES" collides with "Sales", "sALES (2)" with "Sales (2)", so 3 is the first free number.
  auto c = store.create("  sALES ").value();
  EXPECT_EQ(b.name, "Sales (2)");
  EXPECT_EQ(c.name, "sALES (3)");
  // A dataset does not collide with its own current name, so no suffix is added here.
  ASSERT_TRUE(store.rename(a.id, "Sales"));
  EXPECT_EQ(store.catalog().value()[0].name, "Sales");
  // The wanted name collides with "Sales (2)" held by b. The suffix goes on the full wanted name
  // without reading its existing number, which gives "SALES (2) (2)".
  ASSERT_TRUE(store.rename(a.id, "SALES (2)"));
  EXPECT_EQ(store.catalog().value()[0].name, "SALES (2) (2)");

  // remove takes the entry out of the catalog and leaves the file in place, which is what allows
  // registering it again below.
  ASSERT_TRUE(store.remove(b.id));
  EXPECT_TRUE(fs::exists(store.file_path(b.id).value()));
  EXPECT_EQ(store.open(b.id).error(), "DATASET_NOT_REGISTERED");
  auto back = store.register_dataset(b.id, "Back");
  ASSERT_TRUE(back);
  EXPECT_EQ(store.catalog().value().back(), (LibraryRef{b.id, "Back"}));
  EXPECT_EQ(store.register_dataset(b.id, "Again").error(), "DATASET_ALREADY_REGISTERED");
  auto entries = store.catalog().value();
  // Puts an entry without a file into the catalog. Both rename and remove then fail on the missing
  // file, although they would only change the catalog.
  entries.push_back({"6ba7b810-9dad-41d1-80b4-00c04fd430c8", "Gone"});
  ASSERT_TRUE(store.save_catalog(entries));
  EXPECT_EQ(store.rename("6ba7b810-9dad-41d1-80b4-00c04fd430c8", "x").error(),
            "DATASET_FILE_UNAVAILABLE");
  EXPECT_EQ(store.remove("6ba7b810-9dad-41d1-80b4-00c04fd430c8").error(),
            "DATASET_FILE_UNAVAILABLE");
  EXPECT_EQ(store.rename("not-a-uuid", "x").error(), "DATASET_NOT_REGISTERED");
  EXPECT_EQ(store.create("   ").error(), "DATASET_NAME_INVALID");
}

TEST_F(Library, RegisterPathAcceptsOnlyTheFileInItsOwnPlace) {
  auto a = store.create("A").value();
  ASSERT_TRUE(store.remove(a.id));
  const fs::path file = store.file_path(a.id).value();

  TempDir elsewhere;
  // The copy has the right name and content; only its directory is wrong, and that alone makes the
  // path invalid.
  fs::copy_file(file, elsewhere.path() / file.filename());
  EXPECT_EQ(store.register_path(elsewhere.path() / file.filename()).error(),
            "DATASET_PATH_INVALID");
  fs::path upper = file;
  upper.replace_extension(".SQLITE");
  EXPECT_EQ(store.register_path(upper).error(), "DATASET_PATH_INVALID");
  EXPECT_EQ(store.register_path(store.root() / "notes.sqlite").error(), "DATASET_ID_INVALID");

  // A "." inside the path is accepted, so the location is compared by meaning and not as raw text.
  auto first = store.register_path(store.root() / "." / file.filename());
  ASSERT_TRUE(first) << first.error();
  // The old name "A" left with the catalog entry, so a recovered file gets a default name. The
  // second one gets the usual suffix.
  EXPECT_EQ(first->name, "恢复的数据集");
  auto b = store.create("B").value();
  ASSERT_TRUE(store.remove(b.id));
  EXPECT_EQ(store.register_path(store.file_path(b.id).value()).value().name, "恢复的数据集 (2)");
}

TEST_F(Library, FileChecksOnOpen) {
  struct Case {
    const char* sql;
    const char* error;  // nullptr: opens
  };
  // Versions 1 to 6 open. A higher number is reported as too new and 0 as unsupported, while a
  // version that is not a number, a foreign format, or a missing row or table counts as an unknown
  // format.
  const Case cases[] = {
      {"UPDATE metadata SET schema_version=6", nullptr},
      {"UPDATE metadata SET schema_version=1", nullptr},
      {"UPDATE metadata SET schema_version=7", "DATASET_SCHEMA_TOO_NEW"},
      {"UPDATE metadata SET schema_version=0", "DATASET_SCHEMA_UNSUPPORTED"},
      {"UPDATE metadata SET schema_version='five'", "DATASET_FORMAT_UNSUPPORTED"},
      {"UPDATE metadata SET format='other'", "DATASET_FORMAT_UNSUPPORTED"},
      {"DELETE FROM metadata", "DATASET_FORMAT_UNSUPPORTED"},
      {"DROP TABLE metadata", "DATASET_FORMAT_UNSUPPORTED"},
  };
  for (const Case& c : cases) {
    // Each row damages a fresh dataset, so one change cannot affect the next case.
    auto e = store.create("Case").value();
    testing::exec_raw(store.file_path(e.id).value(), c.sql);
    auto db = store.open(e.id);
    if (c.error) {
      ASSERT_FALSE(db) << c.sql;
      EXPECT_EQ(db.error(), c.error) << c.sql;
    } else {
      EXPECT_TRUE(db) << c.sql << ": " << db.error();
    }
  }
  auto a = store.create("A").value();
  const fs::path current = store.file_path(a.id).value();
  // Another dataset's file under this id: the metadata names the other id.
  auto b = store.create("B").value();
  // The original file is kept under another name because the symbolic link case below needs a
  // valid dataset to point at.
  fs::rename(current, current.string() + ".keep");
  fs::copy_file(store.file_path(b.id).value(), current);
  EXPECT_EQ(store.open(a.id).error(), "DATASET_FORMAT_UNSUPPORTED");
  fs::remove(current);
  write_text(current,
             "this is not a database, just some text that is long enough to look like one");
  EXPECT_EQ(store.open(a.id).error(), "DATASET_FORMAT_UNSUPPORTED");
  fs::remove(current);
  EXPECT_EQ(store.open(a.id).error(), "DATASET_FILE_UNAVAILABLE");
  // The target is the genuine file of this dataset, so the refusal comes from the link itself.
  fs::create_symlink(current.string() + ".keep", current);
  EXPECT_EQ(store.open(a.id).error(), "DATASET_PATH_INVALID");
  fs::remove(current);
  fs::create_directory(current);
  EXPECT_EQ(store.open(a.id).error(), "DATASET_PATH_INVALID");

  // An upper-case id on a case-sensitive file system: no such file.
  std::string upper = b.id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // open reports that the catalog does not list this spelling, while open_file gets as far as the
  // file and finds none.
  EXPECT_EQ(store.open(upper).error(), "DATASET_NOT_REGISTERED");
  EXPECT_EQ(store.open_file(upper).error(), "DATASET_FILE_UNAVAILABLE");
  EXPECT_EQ(store.registered_path(b.id).value(), store.root() / (b.id + ".sqlite"));
}

TEST_F(Library, FilePathAcceptsTheStandardUuidFormsUnchanged) {
  const std::string id = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  for (const std::string& form :
       {id, std::string("6BA7B8109DAD41D180B400C04FD430C8"), "{" + id + "}", "urn:uuid:" + id}) {
    // The id goes into the file name exactly as written. Two spellings of one UUID therefore lead
    // to different paths.
    EXPECT_EQ(store.file_path(form).value(), store.root() / (form + ".sqlite")) << form;
  }
  // The last two are near misses: one digit too many, and the right length with a first character
  // that is not hexadecimal.
  for (const std::string& bad :
       {std::string("../x"), std::string(""), id + "0", std::string("x") + id.substr(1)}) {
    EXPECT_EQ(store.file_path(bad).error(), "DATASET_ID_INVALID") << bad;
  }
}

TEST_F(Library, FilesReadWithTheSqliteToolAsSpecifiedAndTheGuardRefusesLowering) {
  auto entry = store.create_presets("Work").value();
  const fs::path file = store.file_path(entry.id).value();
  auto schema = testing::sqlite_cli(file, ".schema");
  EXPECT_NE(schema.out.find(
                "CREATE TABLE metadata(format TEXT NOT NULL, schema_version INTEGER NOT NULL, "
                "library_id TEXT NOT NULL);"),
            std::string::npos)
      << schema.out;
  EXPECT_NE(schema.out.find(
                "CREATE TABLE state(id INTEGER PRIMARY KEY CHECK(id=1), data TEXT NOT NULL);"),
            std::string::npos);
  EXPECT_EQ(testing::sqlite_cli(file, "PRAGMA integrity_check").out, "ok\n");
  // WAL mode is recorded in the database file and would show up in this separate connection, so
  // "delete" confirms the file uses a rollback journal.
  EXPECT_EQ(testing::sqlite_cli(file, "PRAGMA journal_mode").out, "delete\n");
  // A preset dataset starts at schema version 5; the same query returns 6 once a relation has been
  // stored.
  EXPECT_EQ(
      testing::sqlite_cli(file, "SELECT format, schema_version, library_id FROM metadata").out,
      "ostrel.dataset.m0|5|" + entry.id + "\n");
  EXPECT_EQ(testing::sqlite_cli(
                file, "SELECT json_valid(data), json_extract(data,'$.revision') FROM state")
                .out,
            "1|0\n");
  EXPECT_EQ(
      testing::sqlite_cli(file, "SELECT count(*) FROM state, json_each(state.data,'$.records')")
          .out,
      "24\n");
  EXPECT_EQ(
      testing::sqlite_cli(
          file,
          "SELECT json_extract(r.value,'$.id') FROM state, json_each(state.data,'$.records') r "
          "WHERE json_extract(r.value,'$.id') LIKE 'task-%' ORDER BY 1")
          .out,
      "task-api\ntask-copy\ntask-home\n");
  EXPECT_EQ(testing::sqlite_cli(file,
                                "SELECT count(*) FROM state, json_each(state.data,'$.fields') f "
                                "WHERE json_extract(f.value,'$.label') IS NOT NULL")
                .out,
            "86\n");

  // A state with a relation and an edge, stored the way a committed command stores it.
  core::Database db = testing::open_raw(file);
  State state = read_state(db).value();
  auto& objects = state.objects;
  Field from;
  from.id = "rel-from";
  from.object_id = objects[3].id;
  from.label = "项目";
  from.kind = "relation";
  // Starts as a copy, so the kind "relation" carries over and only the id, object and label are
  // replaced.
  Field to = from;
  to.id = "rel-to";
  to.object_id = objects[2].id;
  to.label = "任务";
  state.fields.push_back(from);
  state.fields.push_back(to);
  state.relations.push_back({"rel", from.object_id, from.id, false, to.object_id, to.id, true});
  state.relation_edges.push_back({"rel", "task-home", "project-web"});
  ASSERT_TRUE(db.exec("BEGIN IMMEDIATE"));
  // Passes in the version the file has now, 5. Storing a state with relations raises it to 6
  // within the same transaction.
  ASSERT_TRUE(store_state(db, state, schema_version(db).value()));
  ASSERT_TRUE(db.exec("COMMIT"));
  // Gives up the raw connection before the sqlite tool works on the same file.
  db = core::Database();

  EXPECT_EQ(testing::sqlite_cli(file, "SELECT schema_version FROM metadata").out, "6\n");
  EXPECT_EQ(
      testing::sqlite_cli(
          file,
          "SELECT json_extract(e.value,'$.relationId'), json_extract(e.value,'$.fromRecordId'), "
          "json_extract(e.value,'$.toRecordId') FROM state, "
          "json_each(state.data,'$.relationEdges') e")
          .out,
      "rel|task-home|project-web\n");
  // This update does not pass through the store's code, so the refusal must come from a rule kept
  // in the database file itself.
  auto lowered = testing::sqlite_cli(file, "UPDATE metadata SET schema_version=5");
  EXPECT_NE(lowered.code, 0);
  EXPECT_NE(lowered.err.find("DATASET_SCHEMA_TOO_NEW"), std::string::npos) << lowered.err;
  EXPECT_EQ(testing::sqlite_cli(file, "SELECT schema_version FROM metadata").out, "6\n");
  // Writing the same version again is allowed, and changes() returning 1 shows that the row was
  // really updated and not silently skipped.
  EXPECT_EQ(testing::sqlite_cli(file, "UPDATE metadata SET schema_version=6; SELECT changes()").out,
            "1\n");
  EXPECT_EQ(testing::sqlite_cli(file, "PRAGMA integrity_check").out, "ok\n");

  // Writing back a state without relations never lowers the version.
  db = testing::open_raw(file);
  State plain = read_state(db).value();
  plain.relation_edges.clear();
  plain.relations.clear();
  ASSERT_TRUE(db.exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(store_state(db, plain, schema_version(db).value()));
  ASSERT_TRUE(db.exec("COMMIT"));
  EXPECT_EQ(schema_version(db).value(), 6);
}

}  // namespace
}  // namespace ostrel::dataset
