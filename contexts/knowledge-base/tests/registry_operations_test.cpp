/*
 * Runs the registry's operations against real vault folders: registering, renaming, forgetting,
 * listing and resolving. A vault is known by two things, its path and the instance id kept in an
 * identity file inside the folder, and most cases turn on which of the two still matches a stored
 * row. Tests build folders with make_vault, call the registry, then read the same database through
 * a separate program. That program also writes states such as the home flag directly, while the
 * registry stays open. Counters on the shared identity object show how many identity files were
 * loaded or forked.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "contexts/knowledge-base/registry/registry.hpp"
#include "contexts/knowledge-base/tests/kb_test_support.hpp"
#include "contexts/knowledge-base/tests/registry_test_support.hpp"

namespace ostrel::kb::registry {
namespace {

namespace fs = std::filesystem;

// Keeps the app data and the vaults in sibling folders. They cannot be nested, because the
// registry refuses a root that contains its data folder or lies inside it.
class RegistryOps : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = kb::testing::fresh_test_dir("registry-ops");
    fs::create_directories(base_ / "vaults");
    reopen();
  }
  void TearDown() override { fs::remove_all(base_); }

  void reopen() { testing::reopen_registry(registry_, base_ / "app", identities_); }
  // Requires registry_ to hold a value, which reopen() in SetUp has to provide before a test body
  // runs.
  VaultRegistry& reg() { return *registry_; }

  // A vault folder with a durable identity registry tracking `docs`.
  fs::path make_vault(const std::string& name, std::vector<std::string> docs = {"a.md"}) {
    const fs::path root = base_ / "vaults" / name;
    fs::create_directories(root);
    // Loading works for a folder without an identity file too. Nothing durable exists until
    // ensure_persisted below, so a folder made without this helper has no tracked documents.
    auto registry = *identities_.load(root);
    for (const auto& d : docs) {
      std::ofstream(root / d) << d;
      EXPECT_TRUE(registry.assign(d, std::nullopt));
    }
    EXPECT_TRUE(identities_.ensure_persisted(root, registry));
    return root;
  }
  std::string instance_of(const fs::path& root) {
    return identities_.load(root)->file().vault_instance_id;
  }
  std::string sql(const std::string& statement) {
    return kb::testing::sqlite_cli(base_ / "app" / std::string(kDatabaseFile), statement);
  }
  // If the registration unexpectedly succeeds, the check fails and a substitute error is returned,
  // so callers never ask a successful result for its error.
  StoreError register_error(const fs::path& root, std::int64_t now = 1) {
    auto r = reg().register_vault(root, now);
    EXPECT_FALSE(r) << root;
    return r ? StoreError::make(StoreErrorCode::Internal, "registered") : r.error();
  }

  fs::path base_;
  // Must be declared before registry_: the open registry goes on using this object, as the fork
  // and load counts show, and members are destroyed in reverse order.
  testing::FolderIdentities identities_;
  std::optional<VaultRegistry> registry_;
};

// A second registration of the same folder moves the last-opened time from 100 to 200 and leaves
// the id, the chosen name and the home flag as they were. The home flag is set by SQL, as
// registering does not set it.
TEST_F(RegistryOps, RegisteringAgainKeepsIdNameAndHome) {
  const fs::path root = make_vault("Notes");
  auto first = reg().register_vault(root, 100);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->recent_id, derived_recent_id(root.string()));
  EXPECT_EQ(first->display_name, "Notes");
  EXPECT_EQ(first->display_location, "vaults/Notes");
  EXPECT_EQ(first->availability, VaultAvailability::ok);
  // The name is trimmed before it is stored, hence "My notes" further down.
  ASSERT_TRUE(reg().rename(first->recent_id, "  My notes  "));
  sql("UPDATE vault_entry SET home=1");
  auto second = reg().register_vault(root, 200);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->recent_id, first->recent_id);
  EXPECT_EQ(second->last_opened_at, 200u);
  EXPECT_EQ(second->display_name, "My notes");
  EXPECT_TRUE(second->home);
  EXPECT_EQ(*reg().stored_instance_id(first->recent_id), instance_of(root));

  // Through a symbolic link: the folder it points to.
  fs::create_directory_symlink(root, base_ / "link");
  EXPECT_EQ(reg().register_vault(base_ / "link", 300)->recent_id, first->recent_id);
}

// Every refused root must leave the number of rows as it was. Each case has its own code and
// message, so the order of the checks is visible too.
TEST_F(RegistryOps, RefusedRootsLeaveTheDatabaseUnchanged) {
  const std::string before = sql("SELECT count(*) FROM vault_entry");
  struct Case {
    fs::path root;
    std::string code;
    std::string message;
  };
  std::ofstream(base_ / "vaults" / "file") << "x";
  fs::create_directories(base_ / "app" / "inside");
  // "/" also contains the data folder, yet the missing name is what gets reported. The "bad\xff"
  // folder is never created, but the answer is path-escape and not vault-not-found, so the
  // encoding is checked before the folder is looked up. A root that contains the data folder and
  // one that lies inside it get different messages.
  const std::vector<Case> cases = {
      {"/", "path-escape", "a filesystem root cannot be a vault: it has no bounded name"},
      {base_ / "vaults" / "file", "not-a-directory", "the vault root is not a directory"},
      {base_ / "app", "persist-failed", "refusing to keep the vault registry inside a vault root"},
      {base_, "persist-failed", "refusing to keep the vault registry inside a vault root"},
      {base_ / "app" / "inside", "persist-failed",
       "refusing to register a vault inside the app data dir"},
      {base_ / "vaults" / "bad\xff", "path-escape", "a vault root must be a valid UTF-8 path"},
  };
  for (const auto& c : cases) {
    const StoreError e = register_error(c.root);
    EXPECT_EQ(code_text(e.code()), c.code) << c.root;
    EXPECT_EQ(e.message(), c.message) << c.root;
  }
  const StoreError missing = register_error(base_ / "vaults" / "missing");
  EXPECT_EQ(code_text(missing.code()), "vault-not-found");
  EXPECT_TRUE(missing.message().starts_with("cannot resolve the vault root: "))
      << missing.message();
  EXPECT_EQ(sql("SELECT count(*) FROM vault_entry"), before);
}

// A path with an embedded NUL can be misread in two ways. A C call would stop at the NUL and open
// "other", and tidying the ".." first would lead to "chosen". Both folders exist here, so either
// mistake would succeed and leave an .ostrel folder behind.
TEST_F(RegistryOps, RootHoldingNulIsRefusedNeverCut) {
  const std::string before = sql("SELECT count(*) FROM vault_entry");
  fs::create_directories(base_ / "vaults" / "other");
  fs::create_directories(base_ / "vaults" / "chosen");
  for (const std::string& tail :
       {std::string("other\0/../chosen", 16), std::string("other\0", 6)}) {
    const StoreError e = register_error(fs::path((base_ / "vaults").native() + "/" + tail));
    EXPECT_EQ(code_text(e.code()), "not-a-directory");
    EXPECT_EQ(e.message(), "cannot open the vault root");
  }
  EXPECT_FALSE(fs::exists(base_ / "vaults" / "other" / ".ostrel"));
  EXPECT_FALSE(fs::exists(base_ / "vaults" / "chosen" / ".ostrel"));
  EXPECT_FALSE(fs::exists(base_ / "vaults" / ".ostrel"));
  EXPECT_EQ(sql("SELECT count(*) FROM vault_entry"), before);
}

// The identity file travels with the folder, so the registry finds the old row by instance id and
// updates its path instead of adding a row. The id therefore no longer matches the one derived
// from the new path, and must not be recomputed.
TEST_F(RegistryOps, MovedVaultKeepsItsRecentId) {
  const fs::path root = make_vault("Old");
  const auto id = reg().register_vault(root, 1)->recent_id;
  ASSERT_TRUE(reg().rename(id, "Kept"));
  fs::rename(root, base_ / "vaults" / "New");
  auto moved = reg().register_vault(base_ / "vaults" / "New", 2);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->recent_id, id);
  EXPECT_EQ(moved->display_name, "Kept");
  EXPECT_EQ(*reg().resolve_root(id), base_ / "vaults" / "New");
  EXPECT_EQ(sql("SELECT count(*) FROM vault_entry"), "1\n");

  // A new vault at the old path: its derived id is still held by the moved
  // vault, so it derives another one.
  const fs::path again = make_vault("Old", {"other.md"});
  auto fresh = reg().register_vault(again, 3);
  ASSERT_TRUE(fresh) << fresh.error().message();
  // The derived id depends only on the path, so the new vault at "Old" first gets the id the moved
  // vault still holds. The alternative numbered 1 is the next one tried, which leaves both rows in
  // place.
  EXPECT_EQ(fresh->recent_id, alternative_recent_id(again.string(), 1));
  EXPECT_NE(fresh->recent_id, id);
  EXPECT_EQ(reg().list_recent()->size(), 2u);
}

// A copy differs from a move in that the original still exists with the same instance id. The copy
// must then get a new instance id and new document ids, while the source file stays as it was byte
// for byte.
TEST_F(RegistryOps, CopiedVaultIsForked) {
  const fs::path source = make_vault("Source", {"a.md", "b.md"});
  const auto source_id = reg().register_vault(source, 1)->recent_id;
  const std::string source_bytes = *testing::FolderIdentities::read(source);
  // The recursive copy takes the .ostrel folder along, so both folders claim the same identity
  // until the copy is registered.
  fs::copy(source, base_ / "vaults" / "Copy", fs::copy_options::recursive);
  auto copy = reg().register_vault(base_ / "vaults" / "Copy", 2);
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_NE(copy->recent_id, source_id);
  EXPECT_EQ(identities_.forks, 1);
  auto source_reg = *identities_.load(source);
  auto copy_reg = *identities_.load(base_ / "vaults" / "Copy");
  EXPECT_EQ(*testing::FolderIdentities::read(source), source_bytes);  // untouched
  EXPECT_NE(copy_reg.file().vault_instance_id, source_reg.file().vault_instance_id);
  EXPECT_FALSE(copy_reg.shares_stable_id_with(source_reg));
  EXPECT_EQ(*reg().stored_instance_id(copy->recent_id), copy_reg.file().vault_instance_id);
  // A copy of the identity file alone (no shared documents) claims the
  // identity of a live vault: also forked.
  const fs::path twin = base_ / "vaults" / "Twin";
  fs::create_directories(twin / ".ostrel");
  auto only_id = *identity::IdentityRegistry::from_bytes(source_bytes);
  // Builds an identity that has the source's instance id and no documents at all. The instance id
  // alone must be enough to start a fork, since there are no shared document ids to compare.
  auto rekeyed = identity::IdentityRegistry::adopt(
      identity::IdentityRegistryFile{2, only_id.file().vault_instance_id, 0, {}, {}, {}, {}},
      std::nullopt);
  std::ofstream(testing::FolderIdentities::file_of(twin)) << *rekeyed.pretty_bytes();
  auto twin_entry = reg().register_vault(twin, 3);
  ASSERT_TRUE(twin_entry) << twin_entry.error().message();
  EXPECT_EQ(identities_.forks, 2);
  EXPECT_NE(instance_of(twin), only_id.file().vault_instance_id);
}

// The copy check of a vault that tracks no document loads no other vault's
// registry: that would be a second copy of a live vault's whole registry.
TEST_F(RegistryOps, VaultTrackingNothingLoadsNoOtherRegistry) {
  ASSERT_TRUE(reg().register_vault(make_vault("Large", {"a.md", "b.md"}), 1));
  const fs::path fresh = base_ / "vaults" / "Fresh";
  fs::create_directories(fresh);
  // This file is on disk but was never assigned an id, so the vault still counts as tracking
  // nothing.
  std::ofstream(fresh / "untracked.md") << "x";
  identities_.loads = 0;
  auto entry = reg().register_vault(fresh, 2);
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(identities_.loads, 1);  // its own
  EXPECT_EQ(identities_.forks, 0);
  // One that tracks a document is still checked against the live vaults.
  const fs::path small = make_vault("Small", {"c.md"});
  // Reset after make_vault, which loads through the same object and would otherwise be counted.
  identities_.loads = 0;
  ASSERT_TRUE(reg().register_vault(small, 3));
  EXPECT_EQ(identities_.loads, 1 + 2);  // its own, then Large's and Fresh's
}

// The path matches a stored row but the instance id does not, so the registry cannot tell a
// replaced vault from a mistake and refuses. The old row stays until forget removes it, and then
// the path can be registered again.
TEST_F(RegistryOps, ReplacedFolderIsRefusedUntilForgotten) {
  const fs::path root = make_vault("Place");
  const auto id = reg().register_vault(root, 1)->recent_id;
  // Removing the whole folder removes its identity file as well, so the next make_vault gives the
  // same path a new instance id.
  fs::remove_all(root);
  make_vault("Place", {"different.md"});
  const StoreError e = register_error(root);
  EXPECT_EQ(
      e, StoreError::make(
             StoreErrorCode::IdentityConflict,
             "the registered vault path now contains a different vault; register it explicitly"));
  ASSERT_TRUE(reg().forget(id));
  EXPECT_TRUE(reg().register_vault(root, 2));
}

// A row without an instance id could belong to any folder that has since moved. While such a row
// exists, a folder the registry does not know might be that vault, so it is refused and no second
// row is made for it.
TEST_F(RegistryOps, RowsWithoutInstanceIdsBlockNewFolders) {
  const fs::path known = make_vault("Known");
  ASSERT_TRUE(reg().register_vault(known, 1));
  // Added after the first registration, which would have been refused as well with this row
  // present.
  sql("INSERT INTO vault_entry(recent_id,absolute_root,last_opened_at,home) "
      "VALUES('rv-legacy','/nowhere/x',0,0)");
  const StoreError e = register_error(make_vault("Another"));
  EXPECT_EQ(e, StoreError::make(StoreErrorCode::IdentityConflict,
                                "a legacy vault row is missing the identity needed to distinguish "
                                "a move from a new vault"));
  EXPECT_EQ(code_text(reg().resolve_vault("rv-legacy").error().code()), "vault-not-found");
  // Forgetting the unclear row removes the doubt, and the folder refused above is then accepted
  // unchanged.
  ASSERT_TRUE(reg().forget("rv-legacy"));
  EXPECT_TRUE(reg().register_vault(base_ / "vaults" / "Another", 2));
}

// Forgetting has a different effect for each kind of vault. The home vault loses its row and
// home-setup records that this was a choice, an ordinary vault leaves home-setup alone, and a
// preset is only hidden.
TEST_F(RegistryOps, ForgetHomeOtherAndPreset) {
  const auto home = reg().register_vault(make_vault("Home"), 1)->recent_id;
  const auto other = reg().register_vault(make_vault("Other"), 2)->recent_id;
  const fs::path preset_root = make_vault("Preset");
  const auto preset = reg().register_vault(preset_root, 3)->recent_id;
  sql("UPDATE vault_entry SET home=1 WHERE recent_id='" + home +
      "';"
      "INSERT INTO preset_vault(preset_key,recent_id) VALUES('starter:x','" +
      preset + "')");
  auto listed = *reg().list_recent();
  ASSERT_EQ(listed.size(), 3u);
  // Home has the oldest time, 1, and still comes first. The others follow by time, so the preset
  // with 3 precedes the one with 2.
  EXPECT_EQ(listed[0].recent_id, home);  // Home first, then newest first
  EXPECT_EQ(listed[1].recent_id, preset);

  ASSERT_TRUE(reg().forget(other));
  EXPECT_EQ(sql("SELECT value FROM registry_meta WHERE key='home-setup'"), "pending-first-home\n");
  ASSERT_TRUE(reg().forget(preset));
  EXPECT_EQ(reg().list_recent()->size(), 1u);
  EXPECT_TRUE(*reg().entry(preset));  // hidden, still found by id
  // Registering a hidden preset again makes it visible, so the list grows from 1 to 2.
  ASSERT_TRUE(reg().register_vault(preset_root, 4));
  EXPECT_EQ(reg().list_recent()->size(), 2u);  // shown again
  ASSERT_TRUE(reg().forget(home));
  EXPECT_EQ(sql("SELECT value FROM registry_meta WHERE key='home-setup'"), "explicitly-unset\n");
  EXPECT_FALSE(*reg().entry(home));
  // An unknown id counts as success, so forgetting the same vault twice does no harm. Renaming an
  // unknown id is an error instead.
  EXPECT_TRUE(reg().forget("rv-unknown"));
}

TEST_F(RegistryOps, RenameRules) {
  const auto id = reg().register_vault(make_vault("Named"), 1)->recent_id;
  // A blank name, U+3000 included, is a request to clear the name: NULL is stored and no entry is
  // returned. An empty result here is thus not a failure.
  EXPECT_EQ(*reg().rename(id, " \u3000 "), std::nullopt);
  EXPECT_EQ(sql("SELECT ifnull(display_name,'NULL') FROM vault_entry"), "NULL\n");
  // The limit is inclusive: 100 characters are stored and 101 are refused with an error, not cut
  // short.
  EXPECT_EQ(reg().rename(id, std::string(100, 'n'))->value().display_name, std::string(100, 'n'));
  EXPECT_EQ(reg().rename(id, std::string(101, 'n')).error(),
            StoreError::make(StoreErrorCode::PathEscape,
                             "a vault display name is limited to 100 characters"));
  // Both the drive form and the slash form are refused whatever the platform, so a name cannot be
  // mistaken for a location.
  for (const char* absolute : {"C:\\docs", "/docs"}) {
    EXPECT_EQ(reg().rename(id, absolute).error(),
              StoreError::make(StoreErrorCode::PathEscape,
                               "a vault display name must not be an absolute path"));
  }
  EXPECT_EQ(reg().rename(id, "  研究  ")->value().display_name, "研究");
  EXPECT_EQ(sql("SELECT display_name FROM vault_entry"), "研究\n");
  EXPECT_EQ(reg().rename("rv-unknown", "x").error(),
            StoreError::make(StoreErrorCode::VaultNotFound,
                             "unknown vault reference; there is nothing to rename"));
}

// Takes one registered path through three states: a folder, then a plain file, then nothing. Each
// gives its own result, and the row itself remains through all of them.
TEST_F(RegistryOps, ResolveFailures) {
  const fs::path root = make_vault("Gone");
  const auto id = reg().register_vault(root, 1)->recent_id;
  auto resolved = reg().resolve_vault(id);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->first, root);
  EXPECT_EQ(resolved->second, instance_of(root));
  fs::remove_all(root);
  std::ofstream(root) << "now a file";
  EXPECT_EQ(reg().resolve_vault(id).error(),
            StoreError::make(StoreErrorCode::NotADirectory,
                             "the registered vault root is not a directory"));
  fs::remove(root);
  EXPECT_TRUE(
      reg().resolve_root(id).error().message().starts_with("the registered vault root is gone: "));
  // Looking up the entry still works when the folder is gone. Only resolving fails; the entry is
  // marked stale so it can still be listed and forgotten.
  EXPECT_EQ(reg().entry(id)->value().availability, VaultAvailability::stale);
  EXPECT_EQ(reg().resolve_root("rv-none").error(),
            StoreError::make(StoreErrorCode::VaultNotFound,
                             "unknown vault reference; no Home Vault is registered"));
  // Unlike the resolve calls, this lookup reports an unknown id as persist-failed, so callers
  // cannot rely on vault-not-found here.
  EXPECT_EQ(code_text(reg().stored_instance_id("rv-none").error().code()), "persist-failed");
}

}  // namespace
}  // namespace ostrel::kb::registry
