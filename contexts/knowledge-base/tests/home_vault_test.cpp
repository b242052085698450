#include "contexts/knowledge-base/registry/home_vault.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "contexts/knowledge-base/tests/kb_test_support.hpp"
#include "contexts/knowledge-base/tests/registry_test_support.hpp"

namespace ostrel::kb::registry {
namespace {

namespace fs = std::filesystem;

class HomeVault : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = kb::testing::fresh_test_dir("home-vault");
    home_ = base_ / "home";
    fs::create_directories(home_);
    auto opened = VaultRegistry::open(base_ / "app", identities_);
    ASSERT_TRUE(opened) << opened.error().message();
    registry_.emplace(std::move(*opened));
  }
  void TearDown() override { fs::remove_all(base_); }
  VaultRegistry& reg() { return *registry_; }
  fs::path docs() const { return home_ / "Documents"; }

  fs::path base_, home_;
  testing::FolderIdentities identities_;
  std::optional<VaultRegistry> registry_;
};

TEST_F(HomeVault, FirstStartMakesTheDefaultFolderHomeAndKeepsIt) {
  auto state = ensure_home(reg(), home_, 1000);
  ASSERT_TRUE(state) << state.error().message();
  const auto& entry = std::get<VaultEntry>(state->value);
  EXPECT_TRUE(entry.home);
  EXPECT_EQ(entry.display_name, "Ostrel");
  EXPECT_TRUE(fs::is_directory(docs() / "Ostrel"));
  auto again = confirm_home(reg(), home_, docs() / "Ostrel", 2000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->vault.recent_id, entry.recent_id);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->confirmed_at, 2000u);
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
  fs::remove_all(docs() / "Ostrel");
  auto state = ensure_home(reg(), home_, 2000);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(std::get<VaultEntry>(state->value).display_name, "Ostrel Vault");
  auto all = reg().list_recent();
  ASSERT_TRUE(all);
  const auto& listed = *all;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0].home);
  EXPECT_EQ(listed[1].recent_id, old_id);
  EXPECT_FALSE(listed[1].home);
  EXPECT_EQ(listed[1].availability, VaultAvailability::stale);
}

TEST_F(HomeVault, FreshNamesRunOutAtAHundred) {
  fs::create_directories(docs() / "Ostrel Vault");
  for (int n = 2; n <= 99; ++n) fs::create_directories(docs() / ("Ostrel Vault " + std::to_string(n)));
  auto last = create_fresh_home(reg(), home_, 1000);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->vault.display_name, "Ostrel Vault 100");
  EXPECT_TRUE(last->created);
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
  EXPECT_TRUE(listed->empty());
  std::ofstream(base_ / "file") << "x";
  auto file = confirm_home(reg(), home_, base_ / "file", 1000);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "the Home Vault location is not a directory");
}

}  // namespace
}  // namespace ostrel::kb::registry
