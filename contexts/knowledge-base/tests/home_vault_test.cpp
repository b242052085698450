/*
 * Checks how the Home vault is chosen, kept and replaced, using real folders and a real registry
 * database in a temporary tree. Tests call ensure_home, confirm_home or create_fresh_home with
 * small hand-picked times, then compare the returned entry with the folders under Documents and
 * the rows in the database. Many call ensure_home a second time after breaking, forgetting or
 * altering something, because the fallback order shows only then. The fixture's registry, identity
 * source and base folder are shared within one test, and the registry has to be closed before its
 * folder is removed.
 */
#include "contexts/knowledge-base/registry/home_vault.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "contexts/knowledge-base/identity/identity_persistence.hpp"
#include "contexts/knowledge-base/tests/kb_test_support.hpp"
#include "contexts/knowledge-base/tests/registry_test_support.hpp"
#include "contexts/knowledge-base/tests/test_support.hpp"

namespace ostrel::kb::registry {
namespace {

namespace fs = std::filesystem;

class HomeVault : public ::testing::Test {
 protected:
  // The registry's data lives in app, beside the home folder and not inside it, so a test can wipe
  // Documents without touching the database.
  void SetUp() override {
    base_ = kb::testing::fresh_test_dir("home-vault");
    home_ = base_ / "home";
    fs::create_directories(home_);
    auto opened = VaultRegistry::open(base_ / "app", identities_);
    ASSERT_TRUE(opened) << opened.error().message();
    registry_.emplace(std::move(*opened));
  }
  void TearDown() override {
    // Closes the database before the files under it are deleted.
    registry_.reset();
    // Gives the owner full access again after a test that changed the mode of this folder, so that
    // the removal can enter it.
    fs::permissions(base_, fs::perms::owner_all);
    fs::remove_all(base_);
  }
  VaultRegistry& reg() { return *registry_; }
  fs::path docs() const { return home_ / "Documents"; }
  // Goes to the database file past the registry object, both to check what was really stored and
  // to set up states the registry's own calls would not produce. The output keeps its final line
  // break, which the expected strings include.
  std::string sql(const std::string& statement) {
    return kb::testing::sqlite_cli(base_ / "app" / std::string(kDatabaseFile), statement);
  }
  // For tests in which the call has to succeed. A failure is recorded and an empty entry returned,
  // so the caller's next comparison fails as well; a result of another kind makes std::get throw,
  // which also fails the test.
  VaultEntry ensured(std::int64_t now) {
    auto state = ensure_home(reg(), home_, now);
    EXPECT_TRUE(state) << state.error().message();
    return state ? std::get<VaultEntry>(state->value) : VaultEntry{};
  }
  // stoi reads the leading digits and ignores the line break after them.
  int home_rows() { return std::stoi(sql("SELECT COUNT(*) FROM vault_entry WHERE home=1")); }

  fs::path base_, home_;
  // Declared before registry_ so that it is destroyed after it. The registry works with this very
  // object, which is why a test can read its load counter.
  testing::FolderIdentities identities_;
  // Optional because the registry can be opened only once SetUp has made the folders, and so that
  // TearDown can close it early.
  std::optional<VaultRegistry> registry_;
};

TEST_F(HomeVault, FirstStartMakesTheDefaultFolderHomeAndKeepsIt) {
  auto state = ensure_home(reg(), home_, 1000);
  ASSERT_TRUE(state) << state.error().message();
  const auto& entry = std::get<VaultEntry>(state->value);
  EXPECT_TRUE(entry.home);
  EXPECT_EQ(entry.display_name, "Ostrel");
  EXPECT_TRUE(fs::is_directory(docs() / "Ostrel"));
  // Confirming the folder that is already Home is repeatable: the entry keeps its id and nothing
  // is created, while the confirmation time moves on to 2000.
  auto again = confirm_home(reg(), home_, docs() / "Ostrel", 2000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->vault.recent_id, entry.recent_id);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->confirmed_at, 2000u);
  // Counted over the whole list, since a second confirmation must not leave a second marked entry.
  int homes = 0;
  auto listed = reg().list_recent();
  ASSERT_TRUE(listed);
  for (const auto& e : *listed) homes += e.home ? 1 : 0;
  EXPECT_EQ(homes, 1);
}

TEST_F(HomeVault, AGoneHomeFallsBackAndStaysListedAsStale) {
  auto first = ensure_home(reg(), home_, 1000);
  ASSERT_TRUE(first);
  const std::string old_id = std::get<VaultEntry>(first->value).recent_id;
  // Removes the folder behind the registry's back. The next call does not make the default folder
  // again but moves on to the fallback name.
  fs::remove_all(docs() / "Ostrel");
  auto state = ensure_home(reg(), home_, 2000);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(std::get<VaultEntry>(state->value).display_name, "Ostrel Vault");
  auto all = reg().list_recent();
  ASSERT_TRUE(all);
  const auto& listed = *all;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0].home);
  // The old entry is kept under its id, without the mark and as stale, so the user can still see
  // what was there.
  EXPECT_EQ(listed[1].recent_id, old_id);
  EXPECT_FALSE(listed[1].home);
  EXPECT_EQ(listed[1].availability, VaultAvailability::stale);
}

TEST_F(HomeVault, FreshNamesRunOutAtAHundred) {
  // Takes the plain name and the numbers 2 to 99, which is 99 folders. Numbering starts at 2
  // because the name without a number counts as the first, so 100 is the only one left.
  fs::create_directories(docs() / "Ostrel Vault");
  for (int n = 2; n <= 99; ++n)
    fs::create_directories(docs() / ("Ostrel Vault " + std::to_string(n)));
  auto last = create_fresh_home(reg(), home_, 1000);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->vault.display_name, "Ostrel Vault 100");
  EXPECT_TRUE(last->created);
  // The call before has used up number 100, and 101 is not tried: the search ends with an error.
  auto none = create_fresh_home(reg(), home_, 2000);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), StoreErrorCode::PersistFailed);
  EXPECT_EQ(none.error().message(), "no free Home Vault name is available");
}

TEST_F(HomeVault, ConfirmingAMissingFolderCreatesNothingAndChangesNothing) {
  auto missing = confirm_home(reg(), home_, base_ / "nowhere", 1000);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(base_ / "nowhere"));
  auto listed = reg().list_recent();
  ASSERT_TRUE(listed);
  // A refused confirmation must not leave a row behind either, not just no folder.
  EXPECT_TRUE(listed->empty());
  // A path that exists but is a regular file is refused with a message of its own.
  std::ofstream(base_ / "file") << "x";
  auto file = confirm_home(reg(), home_, base_ / "file", 1000);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "the Home Vault location is not a directory");
}

// The fallback chain: which folder becomes Home when the default cannot be
// used, the Home vault is gone or was forgotten.

TEST_F(HomeVault, AnUnusableDefaultFolderFallsBackToTheFallbackFolderOrAFreshOne) {
  // A regular file takes the default name, so no folder can be opened or made there.
  fs::create_directories(docs());
  std::ofstream(docs() / "Ostrel") << "a file";
  // No fallback folder yet: the first fresh name is created.
  EXPECT_EQ(ensured(1).display_name, "Ostrel Vault");
  EXPECT_TRUE(fs::is_directory(docs() / "Ostrel Vault"));
  EXPECT_EQ(home_rows(), 1);
}

TEST_F(HomeVault, AnExistingFallbackFolderIsAdoptedWithItsContent) {
  fs::create_directories(docs() / "Ostrel Vault");
  std::ofstream(docs() / "Ostrel Vault/kept.md") << "kept";
  fs::create_directories(base_ / "target");
  // The link leads to a real directory, so it is the link itself that gets refused, not a missing
  // target.
  fs::create_directory_symlink(base_ / "target", docs() / "Ostrel");
  // A symbolic link is not opened as the default Home folder.
  auto linked = confirm_home(reg(), home_, std::nullopt, 1);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code(), StoreErrorCode::NotADirectory);
  const VaultEntry home = ensured(2);
  // The fallback folder was there before and is taken over as it is: its note remains and no
  // numbered folder appears beside it.
  EXPECT_EQ(home.display_name, "Ostrel Vault");
  EXPECT_TRUE(home.home);
  EXPECT_TRUE(fs::exists(docs() / "Ostrel Vault/kept.md"));
  EXPECT_FALSE(fs::exists(docs() / "Ostrel Vault 2"));
  // Fresh Home folders never adopt an existing one, not even the fallback.
  auto fresh = create_fresh_home(reg(), home_, 3);
  ASSERT_TRUE(fresh) << fresh.error().message();
  // The plain name is taken, so the first free one is number 2. The mark moves to it, which keeps
  // the count of Home rows at one.
  EXPECT_EQ(fresh->vault.display_name, "Ostrel Vault 2");
  EXPECT_TRUE(fresh->created);
  EXPECT_EQ(home_rows(), 1);
}

TEST_F(HomeVault, ABrokenHomeIsReplacedAndStaysListedDemoted) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas below capture nothing.
    void (*breaks)(const fs::path& root);
  };
  const Case cases[] = {
      {"replaced by a file",
       [](const fs::path& root) {
         // The directory has to go first, since a file cannot be opened for writing under a name
         // that a directory holds.
         fs::remove_all(root);
         std::ofstream(root) << "x";
       }},
      {"corrupt identity registry",
       [](const fs::path& root) {
         // The folder stays in place and only its identity file becomes unreadable, so a check for
         // the folder alone would not notice.
         std::ofstream(testing::FolderIdentities::file_of(root), std::ios::trunc) << "{not json";
       }},
  };
  // The cases form a chain: each one breaks the Home that the case before it left behind, so the
  // id and the root are carried along.
  std::string previous = ensured(1).recent_id;
  fs::path previous_root = docs() / "Ostrel";
  int n = 2;
  for (const auto& c : cases) {
    c.breaks(previous_root);
    const VaultEntry replaced = ensured(n++);
    EXPECT_NE(replaced.recent_id, previous) << c.name;
    EXPECT_TRUE(replaced.home) << c.name;
    EXPECT_EQ(home_rows(), 1) << c.name;
    auto old = reg().entry(previous);
    ASSERT_TRUE(old && *old) << c.name;
    EXPECT_FALSE((*old)->home) << c.name;
    previous = replaced.recent_id;
    previous_root = *reg().resolve_root(previous);
  }
}

// A Home whose registry is large is re-checked from its file's head: an
// intact one stays Home without a load, a damaged head still sends the
// resolution to the load and its fallback.
TEST_F(HomeVault, ALargeHomeRegistryIsCheckedFromItsHead) {
  const VaultEntry home = ensured(1);
  const fs::path root = docs() / "Ostrel";
  const auto scope = *VaultScope::bind(root.string());
  auto registry = *identity::IdentityRegistry::load(scope);
  // Entries until the file passes the size from which the head is peeked.
  std::string bytes = *registry.pretty_bytes();
  // The file is serialized once per 2000 entries and not after each one, because every
  // serialization covers the whole registry.
  for (int i = 0; bytes.size() < identity::kInstancePeekFrom; i += 2000) {
    for (int j = i; j < i + 2000; ++j)
      ASSERT_TRUE(registry.assign("notes/n-" + std::to_string(j) + ".md", std::nullopt));
    bytes = *registry.pretty_bytes();
  }
  ASSERT_TRUE(identity::persist(scope, bytes, false));

  // Taken after the setup, so the difference below counts only the loads made by the next call.
  const int loads = identities_.loads;
  const VaultEntry again = ensured(2);
  EXPECT_EQ(again.recent_id, home.recent_id);
  EXPECT_EQ(identities_.loads, loads);

  std::string damaged = bytes;
  // The offset 19 is the 15 letters of the key plus the closing quote, colon, space and opening
  // quote, which leads to the first character of the value. Eight characters replace eight, so the
  // file keeps its size and still takes the path of a large registry.
  damaged.replace(damaged.find("vaultInstanceId") + 19, 8, "zzzzzzzz");
  ASSERT_TRUE(identity::persist(scope, damaged, false));
  const VaultEntry replaced = ensured(3);
  EXPECT_NE(replaced.recent_id, home.recent_id);
  EXPECT_GT(identities_.loads, loads);
  EXPECT_EQ(home_rows(), 1);
}

TEST_F(HomeVault, AHomeRowWithoutIdentityIsAnErrorAndChangesNothing) {
  const VaultEntry home = ensured(1);
  sql("UPDATE vault_entry SET vault_instance_id=NULL");
  auto state = ensure_home(reg(), home_, 2);
  // Unlike a missing or corrupt Home, this state does not lead to the fallback: the call reports
  // it, the row keeps its mark and no other folder is made.
  ASSERT_FALSE(state);
  EXPECT_EQ(
      state.error(),
      StoreError::make(StoreErrorCode::IdentityConflict,
                       "the registered vault has no durable identity; re-register it explicitly"));
  EXPECT_EQ(sql("SELECT recent_id, home FROM vault_entry"), home.recent_id + "|1\n");
  EXPECT_FALSE(fs::exists(docs() / "Ostrel Vault"));
}

TEST_F(HomeVault, AfterForgettingHomeAFreshFolderIsMadeHomeDespiteTheDefault) {
  const VaultEntry first = ensured(1);
  ASSERT_TRUE(reg().forget(first.recent_id));
  // A forgotten Home is not taken up again by way of the default name; the next start makes a
  // fresh folder instead.
  const VaultEntry fresh = ensured(2);
  EXPECT_EQ(fresh.display_name, "Ostrel Vault");
  EXPECT_NE(fresh.recent_id, first.recent_id);
  EXPECT_EQ(sql("SELECT value FROM registry_meta WHERE key='home-setup'"), "ready\n");
  // Once set up again, the Home vault is kept.
  EXPECT_EQ(ensured(3).recent_id, fresh.recent_id);
}

TEST_F(HomeVault, ConfirmingAnotherFolderMovesTheOneHomeMark) {
  const VaultEntry first = ensured(1);
  fs::create_directories(base_ / "Picked");
  auto picked = confirm_home(reg(), home_, base_ / "Picked", 5);
  ASSERT_TRUE(picked) << picked.error().message();
  // The folder was there already, so it is registered but not reported as created.
  EXPECT_FALSE(picked->created);
  EXPECT_TRUE(picked->vault.home);
  auto listed = reg().list_recent();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].recent_id, picked->vault.recent_id);
  EXPECT_EQ((*listed)[1].recent_id, first.recent_id);
  EXPECT_FALSE((*listed)[1].home);
  EXPECT_EQ(home_rows(), 1);
}

TEST_F(HomeVault, MissingDocumentsFolderIsCreated) {
  auto fresh = create_fresh_home(reg(), home_, 1);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE(fs::is_directory(docs() / "Ostrel Vault"));
  // Removes the fresh Home along with Documents, so the confirmation has to make both levels
  // again. Without a path it means the default folder.
  fs::remove_all(docs());
  auto confirmed = confirm_home(reg(), home_, std::nullopt, 2);
  ASSERT_TRUE(confirmed) << confirmed.error().message();
  EXPECT_TRUE(confirmed->created);
  EXPECT_TRUE(fs::is_directory(docs() / "Ostrel"));
}

TEST_F(HomeVault, RefusedCreationOfTheDefaultFolderIsPermissionDenied) {
  // The Documents folder belongs to root; the unprivileged child keeps a
  // registry of its own.
  fs::create_directories(docs());
  // The child must be able to walk down to Documents; otherwise the lookup would fail before the
  // attempt to create the folder, which is what is tested.
  fs::permissions(base_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                             fs::perms::others_read | fs::perms::group_read);
  fs::permissions(home_, fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
  fs::create_directories(base_ / "nobody");
  ::chown((base_ / "nobody").c_str(), kb::testing::kNobody, kb::testing::kNobody);
  const fs::path h = home_;
  const fs::path data = base_ / "nobody/app";
  // The child hands its outcome back as text, and each way it can end gives a different string, so
  // the comparison in the parent shows which one happened.
  const std::string out = kb::testing::as_nobody([&] {
    testing::FolderIdentities identities;
    auto opened = VaultRegistry::open(data, identities);
    if (!opened) return "open: " + opened.error().message();
    auto r = confirm_home(*opened, h, std::nullopt, 1);
    if (r) return std::string("confirmed");
    return std::string(code_text(r.error().code())) + "|" + r.error().message();
  });
  EXPECT_EQ(out, "permission-denied|cannot create the Home Vault directory: Permission denied");
}

}  // namespace
}  // namespace ostrel::kb::registry
