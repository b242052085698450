/*
 * Tests the one-time installation of a starter vault next to the registry's data folder, and the
 * related preset vaults. An install validates the spec, writes the files and a marker holding the
 * spec key into a staging folder, syncs them, moves that folder into place with one rename,
 * registers it and records a state in registry_meta. The fixture works in a fresh base folder and
 * reads the database with separate SQL statements, so results are judged by disk and stored rows
 * as well as by return values. Faults and kills at numbered system calls show what a retry has to
 * cope with.
 */
#include "contexts/knowledge-base/registry/starter/starter_installer.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "contexts/knowledge-base/registry/presets.hpp"
#include "contexts/knowledge-base/tests/kb_test_support.hpp"
#include "contexts/knowledge-base/tests/registry_test_support.hpp"
#include "contexts/knowledge-base/tests/test_support.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::kb::registry::starter {
namespace {

namespace fs = std::filesystem;
using kb::testing::Call;
using kb::testing::FaultPort;

// A file that cannot be opened yields a fixed text instead of an exception, so comparing with
// expected bytes fails with a readable message; an empty file yields an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A small spec of the same shape as the help centre.
StarterSpec small_spec() {
  return StarterSpec{
      "demo-v1",
      "Demo Help",
      "start/here.md",
      {{"start/here.md", "# here\n"}, {"guide/a/deep.md", "deep"}, {"top.md", "top"}}};
}

// Holds one registry over base_/app. A test may close and reopen it on the same folder to act as a
// new program start, or close it so that another process can open the database.
class StarterInstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = kb::testing::fresh_test_dir("starter-installer");
    reopen();
  }
  void TearDown() override {
    registry_.reset();
    fs::remove_all(base_);
  }
  void reopen() { registry::testing::reopen_registry(registry_, base_ / "app", identities_); }
  VaultRegistry& reg() { return *registry_; }
  fs::path libraries() const { return base_ / "app-libraries"; }
  // Returns the tool's printed output, so expected values end in a line feed and columns are split
  // by a bar.
  std::string sql(const std::string& statement) {
    return kb::testing::sqlite_cli(base_ / "app" / std::string(kDatabaseFile), statement);
  }
  std::string state() {
    return sql("SELECT value FROM registry_meta WHERE key='initial-content-v1'");
  }
  // A missing libraries folder counts as no staging, because iterating over it would throw.
  std::vector<std::string> staging_dirs() {
    std::vector<std::string> out;
    if (!fs::is_directory(libraries())) return out;
    for (const auto& e : fs::directory_iterator(libraries())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".starter-")) out.push_back(name);
    }
    return out;
  }
  // The folder holds exactly the bundle's files with their bytes and the marker.
  void expect_whole(const fs::path& vault, const StarterSpec& spec) {
    for (const auto& f : spec.files) EXPECT_EQ(slurp(vault / f.path), f.bytes) << f.path;
    EXPECT_EQ(slurp(vault / ".starter-source"), spec.key);
  }
  // On an unexpected success there is no error to hand back, so a made-up one is returned and the
  // caller's comparison fails as well.
  StoreError install_error(const StarterSpec& spec) {
    auto r = initial_content(reg(), spec, 1);
    EXPECT_FALSE(r);
    return r ? StoreError::make(StoreErrorCode::Internal, "installed") : r.error();
  }

  fs::path base_;
  registry::testing::FolderIdentities identities_;
  std::optional<VaultRegistry> registry_;
};

TEST_F(StarterInstaller, FirstInstallWritesOnceAndOffersWhileListed) {
  const StarterSpec spec = help_center_spec();
  auto first = initial_content(reg(), spec, 100);
  ASSERT_TRUE(first) << first.error().message();
  // Two layers: the result says whether the call worked, the optional inside it whether a vault is
  // offered.
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->document_path, "由此开始/从这里开始.md");
  EXPECT_EQ((*first)->vault.display_name, "Ostrel 帮助中心");
  EXPECT_EQ((*first)->vault.display_location, "app-libraries/Ostrel 帮助中心");
  EXPECT_EQ((*first)->vault.availability, VaultAvailability::ok);
  EXPECT_FALSE((*first)->vault.home);
  const fs::path vault = libraries() / "Ostrel 帮助中心";
  expect_whole(vault, spec);
  EXPECT_TRUE(fs::exists(vault / ".ostrel/objectref-registry.json"));
  EXPECT_TRUE(staging_dirs().empty());
  EXPECT_EQ(state(), "ready\n");
  // The preset key is the spec key with "starter:" in front; hidden 0 means listed.
  EXPECT_EQ(sql("SELECT preset_key, hidden FROM preset_vault"), "starter:ostrel-help-v1|0\n");

  // Later calls write nothing and answer the same receipt.
  std::ofstream(vault / spec.landing_document, std::ios::trunc) << "edited";
  fs::remove(vault / "更新日志/更新日志.md");
  // A new registry object has to learn from the stored state that the install is done.
  reopen();
  auto again = initial_content(reg(), spec, 200);
  ASSERT_TRUE(again && *again);
  // Equal in full, although this call passed 200 where the first passed 100.
  EXPECT_EQ((*again)->vault, (*first)->vault);
  EXPECT_EQ(slurp(vault / spec.landing_document), "edited");
  EXPECT_FALSE(fs::exists(vault / "更新日志/更新日志.md"));
  auto listed = reg().list_recent();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].recent_id, (*first)->vault.recent_id);
}

TEST_F(StarterInstaller, AnOlderRegistryGetsTheVaultButNoOffer) {
  registry_.reset();
  fs::remove_all(base_ / "app");
  fs::create_directories(base_ / "app");
  // A database with this one table and no registry_meta stands for an older registry; opening it
  // must set the state to skipped.
  sql("CREATE TABLE vault_entry(recent_id TEXT PRIMARY KEY, absolute_root TEXT NOT NULL UNIQUE,"
      " last_opened_at INTEGER NOT NULL, home INTEGER NOT NULL DEFAULT 0)");
  reopen();
  EXPECT_EQ(state(), "skipped\n");
  const StarterSpec spec = small_spec();
  auto first = initial_content(reg(), spec, 100);
  ASSERT_TRUE(first) << first.error().message();
  // The files are written and registered, yet no receipt comes back: skipped turns into upgraded,
  // and in that state a later call does nothing, even after the folder is deleted.
  EXPECT_FALSE(*first);
  expect_whole(libraries() / "Demo Help", spec);
  EXPECT_EQ(state(), "upgraded\n");
  auto listed = reg().list_recent();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].display_name, "Demo Help");

  fs::remove_all(libraries() / "Demo Help");
  auto again = initial_content(reg(), spec, 200);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_FALSE(fs::exists(libraries() / "Demo Help"));  // never written again
}

TEST_F(StarterInstaller, ForgottenOrDeletedStarterIsNotOfferedNorRecreated) {
  const StarterSpec spec = small_spec();
  auto first = initial_content(reg(), spec, 100);
  ASSERT_TRUE(first && *first);
  const std::string id = (*first)->vault.recent_id;
  ASSERT_TRUE(reg().forget(id));
  // forget hides the row instead of deleting it, which is how a later call can tell a dropped
  // starter from one that was not installed yet.
  EXPECT_EQ(sql("SELECT hidden FROM preset_vault"), "1\n");
  auto forgotten = initial_content(reg(), spec, 200);
  ASSERT_TRUE(forgotten);
  EXPECT_FALSE(*forgotten);
  EXPECT_TRUE(reg().list_recent()->empty());

  // Registering the folder explicitly shows it, and it is offered again.
  ASSERT_TRUE(reg().register_vault(libraries() / "Demo Help", 300));
  auto shown = initial_content(reg(), spec, 400);
  ASSERT_TRUE(shown && *shown);
  EXPECT_EQ((*shown)->vault.recent_id, id);

  // A deleted folder is listed stale and never rebuilt.
  fs::remove_all(libraries() / "Demo Help");
  auto deleted = initial_content(reg(), spec, 500);
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
  EXPECT_FALSE(fs::exists(libraries() / "Demo Help"));
  // The entry stays in the list as stale; a missing folder does not count as not yet installed.
  EXPECT_EQ(reg().list_recent()->at(0).availability, VaultAvailability::stale);
}

TEST_F(StarterInstaller, ARemovedStarterIsAddedAgainOnRequest) {
  const StarterSpec spec = small_spec();
  auto first = initial_content(reg(), spec, 100);
  ASSERT_TRUE(first && *first);
  const std::string id = (*first)->vault.recent_id;
  EXPECT_EQ(is_listed(reg(), spec), true);

  // Removed from the list: shown again under the same entry, files untouched.
  ASSERT_TRUE(reg().forget(id));
  EXPECT_EQ(is_listed(reg(), spec), false);
  kb::testing::write_file((libraries() / "Demo Help" / "mine.md").string(), "my note");
  auto again = add_again(reg(), spec, 200);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->vault.recent_id, id);
  EXPECT_EQ(again->document_path, "start/here.md");
  EXPECT_EQ(slurp(libraries() / "Demo Help" / "mine.md"), "my note");
  EXPECT_EQ(is_listed(reg(), spec), true);
  EXPECT_EQ(reg().list_recent()->size(), 1u);

  // Its folder deleted, then removed: written anew and listed once.
  fs::remove_all(libraries() / "Demo Help");
  ASSERT_TRUE(reg().forget(id));
  // Unlike initial_content, add_again writes the files anew when the folder is gone. The checks
  // below take the id from its receipt and do not rely on the old one.
  auto rebuilt = add_again(reg(), spec, 300);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  expect_whole(libraries() / "Demo Help", spec);
  EXPECT_EQ(is_listed(reg(), spec), true);
  ASSERT_EQ(reg().list_recent()->size(), 1u);
  EXPECT_EQ(reg().list_recent()->at(0).recent_id, rebuilt->vault.recent_id);
  EXPECT_EQ(reg().list_recent()->at(0).availability, VaultAvailability::ok);
  // Asking again while it is listed changes nothing.
  auto twice = add_again(reg(), spec, 400);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->vault.recent_id, rebuilt->vault.recent_id);

  // A folder of another kind in its place is refused and left alone.
  ASSERT_TRUE(reg().forget(twice->vault.recent_id));
  fs::remove_all(libraries() / "Demo Help");
  fs::create_directories(libraries() / "Demo Help");
  kb::testing::write_file((libraries() / "Demo Help" / "other.md").string(), "other");
  // The folder exists but has no marker, so it cannot be recognised as this starter and must not
  // be written into.
  auto occupied = add_again(reg(), spec, 500);
  ASSERT_FALSE(occupied);
  EXPECT_EQ(occupied.error().code(), StoreErrorCode::IdentityConflict);
  EXPECT_EQ(slurp(libraries() / "Demo Help" / "other.md"), "other");
}

TEST_F(StarterInstaller, InvalidSpecsAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    StarterSpec spec;
    StoreError expected;
  };
  // Each case changes one thing in a valid spec, so the expected error can come from that change
  // alone.
  auto with = [](auto change) {
    StarterSpec s = small_spec();
    change(s);
    return s;
  };
  const StoreError invalid =
      StoreError::make(StoreErrorCode::PathEscape, "invalid starter directory");
  // The identity-reserved landing document is also absent from the files, yet the expected error
  // is the protection one: its path is judged before the document is looked up.
  const std::vector<Case> cases = {
      {"empty key", with([](StarterSpec& s) { s.key.clear(); }), invalid},
      {"empty directory", with([](StarterSpec& s) { s.directory.clear(); }), invalid},
      {"slash", with([](StarterSpec& s) { s.directory = "a/b"; }), invalid},
      {"backslash", with([](StarterSpec& s) { s.directory = "a\\b"; }), invalid},
      {"dot", with([](StarterSpec& s) { s.directory = "."; }), invalid},
      {"dot dot", with([](StarterSpec& s) { s.directory = ".."; }), invalid},
      {"landing missing", with([](StarterSpec& s) { s.landing_document = "nowhere.md"; }),
       StoreError::make(StoreErrorCode::PersistFailed, "starter landing document is missing")},
      {"app-private file", with([](StarterSpec& s) {
         s.files.push_back({".ostrel/x.md", "x"});
       }),
       StoreError::with_path(StoreErrorCode::Protected, kAppPrivate, ".ostrel/x.md")},
      {"identity-reserved landing",
       with([](StarterSpec& s) { s.landing_document = ".ostrel/objectref-registry.json"; }),
       StoreError::with_path(StoreErrorCode::Protected, kIdentityReserved,
                             ".ostrel/objectref-registry.json")},
      {"escaping file", with([](StarterSpec& s) {
         s.files.push_back({"../escape.md", "x"});
       }),
       StoreError::with_path(StoreErrorCode::PathEscape, kEscapesRoot, "../escape.md")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install_error(c.spec), c.expected) << c.name;
  }
  EXPECT_FALSE(fs::exists(base_ / "escape.md"));
  EXPECT_FALSE(fs::exists(libraries() / "Demo Help"));
  EXPECT_TRUE(staging_dirs().empty());
  EXPECT_EQ(state(), "pending\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM vault_entry"), "0\n");
}

TEST_F(StarterInstaller, AnOccupiedTargetIsRefusedAndLeftAlone) {
  const StarterSpec spec = small_spec();
  const fs::path target = libraries() / "Demo Help";
  const StoreError occupied =
      StoreError::make(StoreErrorCode::IdentityConflict, "starter target is already occupied");

  fs::create_directories(target);
  std::ofstream(target / "mine.md") << "mine";
  EXPECT_EQ(install_error(spec), occupied) << "no marker";
  std::ofstream(target / ".starter-source") << "other-v1";
  EXPECT_EQ(install_error(spec), occupied) << "another key";
  // The marker is compared byte for byte: the seven characters of the key plus a line feed already
  // count as another key.
  std::ofstream(target / ".starter-source", std::ios::trunc) << "demo-v1\n";
  EXPECT_EQ(install_error(spec), occupied) << "a line end after the key";
  EXPECT_EQ(slurp(target / "mine.md"), "mine");
  EXPECT_FALSE(fs::exists(target / "top.md"));

  fs::remove_all(target);
  fs::create_directories(base_ / "elsewhere");
  std::ofstream(base_ / "elsewhere/.starter-source") << "demo-v1";
  // The marker behind the link is correct, so the refusal rests on the link alone.
  fs::create_directory_symlink(base_ / "elsewhere", target);
  EXPECT_EQ(install_error(spec), occupied) << "a symbolic link";
  fs::remove(target);
  std::ofstream(target) << "a file";
  EXPECT_EQ(install_error(spec), occupied) << "a file";
  EXPECT_EQ(state(), "pending\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM vault_entry"), "0\n");
}

TEST_F(StarterInstaller, AFolderWithTheMatchingMarkerIsTakenOverUnchanged) {
  const StarterSpec spec = small_spec();
  const fs::path target = libraries() / "Demo Help";
  fs::create_directories(target);
  std::ofstream(target / ".starter-source") << "demo-v1";
  std::ofstream(target / "kept.md") << "kept";
  auto taken = initial_content(reg(), spec, 100);
  ASSERT_TRUE(taken) << taken.error().message();
  ASSERT_TRUE(*taken);
  // The receipt names the landing document of the spec, although this folder has no such file: a
  // take-over goes by the marker and does not complete the contents.
  EXPECT_EQ((*taken)->document_path, "start/here.md");
  EXPECT_EQ(slurp(target / "kept.md"), "kept");
  EXPECT_FALSE(fs::exists(target / "top.md"));
  EXPECT_EQ(state(), "ready\n");
}

TEST_F(StarterInstaller, ASymbolicLinkAboveTheLibrariesFolderIsRefused) {
  registry_.reset();
  fs::create_directories(base_ / "real");
  fs::create_directory_symlink(base_ / "real", base_ / "linked");
  // Opening a registry through the link is allowed; the refusal comes from the installer, before
  // it creates the libraries folder at the link's real location.
  auto opened = VaultRegistry::open(base_ / "linked/app", identities_);
  ASSERT_TRUE(opened) << opened.error().message();
  auto r = initial_content(*opened, small_spec(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StoreError::make(StoreErrorCode::PathEscape,
                                        "starter parent must not follow a symbolic link"));
  EXPECT_FALSE(fs::exists(base_ / "real/app-libraries"));
}

TEST(LibrariesFolder, SiblingOfTheDataDirectory) {
  EXPECT_EQ(libraries_folder("/d/app"), fs::path("/d/app-libraries"));
  EXPECT_EQ(libraries_folder("/d/app/"), fs::path("/d/app-libraries"));
  // The root directory has no name to extend and hence no sibling.
  EXPECT_EQ(libraries_folder("/"), std::nullopt);
}

// Fails one call of the file layer; afterwards nothing of the vault is
// visible, no staging folder is left, the state is unchanged and a clean
// retry installs the whole vault.
TEST_F(StarterInstaller, AFailureMidwayLeavesNoHalfVault) {
  // nth counts calls of one kind from 1. With the three files of small_spec, fsync 3 is the second
  // file, 5 the marker, 7 the middle one of three subfolders and 9 the staging folder; write 4 is
  // the marker. An empty message means the text is not compared.
  struct Case {
    const char* name;
    Call call;
    int nth;
    int error_number;
    StoreErrorCode code;
    std::string message;
  };
  // fsync order on a new libraries folder: its parent, the three files, the
  // marker, the three staging subfolders, the staging folder, the libraries
  // folder after the move.
  const std::vector<Case> cases = {
      {"second file write", Call::Write, 2, ENOSPC, StoreErrorCode::PersistFailed,
       "No space left on device"},
      {"file sync", Call::Fsync, 3, EIO, StoreErrorCode::PersistFailed, "Input/output error"},
      {"marker write", Call::Write, 4, ENOSPC, StoreErrorCode::PersistFailed,
       "No space left on device"},
      {"marker sync", Call::Fsync, 5, EIO, StoreErrorCode::PersistFailed, "Input/output error"},
      {"folder sync", Call::Fsync, 7, EIO, StoreErrorCode::PersistFailed, "Input/output error"},
      {"staging sync", Call::Fsync, 9, EIO, StoreErrorCode::PersistFailed, "Input/output error"},
      {"folder creation", Call::MkdirAt, 2, EDQUOT, StoreErrorCode::PersistFailed,
       "Disk quota exceeded"},
      {"the move", Call::RenameAt2, 1, EIO, StoreErrorCode::WriteFailed, ""},
  };
  const StarterSpec spec = small_spec();
  for (const auto& c : cases) {
    // Brings back the starting point for the counts: without a libraries folder the first fsync is
    // that of its parent.
    fs::remove_all(libraries());
    StoreResult<std::optional<StarterVaultReceipt>> r = std::optional<StarterVaultReceipt>{};
    {
      FaultPort port(c.call, c.nth, c.error_number);
      // r is declared outside this block, so the port is uninstalled before the later checks and
      // the next round run.
      kb::ScopedSysPort installed(port);
      r = initial_content(reg(), spec, 1);
      EXPECT_EQ(port.hits(), 1) << c.name;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name << ": " << r.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
    EXPECT_FALSE(fs::exists(libraries() / "Demo Help")) << c.name;
    EXPECT_TRUE(staging_dirs().empty()) << c.name;
    EXPECT_EQ(state(), "pending\n") << c.name;
  }
  // The same registry object installs after all eight failures, so none of them left anything
  // behind that blocks it.
  auto retried = initial_content(reg(), spec, 2);
  ASSERT_TRUE(retried && *retried) << (retried ? "" : retried.error().message());
  expect_whole(libraries() / "Demo Help", spec);
}

// Records the path of every descriptor that is synced.
class SyncRecorder : public SysPort {
 public:
  int fsync(int fd) override {
    char buffer[4096];
    // Linux lists open descriptors as links below /proc/self/fd, so the path is the one valid at
    // the moment of the sync; a folder renamed later keeps its old name in the record.
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    synced.emplace_back(n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "?");
    return SysPort::fsync(fd);
  }
  std::vector<std::string> synced;
};

TEST_F(StarterInstaller, MarkerAndStagingFoldersAreSyncedBeforeTheMove) {
  // With the libraries folder already present its parent is not synced, and the record starts with
  // the first file.
  fs::create_directories(libraries());
  SyncRecorder recorder;
  {
    kb::ScopedSysPort installed(recorder);
    auto r = initial_content(reg(), small_spec(), 1);
    ASSERT_TRUE(r && *r);
  }
  // The staging folder's name is the parent of the first synced file.
  ASSERT_GE(recorder.synced.size(), 9u);
  // synced[0] is start/here.md below the staging folder; the first parent_path gives its start
  // folder, the second the staging folder.
  const fs::path staging = fs::path(recorder.synced[0]).parent_path().parent_path();
  ASSERT_TRUE(staging.filename().string().starts_with(".starter-")) << recorder.synced[0];
  // Three files, the marker, three subfolders, the staging folder and the libraries folder make
  // nine entries. The first eight carry the staging name, which shows they were synced before the
  // rename; syncing the libraries folder last makes the move itself durable.
  const std::vector<std::string> expected = {
      (staging / "start/here.md").string(),
      (staging / "guide/a/deep.md").string(),
      (staging / "top.md").string(),
      (staging / ".starter-source").string(),
      (staging / "guide").string(),
      (staging / "guide/a").string(),
      (staging / "start").string(),
      staging.string(),
      libraries().string(),
  };
  // Registering the installed vault syncs its identity file afterwards.
  ASSERT_GE(recorder.synced.size(), expected.size());
  EXPECT_EQ(
      std::vector<std::string>(recorder.synced.begin(), recorder.synced.begin() + expected.size()),
      expected);
}

// A child process that installs and dies at the chosen call.
void install_and_die(const fs::path& data_dir, Call call, int nth) {
  // The two calls die on different sides: write before anything is written, renameat2 after the
  // move has happened. This gives one state without a vault and one with a vault that is not
  // registered.
  class Dying : public SysPort {
   public:
    Dying(Call call, int nth) : call_(call), nth_(nth) {}
    ssize_t write(int fd, const void* b, std::size_t n) override {
      if (call_ == Call::Write && ++count_ == nth_) ::_exit(9);
      return SysPort::write(fd, b, n);
    }
    int renameat2(int a, const char* b, int c, const char* d, unsigned f) override {
      const int rc = SysPort::renameat2(a, b, c, d, f);
      if (call_ == Call::RenameAt2 && ++count_ == nth_) ::_exit(9);
      return rc;
    }

   private:
    Call call_;
    int nth_;
    int count_ = 0;
  };
  // The child opens its own registry, because an SQLite connection must not be carried across
  // fork; the callers close theirs first.
  const pid_t pid = ::fork();
  if (pid == 0) {
    registry::testing::FolderIdentities identities;
    auto opened = VaultRegistry::open(data_dir, identities);
    // Exit codes tell the outcomes apart: 2 for a registry that did not open, 3 for an install
    // that was not interrupted, 9 for the intended death. _exit skips destructors, so no cleanup
    // code runs, as with a real kill.
    if (!opened) ::_exit(2);
    Dying port(call, nth);
    kb::ScopedSysPort installed(port);
    (void)initial_content(*opened, help_center_spec(), 1);
    ::_exit(3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 9);
}

TEST_F(StarterInstaller, AKilledInstallLeavesOnlyStagingThatTheRetryClearsAway) {
  registry_.reset();
  // The process dies in place of its twentieth write, with the results of the earlier ones left in
  // the staging folder.
  install_and_die(base_ / "app", Call::Write, 20);
  const fs::path vault = libraries() / "Ostrel 帮助中心";
  EXPECT_FALSE(fs::exists(vault));
  const auto left = staging_dirs();
  ASSERT_EQ(left.size(), 1u);
  // The prefix .starter- has nine characters; what follows must be a UUID, which keeps the staging
  // folders of different attempts apart.
  EXPECT_TRUE(core::is_uuid_text(left[0].substr(9))) << left[0];
  EXPECT_EQ(state(), "pending\n");

  reopen();
  auto retried = initial_content(reg(), help_center_spec(), 2);
  ASSERT_TRUE(retried) << retried.error().message();
  ASSERT_TRUE(*retried);
  expect_whole(vault, help_center_spec());
  EXPECT_TRUE(staging_dirs().empty());
}

TEST_F(StarterInstaller, AKillAfterTheMoveIsTakenOverByTheRetry) {
  registry_.reset();
  install_and_die(base_ / "app", Call::RenameAt2, 1);
  const fs::path vault = libraries() / "Ostrel 帮助中心";
  // After the move the folder is complete and marked but unknown to the database. The retry finds
  // the matching marker and registers the folder instead of refusing it as occupied.
  expect_whole(vault, help_center_spec());
  EXPECT_EQ(sql("SELECT COUNT(*) FROM preset_vault"), "0\n");

  reopen();
  auto retried = initial_content(reg(), help_center_spec(), 2);
  ASSERT_TRUE(retried) << retried.error().message();
  ASSERT_TRUE(*retried);
  EXPECT_EQ((*retried)->vault.display_name, "Ostrel 帮助中心");
  EXPECT_EQ(state(), "ready\n");
}

TEST_F(StarterInstaller, AMissingStateRowIsAFailure) {
  sql("DELETE FROM registry_meta WHERE key='initial-content-v1'");
  const StoreError e = install_error(small_spec());
  EXPECT_EQ(e.code(), StoreErrorCode::PersistFailed);
  EXPECT_NE(e.message().find("read first-install content state"), std::string::npos) << e.message();
  // The state is read before the libraries folder is made, so this failure leaves no trace there.
  EXPECT_FALSE(fs::exists(libraries()));
}

TEST_F(StarterInstaller, UnknownAndUpgradedStates) {
  sql("UPDATE registry_meta SET value='upgraded' WHERE key='initial-content-v1'");
  auto upgraded = initial_content(reg(), small_spec(), 1);
  ASSERT_TRUE(upgraded);
  EXPECT_FALSE(*upgraded);
  sql("UPDATE registry_meta SET value='from-a-later-version' WHERE key='initial-content-v1'");
  // An unknown value is treated like upgraded: success, nothing offered and nothing written.
  auto unknown = initial_content(reg(), small_spec(), 1);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  EXPECT_FALSE(fs::exists(libraries()));
}

// Adds nothing to the fixture; the separate name gives these tests their own suite.
class Presets : public StarterInstaller {};

TEST_F(Presets, CreatedOnceThenReturnedUnchanged) {
  const fs::path root = base_ / "Craft";
  auto first = ensure_preset(reg(), "craft", root, 100);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_EQ(first->last_opened_at, 100u);
  auto again = ensure_preset(reg(), "craft", root, 200);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);  // last-opened time not changed

  ASSERT_TRUE(reg().forget(first->recent_id));
  auto hidden = ensure_preset(reg(), "craft", root, 300);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->recent_id, first->recent_id);
  EXPECT_TRUE(reg().list_recent()->empty());  // stays hidden

  // The other root exists, so the refusal is due to the key being bound to its first root and not
  // to a missing folder.
  fs::create_directories(base_ / "Other");
  auto moved = ensure_preset(reg(), "craft", base_ / "Other", 400);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(),
            StoreError::make(StoreErrorCode::IdentityConflict, "preset root changed"));

  fs::remove_all(root);
  // Creation happens once per key; a registered root that has gone is reported, not made again.
  auto gone = ensure_preset(reg(), "craft", root, 500);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), StoreErrorCode::VaultNotFound);
  EXPECT_TRUE(gone.error().message().starts_with("the registered vault root is gone: "))
      << gone.error().message();
  EXPECT_FALSE(fs::exists(root));  // not recreated
}

TEST_F(Presets, RootsThatCannotBeUsed) {
  fs::create_directories(base_ / "real/inside");
  fs::create_directory_symlink(base_ / "real", base_ / "link");
  auto linked = ensure_preset(reg(), "a", base_ / "link/inside", 1);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), StoreError::make(StoreErrorCode::PathEscape,
                                             "preset root must not follow a symbolic link"));
  auto leaf_link = ensure_preset(reg(), "a", base_ / "link", 1);
  ASSERT_FALSE(leaf_link);
  EXPECT_EQ(leaf_link.error().code(), StoreErrorCode::PathEscape);

  // One folder level is created, not its missing parents, and the system's error text is passed
  // on.
  auto orphan = ensure_preset(reg(), "b", base_ / "missing/parent", 1);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error(),
            StoreError::make(StoreErrorCode::PersistFailed,
                             "cannot create the preset: No such file or directory"));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM preset_vault"), "0\n");
}

}  // namespace
}  // namespace ostrel::kb::registry::starter
