// The vault owner in process: typed records out, and a mutex poisoned by an
// unwinding holder answered as a failure value.
#include "apps/desktop/knowledge/open_vaults.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "contexts/knowledge-base/store/document_store.hpp"

namespace ostrel::desktop::knowledge {
namespace {

namespace fs = std::filesystem;

class OpenVaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-open-vaults-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "vault");
    vaults_ = OpenVaults::create(root_ / "data", root_ / "home");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  std::shared_ptr<OpenVaults> vaults_;
};

TEST_F(OpenVaultsTest, RegisteredVaultsAreListedAndTheirStoresCached) {
  auto entry = vaults_->register_vault(root_ / "vault");
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(entry->display_name, "vault");
  auto listed = vaults_->list_recent();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].recent_id, entry->recent_id);

  auto hidden = vaults_->with_store(entry->recent_id, [](kb::DocumentStore& s) { return s.set_show_hidden(true); });
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(*hidden);
  auto again = vaults_->with_store(entry->recent_id, [](kb::DocumentStore& s) { return s.show_hidden(); });
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);  // the same cached store
  EXPECT_EQ(vaults_->cached_store_count(), 1u);

  auto unknown = vaults_->with_store("rv-0000", [](kb::DocumentStore& s) { return s.show_hidden(); });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "vault-not-found");
  EXPECT_FALSE(unknown.error().host_refusal);
}

TEST_F(OpenVaultsTest, AStorePoisonedByAnUnwindingHolderAnswersHostUnavailable) {
  auto entry = vaults_->register_vault(root_ / "vault");
  ASSERT_TRUE(entry);
  EXPECT_THROW((void)vaults_->with_store(entry->recent_id,
                                         [](kb::DocumentStore&) -> bool { throw std::runtime_error("torn"); }),
               std::runtime_error);
  auto after = vaults_->with_store(entry->recent_id, [](kb::DocumentStore& s) { return s.show_hidden(); });
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().host_refusal);
  EXPECT_EQ(after.error().code, kHostUnavailable);
  // The registry is untouched by the store's fault.
  EXPECT_TRUE(vaults_->list_recent());
}

}  // namespace
}  // namespace ostrel::desktop::knowledge
