/*
 * Opens a vault registry in a fresh directory and checks what lands on disk by reading the same
 * SQLite file through a separate command-line program. The database tests plant a file, open the
 * registry over it, then compare rows, error text or raw bytes. A missing file, an old table
 * layout, a foreign file, a damaged page and a read-only file each lead to a different result of
 * the open. The remaining tests call the pure helpers directly: error wording, derived ids,
 * display names and JSON text. Expected strings are exact in most places, so a change of wording,
 * column order or key order shows up here.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "contexts/knowledge-base/registry/registry.hpp"
#include "contexts/knowledge-base/tests/kb_test_support.hpp"
#include "contexts/knowledge-base/tests/registry_test_support.hpp"

namespace ostrel::kb::registry {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory tree, which is removed afterwards. The data folder is only
// named here, not created: tests that plant a database must create it first, while the others
// leave that to VaultRegistry::open.
class RegistryDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = kb::testing::fresh_test_dir("registry-db");
    data_ = base_ / "app" / "data";
  }
  void TearDown() override { fs::remove_all(base_); }

  // Runs the statement outside the registry's own connection, so it sees what was really
  // committed. Rows come back as text with a newline after each, which is why expected values end
  // in "\n". It also creates the database when a test needs an old layout before the first open.
  std::string sql(const std::string& statement) {
    return kb::testing::sqlite_cli(data_ / std::string(kDatabaseFile), statement);
  }

  fs::path base_;
  fs::path data_;
  // Stands in for the identity storage and counts loads, so a test can tell how many vault folders
  // an open has touched.
  testing::FolderIdentities identities_;
};

TEST_F(RegistryDatabase, NewFileGetsSchemaAndFirstRunStates) {
  auto registry = VaultRegistry::open(data_, identities_);
  ASSERT_TRUE(registry) << registry.error().message();
  EXPECT_EQ(registry->data_dir(), data_);
  EXPECT_TRUE(fs::is_regular_file(data_ / "knowledge-vault-registry.sqlite3"));
  // Both first-run keys start as pending because no database existed before. The migration tests
  // below expect other values for a file that already held rows.
  EXPECT_EQ(sql("SELECT key||'='||value FROM registry_meta ORDER BY key"),
            "home-setup=pending-first-home\ninitial-content-v1=pending\n");
  EXPECT_EQ(sql("PRAGMA journal_mode"), "wal\n");
  // The column order is compared as well as the names, so adding or moving a column breaks this on
  // purpose.
  EXPECT_EQ(sql("SELECT group_concat(name) FROM pragma_table_info('vault_entry')"),
            "recent_id,absolute_root,last_opened_at,home,display_name,vault_instance_id\n");
  EXPECT_EQ(sql("SELECT group_concat(name) FROM pragma_table_info('preset_vault')"),
            "preset_key,recent_id,hidden\n");
  // The filter leaves out the indexes SQLite makes itself for PRIMARY KEY and UNIQUE. Zero
  // therefore means that the schema declares no index of its own.
  EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master WHERE type='index' AND name NOT LIKE "
                "'sqlite_autoindex%'"),
            "0\n");
  registry = core::fail(StoreError::make(StoreErrorCode::Internal, ""));  // close before reopening

  // A second open changes nothing.
  ASSERT_TRUE(VaultRegistry::open(data_, identities_));
  EXPECT_EQ(sql("SELECT key||'='||value FROM registry_meta ORDER BY key"),
            "home-setup=pending-first-home\ninitial-content-v1=pending\n");
  EXPECT_EQ(sql("PRAGMA integrity_check"), "ok\n");
}

// Starts from a table without display_name, vault_instance_id or registry_meta and checks that
// opening adds them while keeping ids, roots and times. One row points to a real folder and one to
// a missing folder, so both hydration paths run in a single open.
TEST_F(RegistryDatabase, OldLayoutIsMigratedAndHydrated) {
  const fs::path live = base_ / "vaults" / "Live";
  fs::create_directories(live);
  fs::create_directories(data_);
  sql("CREATE TABLE vault_entry(recent_id TEXT PRIMARY KEY, absolute_root TEXT NOT NULL UNIQUE,"
      " last_opened_at INTEGER NOT NULL, home INTEGER NOT NULL DEFAULT 0);"
      "INSERT INTO vault_entry VALUES('rv-1','" +
      live.string() +
      "',5,0);"
      "INSERT INTO vault_entry VALUES('rv-2','/nowhere/Gone',-7,0);");
  auto registry = VaultRegistry::open(data_, identities_);
  ASSERT_TRUE(registry) << registry.error().message();
  EXPECT_EQ(identities_.loads, 1);  // the missing folder is skipped silently
  // Hydration wrote the vault's identity file and recorded its instance id.
  auto written = identity::IdentityRegistry::from_bytes(*testing::FolderIdentities::read(live));
  ASSERT_TRUE(written);
  const std::string instance = written->file().vault_instance_id;
  // ifnull turns NULL into visible text, since joining with a NULL would make the whole row NULL.
  // The row of the missing folder stays, with its negative time, and simply has no instance id.
  EXPECT_EQ(
      sql("SELECT "
          "recent_id||'|'||absolute_root||'|'||last_opened_at||'|'||ifnull(display_name,'NULL')||'|"
          "'||"
          "ifnull(vault_instance_id,'NULL') FROM vault_entry ORDER BY recent_id"),
      "rv-1|" + live.string() + "|5|NULL|" + instance + "\nrv-2|/nowhere/Gone|-7|NULL|NULL\n");
  // A database that already existed gets initial-content-v1=skipped instead of pending, so its
  // owner is not treated as a first-time user. No row has home=1, hence home-setup is still
  // pending.
  EXPECT_EQ(sql("SELECT key||'='||value FROM registry_meta ORDER BY key"),
            "home-setup=pending-first-home\ninitial-content-v1=skipped\n");
}

// With a row that already has home=1 there is no first home to wait for, so the home-setup key is
// not written at all. The table here already has display_name, and its stored value must survive
// the migration.
TEST_F(RegistryDatabase, OldLayoutWithHomeKeepsHomeSetupAbsent) {
  fs::create_directories(data_);
  sql("CREATE TABLE vault_entry(recent_id TEXT PRIMARY KEY, absolute_root TEXT NOT NULL UNIQUE,"
      " last_opened_at INTEGER NOT NULL, home INTEGER NOT NULL DEFAULT 0, display_name TEXT);"
      "INSERT INTO vault_entry VALUES('rv-h','/nowhere/Home',1,1,'Mine');");
  ASSERT_TRUE(VaultRegistry::open(data_, identities_));
  EXPECT_EQ(sql("SELECT key||'='||value FROM registry_meta ORDER BY key"),
            "initial-content-v1=skipped\n");
  EXPECT_EQ(sql("SELECT display_name FROM vault_entry"), "Mine\n");
}

TEST_F(RegistryDatabase, ForeignFileIsRefusedAndLeftAlone) {
  fs::create_directories(data_);
  // The 8 signature bytes and 600 filler bytes make 608 in total, more than SQLite's 100-byte
  // header. The refusal thus comes from the content and not from a short or empty file, which
  // SQLite could take for a new database.
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(600, 'x');
  std::ofstream(data_ / std::string(kDatabaseFile), std::ios::binary) << png;
  auto registry = VaultRegistry::open(data_, identities_);
  ASSERT_FALSE(registry);
  EXPECT_EQ(registry.error(),
            StoreError::make(StoreErrorCode::ConfigCorrupt,
                             "cannot open the vault registry: it is not a readable database"));
  // Reads the whole file back and compares it byte for byte: a refused open must not reset,
  // replace or append to a file it does not own.
  std::ifstream in(data_ / std::string(kDatabaseFile), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), png);
}

// A regular file stands where a parent directory is needed, so creating the data folder fails for
// root too, whom permission bits would not stop.
TEST_F(RegistryDatabase, UncreatableDataDirIsPersistFailed) {
  std::ofstream(base_ / "file") << "x";
  auto registry = VaultRegistry::open(base_ / "file" / "data", identities_);
  ASSERT_FALSE(registry);
  EXPECT_EQ(code_text(registry.error().code()), "persist-failed");
  EXPECT_TRUE(registry.error().message().starts_with("cannot create the registry data dir: "))
      << registry.error().message();
}

// Root is never refused, so the refusal is met by an unprivileged child.
TEST_F(RegistryDatabase, ReadOnlyDatabaseIsPermissionDenied) {
  // The registry is a temporary that dies within this statement, so the database is closed before
  // its permissions change.
  ASSERT_TRUE(VaultRegistry::open(data_, identities_));
  fs::permissions(data_ / std::string(kDatabaseFile),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // The child may enter and list the data folder but not create files in it, so SQLite cannot add
  // its log files beside the database either.
  fs::permissions(data_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  // Walks from the app folder up to and including base_, adding read and search rights for others.
  // Without them the child would be stopped on the way and never reach the read-only file.
  for (fs::path p = data_.parent_path(); p != base_.parent_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through the pipe and leaves with _exit, so it neither runs the fixture's
  // clean-up nor carries on with the parent's remaining tests.
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The group must change first, because after setuid the process no longer has the right to
    // change it. Both calls need privilege; if one fails, status 3 makes the parent's check on the
    // exit status fail.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    testing::FolderIdentities port;
    auto opened = VaultRegistry::open(data_, port);
    const std::string report =
        opened ? "<opened>"
               : std::string(code_text(opened.error().code())) + "|" + opened.error().message();
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buf[512];
  // Reads until end of file, which arrives only because the parent has closed its own write end
  // above. Reading before waitpid also keeps a long report from blocking the child on a full pipe.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
    report.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(report.starts_with("permission-denied|cannot ")) << report;
  EXPECT_NE(report.find("the vault registry"), std::string::npos) << report;
}

// The triples hold SQLite's primary code, its extended code and the message. Code 26 becomes
// config-corrupt with fixed wording that drops the library's text, 8 and 3 become
// permission-denied, and 5 falls under persist-failed.
TEST(RegistryFailure, MapsDatabaseCodes) {
  EXPECT_EQ(registry_failure("open", {26, 26, "file is not a database"}),
            StoreError::make(StoreErrorCode::ConfigCorrupt,
                             "cannot open the vault registry: it is not a readable database"));
  auto readonly =
      registry_failure("register the vault", {8, 8, "attempt to write a readonly database"});
  EXPECT_EQ(code_text(readonly.code()), "permission-denied");
  EXPECT_TRUE(readonly.message().starts_with("cannot register the vault")) << readonly.message();
  EXPECT_TRUE(readonly.message().ends_with("attempt to write a readonly database"))
      << readonly.message();
  EXPECT_EQ(code_text(registry_failure("read", {3, 3, "access permission denied"}).code()),
            "permission-denied");
  auto busy = registry_failure("read", {5, 5, "database is locked"});
  EXPECT_EQ(code_text(busy.code()), "persist-failed");
  EXPECT_TRUE(busy.message().starts_with("cannot read the vault registry: ")) << busy.message();
  EXPECT_FALSE(busy.path());
}

// The message is built from the action, the wording of the code and the library's message, leaving
// out whichever part would repeat. For code 19 the wording "constraint failed" is already inside
// "UNIQUE constraint failed: ...", so only the longer text is kept. An empty message leaves the
// wording alone, and code 0 adds no wording of its own.
TEST(RegistryFailure, SaysTheCauseOnce) {
  struct Case {
    core::SqliteError error;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The library's message is its code's wording: said once.
      {{11, 11, "database disk image is malformed"},
       "cannot open the vault registry: database disk image is malformed"},
      {{8, 8, "attempt to write a readonly database"},
       "cannot open the vault registry: attempt to write a readonly database"},
      {{11, 11, ""}, "cannot open the vault registry: database disk image is malformed"},
      {{19, 2067, "UNIQUE constraint failed: vault_entry.recent_id"},
       "cannot open the vault registry: UNIQUE constraint failed: vault_entry.recent_id"},
      // A message that adds to the wording keeps both.
      {{5, 5, "table vault_entry is locked"},
       "cannot open the vault registry: database is locked: table vault_entry is locked"},
      {{0, 0, "no row"}, "cannot open the vault registry: no row"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry_failure("open", c.error).message(), c.message) << c.error.message;
  }
}

TEST_F(RegistryDatabase, DamagedFileNamesItsCauseOnce) {
  ASSERT_TRUE(VaultRegistry::open(data_, identities_));
  const fs::path file = data_ / std::string(kDatabaseFile);
  // Keep the header, ruin the schema page.
  {
    // Opening with both in and out keeps the existing content; out alone would truncate the file.
    // SQLite's header takes bytes 0 to 99, so writing 3900 bytes from offset 100 spoils bytes 100
    // to 3999 and the file is still recognised as a database.
    std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(100);
    io << std::string(3900, '\x5a');
  }
  auto registry = VaultRegistry::open(data_, identities_);
  ASSERT_FALSE(registry);
  const std::string message = registry.error().message();
  EXPECT_TRUE(message.starts_with("cannot open the vault registry: ")) << message;
  // Takes the text before the first ": " and looks for it again after that point. With "malformed:
  // malformed" the colon is at 9 and the repeat is found at 11, which fails; with no colon there
  // is nothing to repeat.
  const std::string tail = message.substr(std::string("cannot open the vault registry: ").size());
  // No part of the cause is said twice ("x: x").
  const auto colon = tail.find(": ");
  if (colon != std::string::npos) {
    EXPECT_EQ(tail.find(tail.substr(0, colon), colon), std::string::npos) << message;
  }
}

// The data version is answered from the wal-index header while nothing is
// committed, and each commit of another program moves it on: rows added,
// changed and removed by the sqlite3 program, and a commit that restarts
// the log after that program's checkpoint emptied it.
TEST_F(RegistryDatabase, TheDataVersionMovesOnWithEveryCommitOfAnotherProgram) {
  // The same registry stays open through the whole test, since SQLite's data versions can be
  // compared only within one connection.
  auto registry = VaultRegistry::open(data_, identities_);
  ASSERT_TRUE(registry) << registry.error().message();
  auto first = registry->data_version();
  ASSERT_TRUE(first) << first.error().message();
  std::uint64_t last = *first;
  // Asks three times, so a call that itself moved the version would be caught. A failed ASSERT
  // leaves just this lambda, not the test.
  const auto unchanged = [&] {
    for (int i = 0; i < 3; ++i) {
      auto again = registry->data_version();
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_EQ(*again, last);
    }
  };
  unchanged();
  const std::vector<std::string> changes = {
      "INSERT INTO vault_entry(recent_id,absolute_root,last_opened_at,home,vault_instance_id) "
      "VALUES('rv-0000000000000001','/elsewhere/a',1,0,'instance-a')",
      "UPDATE vault_entry SET display_name='named' WHERE recent_id='rv-0000000000000001'",
      "DELETE FROM vault_entry WHERE recent_id='rv-0000000000000001'",
      "PRAGMA wal_checkpoint(TRUNCATE); INSERT INTO registry_meta(key,value) VALUES('k','v')",
      "UPDATE registry_meta SET value='w' WHERE key='k'",
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change);
    sql(change);
    auto moved = registry->data_version();
    ASSERT_TRUE(moved) << moved.error().message();
    // Only a difference is required, not a larger number, so callers should compare versions for
    // equality and not for order.
    EXPECT_NE(*moved, last);
    last = *moved;
    unchanged();
  }
  // What this connection commits itself does not move it, as SQLite has it.
  ASSERT_TRUE(registry->conn().exec("DELETE FROM registry_meta WHERE key='k'"));
  unchanged();
}

// For empty input the 64-bit FNV-1a hash is its starting value, printed as 16 hex digits after
// "rv-". For "a" that value is XORed with 0x61 and multiplied by the FNV prime. These ids are
// stored in databases, so the function must keep giving the same results.
TEST(RecentId, FnvOneA) {
  EXPECT_EQ(derived_recent_id(""), "rv-cbf29ce484222325");
  EXPECT_EQ(derived_recent_id("a"), "rv-af63dc4c8601ec8c");
}

// The name is the last path component and the location is the last two. A trailing slash is
// ignored, and a parent that is not valid UTF-8 is dropped from the location, so "/a/\xff/c" gives
// "c" twice. A path whose last component is missing, is ".." or is not valid UTF-8 has no usable
// name and is refused.
TEST(DisplayPair, NamesAndLocations) {
  EXPECT_EQ(*display_pair("/Users/a/Documents/Ostrel"),
            (std::pair<std::string, std::string>{"Ostrel", "Documents/Ostrel"}));
  EXPECT_EQ(*display_pair("/Vault"), (std::pair<std::string, std::string>{"Vault", "Vault"}));
  EXPECT_EQ(*display_pair("/a/b/"), (std::pair<std::string, std::string>{"b", "a/b"}));
  EXPECT_EQ(*display_pair("/a/\xff/c"), (std::pair<std::string, std::string>{"c", "c"}));
  for (const char* bad : {"/", "/a/..", "/a/\xff"}) {
    auto r = display_pair(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(),
              StoreError::make(StoreErrorCode::PathEscape,
                               "a filesystem root cannot be a vault: it has no bounded name"));
  }
}

TEST(Project, DisplayNameRulesAndAvailability) {
  // The process id keeps parallel runs apart. The last component, "Notes", is the name expected
  // whenever the stored one is not accepted.
  const fs::path dir =
      fs::temp_directory_path() / ("project-" + std::to_string(::getpid())) / "Notes";
  fs::create_directories(dir);
  struct Case {
    std::optional<std::string> stored;
    std::string shown;
  };
  // A stored name is shown unchanged, outer spaces included, unless it is blank, longer than 100
  // characters or looks like an absolute path. U+3000 counts as blank. "C:notes" is taken for a
  // drive path, but "1:x" is not, because a drive is a letter, and a single leading backslash is
  // allowed.
  const std::vector<Case> cases = {
      {std::nullopt, "Notes"},
      {"  Work  ", "  Work  "},
      {"\u3000 \t", "Notes"},
      {std::string(100, 'n'), std::string(100, 'n')},
      {std::string(101, 'n'), "Notes"},
      {std::string(100, 'n') + " ", "Notes"},  // counted on the stored text
      {"工作笔记", "工作笔记"},
      {"/tmp/x", "Notes"},
      {"C:notes", "Notes"},
      {"1:x", "1:x"},
      {"\\share", "\\share"},
  };
  for (const auto& c : cases) {
    auto e = project("rv-1", dir.string(), c.stored, 9, true);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->display_name, c.shown) << c.stored.value_or("<null>");
  }
  auto live = *project("rv-1", dir.string(), std::nullopt, 9, true);
  EXPECT_EQ(live.availability, VaultAvailability::ok);
  EXPECT_EQ(live.display_location, dir.parent_path().filename().string() + "/Notes");
  // The folder is deleted between the two projections, so the second one describes a root that no
  // longer exists and is reported as stale, not as an error.
  fs::remove_all(dir.parent_path());
  auto stale = *project("rv-1", dir.string(), std::nullopt, 9, false);
  EXPECT_EQ(stale.availability, VaultAvailability::stale);
  // A stored row with an unusable root fails with the reason from display_pair behind a prefix
  // that says the row was already stored.
  auto root = project("rv-1", "/", std::nullopt, 0, false);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(),
            StoreError::make(
                StoreErrorCode::PathEscape,
                "a stored vault row cannot be projected: a filesystem root cannot be a vault: "
                "it has no bounded name"));
}

// The JSON is compared as text, so key order, the absence of spaces and unescaped UTF-8 are all
// part of the format. The state value tells which member follows: "ready" comes with vault and
// "unset" with proposal.
TEST(Records, CompactJsonInDeclaredOrder) {
  VaultEntry entry{"rv-0123456789abcdef", "笔记",        "Documents/笔记",
                   VaultAvailability::ok, 1700000000000, true};
  const std::string vault =
      R"({"recentId":"rv-0123456789abcdef","displayName":"笔记","displayLocation":"Documents/笔记","availability":"ok","lastOpenedAt":1700000000000,"home":true})";
  EXPECT_EQ(*to_json_text(entry), vault);
  EXPECT_EQ(*to_json_text(HomeVaultState{entry}), R"({"state":"ready","vault":)" + vault + "}");
  EXPECT_EQ(
      *to_json_text(HomeVaultState{HomeVaultProposal{"Ostrel", "Documents/Ostrel"}}),
      R"({"state":"unset","proposal":{"displayName":"Ostrel","displayLocation":"Documents/Ostrel"}})");
  EXPECT_EQ(*to_json_text(HomeVaultReceipt{entry, false, 42}),
            R"({"vault":)" + vault + R"(,"created":false,"confirmedAt":42})");
  // The entry changes here, so the shared vault text above no longer matches and the last
  // expectation spells out the whole object.
  entry.availability = VaultAvailability::stale;
  entry.home = false;
  EXPECT_EQ(
      *to_json_text(StarterVaultReceipt{entry, "由此开始/从这里开始.md"}),
      R"({"vault":{"recentId":"rv-0123456789abcdef","displayName":"笔记","displayLocation":"Documents/笔记","availability":"stale","lastOpenedAt":1700000000000,"home":false},"documentPath":"由此开始/从这里开始.md"})");
}

}  // namespace
}  // namespace ostrel::kb::registry
